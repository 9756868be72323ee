/*
 * Checks key derivation by comparing outputs with each other, not with stored values. Keys are
 * derived twice from one input, or from inputs that differ in one respect, and the byte comparison
 * shows which outputs follow that change. Helpers build patterned secrets and compare them; the
 * tests share no state.
 */
#include "core/kdf.hpp"

#include <gtest/gtest.h>

namespace core = velmorix::core;

namespace {
// Bytes count up from the base and wrap at 256, so filled(32, 5) holds 5 to 36.
core::Secret filled(std::size_t n, std::uint8_t base) {
  core::Secret s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.data()[i] = static_cast<std::uint8_t>(base + i);
  }
  return s;
}
// Sizes are compared first because std::equal takes its length from a alone and would read past a
// shorter b.
bool same(const core::Secret& a, const core::Secret& b) {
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

  // An empty password is refused, not treated like std::nullopt, which means no password.
  const auto empty = core::link_keys(id, secret, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, core::CoreError::Kind::EmptyPassword);
}

TEST(LinkKeys, PasswordIsUsedByteForByte) {
  const core::Id id{9};
  const core::Secret secret = filled(32, 1);
  const auto composed = core::link_keys(id, secret, "caf\xc3\xa9");    // é as one character
  const auto decomposed = core::link_keys(id, secret, "cafe\xcc\x81"); // e and a combining accent
  ASSERT_TRUE(composed && decomposed);
  EXPECT_FALSE(same(composed->content, decomposed->content));
}

TEST(Derive, LabelAndIdSeparateOutputs) {
  const core::Secret key = filled(32, 3);
  core::Id a{};
  core::Id b{};
  // The two ids differ in their last byte only, so a derivation that dropped the end of the id
  // would fail here.
  b[15] = 1;
  EXPECT_FALSE(same(core::derive(key.bytes(), "content", a), core::derive(key.bytes(), "content+password", a)));
  EXPECT_FALSE(same(core::derive(key.bytes(), "content", a), core::derive(key.bytes(), "content", b)));
  EXPECT_TRUE(same(core::derive(key.bytes(), "content", a), core::derive(key.bytes(), "content", a)));
}

TEST(VaultNameTag, IsTheFirstSixteenBytesOfItsDerivation) {
  const core::Id account{4};
  const core::Secret vault = filled(32, 8);
  const core::VaultKeys keys = core::vault_item_keys(account, vault);
  const core::Id item{5};
  const core::Id tag = core::vault_name_tag(keys, item);
  const core::Secret full = core::derive(keys.item_id_key.bytes(), "vault-item-name", item);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), full.bytes().begin()));
  EXPECT_EQ(core::vault_name_tag(keys, item), tag);
  EXPECT_EQ(keys.id, account);
}
