/*
 * Checks key derivation by how its outputs relate as well as by fixed answers: which link keys a
 * password alters, that password bytes are taken as given, and that label and id both steer the
 * result. Secrets are compared byte by byte with the local helper, while the fixed answers and
 * their inputs come from the shared KnownAnswers table.
 */
#include "core/kdf.hpp"

#include "tests/core/known_answers.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

namespace core = velmorix::core;
using velmorix::test::filled;
using velmorix::test::hex;
using velmorix::test::KnownAnswers;

namespace {
bool same(const core::Secret& a, const core::Secret& b) {
  // The size check has to come first: std::equal gets no end for b, so a shorter b would be read
  // past its end.
  return a.size() == b.size() && std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}
} // namespace

TEST(LinkKeys, PasswordChangesContentAndMetaButNotAuth) {
  const core::Id id{1, 2, 3};
  const core::Secret secret = filled(32, 5);
  const auto plain = core::link_keys(id, secret, std::nullopt);
  const auto with = core::link_keys(id, secret, "p");
  ASSERT_TRUE(plain && with);
  EXPECT_TRUE(same(plain->auth, with->auth));
  EXPECT_FALSE(same(plain->content, with->content));
  EXPECT_FALSE(same(plain->meta, with->meta));
  EXPECT_FALSE(plain->password_proof.has_value());
  ASSERT_TRUE(with->password_proof.has_value());
  EXPECT_EQ(plain->id, id);

  // An empty password is an error, not a second way to say "no password"; that is what
  // std::nullopt is for.
  const auto empty = core::link_keys(id, secret, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, core::CoreError::Kind::EmptyPassword);
}

TEST(LinkKeys, PasswordIsUsedByteForByte) {
  const core::Id id{9};
  const core::Secret secret = filled(32, 1);
  // The two spellings are 5 and 6 bytes long, so normalising the text before derivation would make
  // their keys equal.
  const auto composed = core::link_keys(id, secret, "caf\xc3\xa9");    // é as one character
  const auto decomposed = core::link_keys(id, secret, "cafe\xcc\x81"); // e and a combining accent
  ASSERT_TRUE(composed && decomposed);
  EXPECT_FALSE(same(composed->content, decomposed->content));
}

TEST(Derive, LabelAndIdSeparateOutputs) {
  const auto& ka = KnownAnswers::get();
  const auto key = ka.bytes("input.derive_key32");
  const struct {
    const char* label;
    const char* id;
    const char* answer;
  } cases[] = {
      {"content", "input.link_id", "derive.key32.content"},
      {"content+password", "input.link_id", "derive.key32.content+password"},
      {"content", "input.other_id", "derive.key32.content.other_id"}, // one bit of the id apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(hex(core::derive(key, c.label, ka.id(c.id))), ka.text(c.answer));
  }
}

TEST(VaultNameTag, IsTheFirstSixteenBytesOfItsDerivation) {
  const auto& ka = KnownAnswers::get();
  const core::Id account = ka.id("input.account_id");
  const core::VaultKeys keys = core::vault_item_keys(account, ka.secret("input.vault_key"));
  const core::Id tag = core::vault_name_tag(keys, ka.id("input.item_id"));
  // A 16-byte tag is 32 hex digits, hence the cut.
  EXPECT_EQ(hex(tag), ka.text("vault.name_tag_derivation").substr(0, 32));
  EXPECT_EQ(keys.id, account);
}
