// Known answers computed by tests/core/known_answers.py with other code than ours; the inputs are read
// from the same file, so the script is the one place they are stated.
#include "core/kdf.hpp"
#include "core/manifest.hpp"
#include "core/sealed.hpp"
#include "core/sealed_account.hpp"
#include "core/sealed_note.hpp"
#include "core/text.hpp"

#include "tests/core/known_answers.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace core = velmorix::core;
using velmorix::test::bytes_of;
using velmorix::test::hex;
using velmorix::test::KnownAnswers;

namespace {

std::string as_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

core::LinkKeys plain_link_keys(const KnownAnswers& ka) {
  auto keys = core::link_keys(ka.id("input.link_id"), ka.secret("input.link_secret"), std::nullopt);
  EXPECT_TRUE(keys);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded above
  // and empty keys go back; the comparisons in the calling test then fail too, without reading a
  // missing result.
  return keys ? std::move(*keys) : core::LinkKeys{};
}

// The list the script writes: a quotation mark, non-ASCII letters, U+2028 and a backslash in the
// strings, an empty type left out, a file without a modification time, and one key for the list.
core::Manifest known_manifest() {
  // The order and values of these entries must stay in step with manifest.json, which is compared
  // whole. The second entry has no modification time and the third has 0, so code that takes 0 for
  // "absent" is caught. Two names are split into adjacent literals because a hex escape swallows
  // each hex digit after it: \xBC directly followed by the d would be read as one longer escape.
  core::Manifest list;
  list.files = {
      {"Fotos/Strand \"S\xC3\xBC"
       "d\".jpg",
       1048577, "image/jpeg", "qzboQ0RynSvHYu5n5Vuzzraf3P11haeSsiDCp80ebA0", 1766102400123, std::nullopt},
      {"notes.txt", 0, "", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU", std::nullopt, std::nullopt},
      {"a\xE2\x80\xA8"
       "b.dat",
       7, "application/x-test; q=\"a\\b\"", "SG0sZTLyYfmYAr32VXAALsN6Yqm1dKCcX4kA8lUFEpI", 0, std::nullopt},
  };
  list.key = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8";
  return list;
}

} // namespace

TEST(KnownAnswers, DeriveOverEveryKeyLength) {
  const auto& ka = KnownAnswers::get();
  const auto id = ka.id("input.link_id");
  // Three key lengths times five labels, all with the same id, make fifteen answers.
  for (const char* key_name : {"key32", "key64", "key96"}) {
    const auto key = ka.bytes(std::string("input.derive_") + key_name);
    for (const char* label : {"auth", "content", "content+password", "vault-item-name", "inbox-note"}) {
      // The name follows from the loop values, for example derive.key32.auth. A new label or
      // length therefore needs its own line in the answers file, or the lookup records a failure
      // and returns an empty text.
      const auto name = std::string("derive.") + key_name + "." + label;
      SCOPED_TRACE(name);
      EXPECT_EQ(hex(core::derive(key, label, id)), ka.text(name));
    }
  }
}

TEST(KnownAnswers, LinkKeysWithoutPassword) {
  const auto& ka = KnownAnswers::get();
  const auto keys = plain_link_keys(ka);
  EXPECT_EQ(hex(keys.auth), ka.text("link_keys.plain.auth"));
  EXPECT_EQ(hex(keys.content), ka.text("link_keys.plain.content"));
  EXPECT_EQ(hex(keys.meta), ka.text("link_keys.plain.meta"));
  EXPECT_FALSE(keys.password_proof.has_value());
  EXPECT_EQ(keys.id, ka.id("input.link_id"));
}

TEST(KnownAnswers, LinkKeysWithPassword) {
  const auto& ka = KnownAnswers::get();
  // The answers file is split at the first space of a line, so a password may contain spaces
  // itself.
  const auto password = ka.text("input.password");
  const auto keys = core::link_keys(ka.id("input.link_id"), ka.secret("input.link_secret"), password);
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex(keys->auth), ka.text("link_keys.password.auth"));
  EXPECT_EQ(hex(keys->content), ka.text("link_keys.password.content"));
  EXPECT_EQ(hex(keys->meta), ka.text("link_keys.password.meta"));
  ASSERT_TRUE(keys->password_proof.has_value());
  EXPECT_EQ(hex(*keys->password_proof), ka.text("link_keys.password.password_proof"));
}

TEST(KnownAnswers, TextForms) {
  const auto& ka = KnownAnswers::get();
  const auto id = ka.id("input.link_id");
  EXPECT_EQ(core::show_id(id), ka.text("text.id"));
  // Parsing starts from the stored text, not from what show_id has just written, so a mistake made
  // alike in both directions still shows. The link key and the API key below are handled the same
  // way.
  const auto parsed_id = core::parse_id(ka.text("text.id"));
  ASSERT_TRUE(parsed_id);
  EXPECT_EQ(*parsed_id, id);

  EXPECT_EQ(core::link_key_text(ka.secret("input.link_secret")), ka.text("text.link_key"));
  // The key must parse both as link_key_text writes it and with a # in front, and give the same
  // secret.
  for (const auto& text : {ka.text("text.link_key"), "#" + ka.text("text.link_key")}) {
    SCOPED_TRACE(text);
    const auto secret = core::parse_link_key(text);
    ASSERT_TRUE(secret);
    EXPECT_EQ(hex(*secret), ka.text("input.link_secret"));
  }

  const auto key = ka.api_key();
  EXPECT_EQ(hex(core::api_key_check(key)), ka.text("text.api_key_check"));
  EXPECT_EQ(core::api_key_text(key).view(), ka.text("text.api_key"));
  const auto parsed_key = core::parse_api_key(ka.text("text.api_key"));
  ASSERT_TRUE(parsed_key);
  EXPECT_EQ(parsed_key->id, key.id);
  EXPECT_EQ(hex(parsed_key->secret), ka.text("input.api_key_secret"));
}

TEST(KnownAnswers, ApiKeyProofAndWrapKey) {
  const auto& ka = KnownAnswers::get();
  const auto key = ka.api_key();
  // The proof is derived directly from the secret, with the key's own id and a label, while the
  // wrap key goes through wrap_key. The label is part of the derivation, so changing a letter of
  // it changes the proof.
  EXPECT_EQ(hex(core::derive(key.secret.bytes(), "api-key-auth", key.id)), ka.text("api_key.bearer_proof"));
  EXPECT_EQ(hex(core::wrap_key(key)), ka.text("api_key.wrap_key"));
}

TEST(KnownAnswers, AccountKeysOpen) {
  const auto& ka = KnownAnswers::get();
  const auto key = ka.api_key();
  const auto account = ka.id("input.account_id");
  const auto wrapped = ka.bytes("account.wrapped_vault_key");

  // The wrap key comes from the answers file here, so this step tests the unwrapping alone. The
  // call after it starts from the API key and has to derive the wrap key first: if only that one
  // fails, the derivation is at fault.
  const auto vault =
      core::unwrap_vault_key(ka.secret("api_key.wrap_key"), core::k_vault_kind_api_key, account, wrapped);
  ASSERT_TRUE(vault);
  EXPECT_EQ(hex(*vault), ka.text("input.vault_key"));
  const auto vault_again = core::unwrap_vault_key_with_api_key(key, account, wrapped);
  ASSERT_TRUE(vault_again);
  EXPECT_EQ(hex(*vault_again), ka.text("input.vault_key"));

  // The inbox key is opened from the API key and the account id, with no vault key involved.
  const auto inbox = core::unwrap_inbox_key(key, account, ka.bytes("account.sealed_inbox_key"));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(hex(*inbox), ka.text("input.inbox_key"));
}

TEST(KnownAnswers, VaultKeysAndItemRecord) {
  const auto& ka = KnownAnswers::get();
  const auto keys = core::vault_item_keys(ka.id("input.account_id"), ka.secret("input.vault_key"));
  EXPECT_EQ(hex(keys.item_key), ka.text("vault.item_key"));
  EXPECT_EQ(hex(keys.item_id_key), ka.text("vault.item_id_key"));
  EXPECT_EQ(keys.id, ka.id("input.account_id"));

  // The tag is made from the vault keys and the item id, and the record is then sealed under that
  // tag, so a wrong tag also makes the record comparisons below fail.
  const auto tag = core::vault_name_tag(keys, ka.id("input.item_id"));
  EXPECT_EQ(hex(tag), ka.text("vault.name_tag"));

  const auto data = ka.text("input.item_data");
  // Passing the nonce in is what makes the record repeatable, so it can be compared byte for byte.
  const auto record = core::seal_vault_item(keys, tag, ka.nonce("input.nonce_item"), bytes_of(data));
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), ka.text("vault.item_record"));
  // What is opened is the stored record, so opening is checked even if sealing went wrong in a
  // matching way.
  const auto opened = core::open_vault_item(keys, tag, ka.bytes("vault.item_record"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(opened->bytes()), data);
}

TEST(KnownAnswers, InboxNote) {
  const auto& ka = KnownAnswers::get();
  const auto inbox_bytes = ka.bytes("input.inbox_key");
  core::PublicKey inbox{};
  // The copy below runs to the end of the input, not of the array, so a longer input would write
  // past inbox; the test has to stop here on a wrong size.
  ASSERT_EQ(inbox_bytes.size(), inbox.size());
  std::copy(inbox_bytes.begin(), inbox_bytes.end(), inbox.begin());
  const auto note = ka.text("input.note");

  // Both the ephemeral secret and the nonce are fixed inputs; with either drawn at random the
  // sealed note could not be compared with a stored one.
  const auto sealed = core::seal_inbox_note(ka.id("input.account_id"), inbox, ka.secret("input.ephemeral_secret"),
                                            ka.nonce("input.nonce_note"), bytes_of(note));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(*sealed), ka.text("note.sealed"));
  // The ephemeral secret is Alice's private key of RFC 7748 section 6.1, so her public key leads the note.
  ASSERT_GE(sealed->size(), 32u);
  // Taking the first 32 bytes of a shorter span is undefined, hence the size check before it. The
  // expected value is written out here instead of read from the answers file, which ties the note
  // to the RFC as well as to the script.
  EXPECT_EQ(hex(std::span(*sealed).first(32)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(KnownAnswers, FileListJsonAndSealing) {
  const auto& ka = KnownAnswers::get();
  const auto list = known_manifest();
  const auto json = ka.text("manifest.json");
  // This is a comparison of text, so member order, escapes and left-out members all count, not
  // just the meaning of the JSON.
  EXPECT_EQ(core::encode_manifest(list), json);
  const auto parsed = core::parse_manifest(json);
  ASSERT_TRUE(parsed) << core::text(parsed.error());
  // Equality with the whole list means that the type left out for notes.txt must come back as an
  // empty string, and its missing time as no value.
  EXPECT_EQ(*parsed, list);

  const auto keys = plain_link_keys(ka);
  const auto sealed = core::seal_manifest(keys, list, ka.nonce("input.nonce_manifest"));
  ASSERT_TRUE(sealed) << core::text(sealed.error());
  EXPECT_EQ(hex(*sealed), ka.text("manifest.sealed"));
  // The stored blob is opened with keys derived without a password, the same ones that sealed the
  // list above.
  const auto opened = core::open_manifest(keys, ka.bytes("manifest.sealed"));
  ASSERT_TRUE(opened) << core::text(opened.error());
  EXPECT_EQ(*opened, list);
}
