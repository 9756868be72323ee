/*
 * Opens the keys stored for an account and seals or opens its item records. An API key's secret is
 * first derived into a wrapping key, which opens the vault key or the inbox key; item records use
 * the key set in VaultKeys. Each kind of blob has its own label and ids in the associated data, so
 * one cannot be passed off as another. Sizes are checked before any cipher work.
 */
#include "core/sealed_account.hpp"

#include "core/error.hpp"

#include <cstring>

namespace velmorix::core {

namespace {
constexpr std::size_t k_sealed_key_bytes = 60; // a 32-byte key, unpadded
constexpr std::size_t k_max_item_data = 16384;
// The largest item frames to 16384 + 4 = 16388 bytes, which pads to 65 * 256 = 16640, and the
// sealing overhead of 28 gives 16668.
constexpr std::size_t k_max_item_sealed = 16668; // 28 + the padded 16384 bytes
} // namespace

Secret wrap_key(const ApiKey& key) { return derive(key.secret.bytes(), "api-key-wrap", key.id); }

Result<Secret> unwrap_vault_key(const Secret& wrap, std::uint8_t kind, const Id& account_id,
                                std::span<const std::uint8_t> wrapped) {
  if (wrapped.size() != k_sealed_key_bytes) {
    return fail(CoreError::Kind::BadLength);
  }
  // Binding the kind means a vault key wrapped under one kind does not open when another is
  // claimed.
  const std::uint8_t kind_byte[1] = {kind};
  const Bytes ad = associated_data("velmorix/v1/vault-key", {kind_byte, account_id});
  return open_sealed(wrap.bytes(), ad, wrapped);
}

Result<Secret> unwrap_vault_key_with_api_key(const ApiKey& key, const Id& account_id,
                                             std::span<const std::uint8_t> wrapped) {
  return unwrap_vault_key(wrap_key(key), k_vault_kind_api_key, account_id, wrapped);
}

Result<PublicKey> unwrap_inbox_key(const ApiKey& key, const Id& account_id, std::span<const std::uint8_t> sealed) {
  if (sealed.size() != k_sealed_key_bytes) {
    return fail(CoreError::Kind::BadLength);
  }
  const Bytes ad = associated_data("velmorix/v1/api-key-inbox", {account_id, key.id});
  TRY_ASSIGN(auto opened, open_sealed(wrap_key(key).bytes(), ad, sealed));
  PublicKey inbox;
  // The 60-byte check above leaves exactly 32 bytes after the 28 of overhead, so the copy fills
  // the key and reads no further.
  std::memcpy(inbox.data(), opened.data(), inbox.size());
  return inbox;
}

Result<Bytes> seal_vault_item(const VaultKeys& keys, const Id& binding, const Nonce& nonce,
                              std::span<const std::uint8_t> data) {
  if (data.size() > k_max_item_data) {
    return fail(CoreError::Kind::TooLarge);
  }
  const Secret padded = pad_plaintext(data);
  const Bytes ad = associated_data("velmorix/v1/vault-item", {keys.id, binding});
  return seal(keys.item_key.bytes(), nonce, ad, padded.bytes());
}

Result<Secret> open_vault_item(const VaultKeys& keys, const Id& binding, std::span<const std::uint8_t> sealed) {
  if (sealed.size() > k_max_item_sealed) {
    return fail(CoreError::Kind::BadLength);
  }
  const Bytes ad = associated_data("velmorix/v1/vault-item", {keys.id, binding});
  TRY_ASSIGN(auto padded, open_sealed(keys.item_key.bytes(), ad, sealed));
  const auto data = unpad_plaintext(padded.bytes());
  if (!data) {
    return fail(CoreError::Kind::BadLength);
  }
  // data points into padded, which is wiped on return, so the bytes are copied into a Secret of
  // their own.
  return Secret(*data);
}

} // namespace velmorix::core
