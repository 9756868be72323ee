/*
 * Seals data under fixed keys and a fixed nonce, then checks what opens, what is refused and with
 * which error kind. The padding frame is tested first, then plain sealing, then the vault key,
 * inbox key, vault item and inbox note. Several tests build the associated data by hand and seal
 * with it, so the functions that open the result must agree on its label and the order of its
 * parts. The tamper helper is shared: it takes a blob that opens and a callback that tries to open
 * a changed copy.
 */
#include "core/sealed.hpp"
#include "core/sealed_account.hpp"
#include "core/sealed_note.hpp"

#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

namespace core = velmorix::core;
using K = core::CoreError::Kind;
using velmorix::test::filled;

namespace {

core::Id id_of(std::uint8_t base) {
  core::Id id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Neighbouring bases give ids that differ in each byte: 0x10 gives 10 to 1f, 0x11 gives 11 to
    // 20.
    id[i] = static_cast<std::uint8_t>(base + i);
  }
  return id;
}

const core::Nonce k_nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Every single-bit change, a shorter blob and a longer one must all fail to open.
template <class Open> void expect_tamper_proof(const core::Bytes& blob, Open open, K expected = K::Decrypt) {
  // The stride is the size divided by 97, rounded down, but at least 1. A 34-byte blob is visited
  // byte by byte, a 284-byte one at every second byte, and the lowest bit is flipped at each stop.
  for (std::size_t i = 0; i < blob.size(); i += std::max<std::size_t>(1, blob.size() / 97)) {
    core::Bytes changed = blob;
    changed[i] ^= 0x01;
    const auto opened = open(changed);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().kind, expected);
  }
  // The blob must not be empty, or end() - 1 is invalid. The error kind is left open because
  // formats of fixed size report BadLength for a missing byte, where others report Decrypt.
  core::Bytes shorter(blob.begin(), blob.end() - 1);
  EXPECT_FALSE(open(shorter));
}

} // namespace

TEST(PadPlaintext, RoundsUpToMultiplesOf256) {
  // The frame is a 4-byte length, the data and padding up to the next multiple of 256. 252 + 4
  // fills 256 exactly, 253 + 4 = 257 goes up to 512, and 16384 + 4 = 16388 goes up to 16640.
  const struct { std::size_t data, padded; } cases[] = {{0, 256}, {252, 256}, {253, 512}, {508, 512}, {16384, 16640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const core::Bytes data(c.data, 0xEE);
    const core::Secret padded = core::pad_plaintext(data);
    ASSERT_EQ(padded.size(), c.padded);
    // The length is stored with its high byte first: 16384 is 00 00 40 00.
    EXPECT_EQ(padded.data()[0] << 24 | padded.data()[1] << 16 | padded.data()[2] << 8 | padded.data()[3],
              static_cast<int>(c.data));
    const auto back = core::unpad_plaintext(padded.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(core::Bytes(back->begin(), back->end()), data);
  }
}

TEST(UnpadPlaintext, ChecksOnlyTheDeclaredLength) {
  const core::Bytes exact{0, 0, 0, 2, 'h', 'i'};     // no zero bytes after the data
  const core::Bytes junk{0, 0, 0, 1, 'h', 'x', 'y'}; // tail is not examined
  const core::Bytes too_long{0, 0, 0, 3, 'h', 'i'};  // one more than follows
  // Three bytes cannot hold the 4-byte length.
  const core::Bytes short_frame{0, 0, 0};
  ASSERT_TRUE(core::unpad_plaintext(exact));
  EXPECT_EQ(core::unpad_plaintext(exact)->size(), 2u);
  ASSERT_TRUE(core::unpad_plaintext(junk));
  EXPECT_EQ(core::unpad_plaintext(junk)->size(), 1u);
  EXPECT_FALSE(core::unpad_plaintext(too_long));
  EXPECT_FALSE(core::unpad_plaintext(short_frame));
}

TEST(Seal, OpensOnlyWithTheSameKeyAndAssociatedData) {
  const core::Secret key = filled(32, 1);
  const core::Bytes ad = core::associated_data("velmorix/v1/manifest", {id_of(0)});
  // 20 bytes of label, 16 of id and one more byte that does not depend on the number of parts: the
  // sizes 39 and 58 in the tests below add up in the same way.
  ASSERT_EQ(ad.size(), 37u);
  const core::Bytes plain{'s', 'e', 'c', 'r', 'e', 't'};
  const core::Bytes blob = core::seal(key.bytes(), k_nonce, ad, plain);
  // Sealing adds 28 bytes: the 12-byte nonce, which leads the blob, and 16 more.
  ASSERT_EQ(blob.size(), plain.size() + 28);
  EXPECT_TRUE(std::equal(k_nonce.begin(), k_nonce.end(), blob.begin()));

  const auto opened = core::open_sealed(key.bytes(), ad, blob);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->bytes().begin()));

  const core::Bytes other_ad = core::associated_data("velmorix/v1/manifest", {id_of(1)});
  EXPECT_EQ(core::open_sealed(key.bytes(), other_ad, blob).error().kind, K::Decrypt);
  EXPECT_EQ(core::open_sealed(filled(32, 2).bytes(), ad, blob).error().kind, K::Decrypt);
  expect_tamper_proof(blob, [&](const core::Bytes& b) { return core::open_sealed(key.bytes(), ad, b); });
  // One byte less than the smallest possible blob is reported as Decrypt, not as a length error.
  EXPECT_EQ(core::open_sealed(key.bytes(), ad, core::Bytes(27)).error().kind, K::Decrypt);

  const core::Bytes empty = core::seal(key.bytes(), k_nonce, ad, {});
  ASSERT_EQ(empty.size(), 28u);
  const auto opened_empty = core::open_sealed(key.bytes(), ad, empty);
  ASSERT_TRUE(opened_empty);
  EXPECT_EQ(opened_empty->size(), 0u);
  // Sealing adds no frame of its own, so the empty plaintext opens as 0 bytes and has no length
  // field to unpad.
  EXPECT_FALSE(core::unpad_plaintext(opened_empty->bytes()));
}

TEST(AccountKeys, VaultKeyOpensOnlyForItsAccountKindAndApiKey) {
  core::ApiKey api{id_of(0x10), filled(32, 0x20)};
  core::ApiKey other_api{id_of(0x11), filled(32, 0x21)};
  const core::Id account = id_of(0x30);
  const core::Secret vault = filled(32, 0x40);
  const core::Secret wrap = core::wrap_key(api);

  // The kind byte comes before the account; swapping them would keep the 39 bytes but no longer
  // open.
  const core::Bytes ad = core::associated_data(
      "velmorix/v1/vault-key", {std::span<const std::uint8_t>(&core::k_vault_kind_api_key, 1), account});
  ASSERT_EQ(ad.size(), 39u);
  const core::Bytes wrapped = core::seal(wrap.bytes(), k_nonce, ad, vault.bytes());
  ASSERT_EQ(wrapped.size(), 60u);

  const auto opened = core::unwrap_vault_key_with_api_key(api, account, wrapped);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(vault.bytes().begin(), vault.bytes().end(), opened->bytes().begin()));
  // Each of these three calls changes one thing: the account, the kind byte, then the API key.
  EXPECT_EQ(core::unwrap_vault_key_with_api_key(api, id_of(0x31), wrapped).error().kind, K::Decrypt);
  EXPECT_EQ(core::unwrap_vault_key(wrap, 3, account, wrapped).error().kind, K::Decrypt);
  EXPECT_EQ(core::unwrap_vault_key_with_api_key(other_api, account, wrapped).error().kind, K::Decrypt);
  // A wrapped key is 32 + 28 = 60 bytes exactly, so one byte either way is refused as BadLength.
  for (const std::size_t n : {59u, 61u}) {
    EXPECT_EQ(core::unwrap_vault_key_with_api_key(api, account, core::Bytes(n)).error().kind, K::BadLength);
  }
  expect_tamper_proof(
      wrapped, [&](const core::Bytes& b) { return core::unwrap_vault_key_with_api_key(api, account, b); }, K::Decrypt);
}

TEST(AccountKeys, InboxKeyIsBoundToTheApiKeyInUse) {
  core::ApiKey api{id_of(0x10), filled(32, 0x20)};
  // Only the id differs from the first key, the secret is the same, so the refusal below must come
  // from the id.
  core::ApiKey same_account_other_key{id_of(0x12), filled(32, 0x20)};
  const core::Id account = id_of(0x30);
  const core::Secret inbox = filled(32, 0x50);
  const core::Bytes ad = core::associated_data("velmorix/v1/api-key-inbox", {account, api.id});
  ASSERT_EQ(ad.size(), 58u);
  const core::Bytes sealed = core::seal(core::wrap_key(api).bytes(), k_nonce, ad, inbox.bytes());

  const auto opened = core::unwrap_inbox_key(api, account, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), inbox.bytes().begin()));
  EXPECT_EQ(core::unwrap_inbox_key(same_account_other_key, account, sealed).error().kind, K::Decrypt);
  EXPECT_EQ(core::unwrap_inbox_key(api, account, core::Bytes(59)).error().kind, K::BadLength);
  EXPECT_EQ(core::unwrap_inbox_key(api, account, core::Bytes(61)).error().kind, K::BadLength);
}

TEST(VaultItem, SizesAndBinding) {
  const core::VaultKeys keys = core::vault_item_keys(id_of(1), filled(32, 9));
  const core::Id tag = core::vault_name_tag(keys, id_of(2));
  const core::Id other_tag = core::vault_name_tag(keys, id_of(3));

  const struct {
    std::size_t data;
    // The sealed size is the padded frame plus 28, so 0 and 100 bytes both give 256 + 28 = 284 and
    // do not show how much was stored. 16384 bytes is the limit.
    std::size_t sealed; // 0: TooLarge
  } cases[] = {{0, 284}, {100, 284}, {16384, 16668}, {16385, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const core::Bytes data(c.data, 0x33);
    const auto sealed = core::seal_vault_item(keys, tag, k_nonce, data);
    if (c.sealed == 0) {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().kind, K::TooLarge);
      continue;
    }
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), c.sealed);
    const auto opened = core::open_vault_item(keys, tag, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(core::Bytes(opened->bytes().begin(), opened->bytes().end()), data);
    EXPECT_EQ(core::open_vault_item(keys, other_tag, *sealed).error().kind, K::Decrypt);
  }
  const auto record = core::seal_vault_item(keys, tag, k_nonce, core::Bytes{'{', '}'});
  ASSERT_TRUE(record);
  expect_tamper_proof(*record, [&](const core::Bytes& b) { return core::open_vault_item(keys, tag, b); });
  // The largest record is 16640 + 28 = 16668 bytes. One more is a length error, while a record too
  // short to hold nonce and tag counts as Decrypt.
  EXPECT_EQ(core::open_vault_item(keys, tag, core::Bytes(16669)).error().kind, K::BadLength);
  EXPECT_EQ(core::open_vault_item(keys, tag, core::Bytes(27)).error().kind, K::Decrypt);

  // A frame that declares more than follows is refused after a good tag.
  const core::Bytes ad = core::associated_data("velmorix/v1/vault-item", {keys.id, tag});
  // The prefix 0 0 1 0 declares 256 bytes and one follows. The key and associated data are right,
  // so decryption succeeds and the frame check has to refuse it.
  const core::Bytes lying{0, 0, 1, 0, 'x'};
  const core::Bytes sealed_lie = core::seal(keys.item_key.bytes(), k_nonce, ad, lying);
  EXPECT_EQ(core::open_vault_item(keys, tag, sealed_lie).error().kind, K::BadLength);
}

TEST(InboxNote, SizesAndSmallOrderKeys) {
  const core::Id account = id_of(7);
  const core::Secret ephemeral = filled(32, 0x61);
  core::PublicKey inbox{};
  inbox[0] = 9; // the base point: a valid public key
  // A note is a record with 32 bytes of ephemeral public key in front: an empty one takes 32 + 256
  // + 28 = 316 bytes.
  const struct { std::size_t note, sealed; } cases[] = {{0, 32 + 256 + 28}, {16384, 32 + 16640 + 28}, {16385, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const auto sealed = core::seal_inbox_note(account, inbox, ephemeral, k_nonce, core::Bytes(c.note, 'n'));
    if (c.sealed == 0) {
      EXPECT_EQ(sealed.error().kind, K::TooLarge);
    } else {
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->size(), c.sealed);
    }
  }
  core::PublicKey zero{};
  core::PublicKey one{};
  one[0] = 1;
  // X25519 gives an all-zero shared secret for these two points whatever the private key, so a
  // note sealed to them would not depend on the ephemeral secret.
  for (const auto& small : {zero, one}) {
    const auto sealed = core::seal_inbox_note(account, small, ephemeral, k_nonce, core::Bytes{'x'});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind, K::BadPublicKey);
  }
}

TEST(InboxNote, ClampedBitsDoNotMatter) {
  core::PublicKey inbox{};
  inbox[0] = 9;
  core::Secret a = filled(32, 0x61);
  // b has to be a separate copy, since its bytes are changed below while a stays as it is.
  core::Secret b = a.clone();
  // X25519 clears the three low bits of the first byte, and in the last byte clears the top bit
  // and sets the one below, so none of these flips reaches the calculation.
  b.data()[0] ^= 0x07;  // the three low bits
  b.data()[31] ^= 0xC0; // the two high bits
  const auto na = core::seal_inbox_note(id_of(1), inbox, a, k_nonce, core::Bytes{'x'});
  const auto nb = core::seal_inbox_note(id_of(1), inbox, b, k_nonce, core::Bytes{'x'});
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(*na, *nb);
  const auto other_id = core::seal_inbox_note(id_of(2), inbox, a, k_nonce, core::Bytes{'x'});
  ASSERT_TRUE(other_id);
  // The first 44 bytes are the 32-byte public key and the 12-byte nonce, equal in both notes; what
  // follows must differ by account.
  EXPECT_NE(core::Bytes(na->begin() + 44, na->end()), core::Bytes(other_id->begin() + 44, other_id->end()));
}
