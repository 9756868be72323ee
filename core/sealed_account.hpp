// sealed_account: the account's wrapped vault key and sealed inbox key, and My-files item records.
#pragma once

#include "core/kdf.hpp"
#include "core/sealed.hpp"

#include <array>

namespace velmorix::core {

using PublicKey = std::array<std::uint8_t, 32>; // X25519; not a secret

constexpr std::uint8_t k_vault_kind_api_key = 4;

// derive(secret, "api-key-wrap", id).
Secret wrap_key(const ApiKey& key);

// Fails with BadLength unless the blob is 60 bytes, Decrypt when it does not open.
Result<Secret> unwrap_vault_key(const Secret& wrap, std::uint8_t kind, const Id& account_id,
                                std::span<const std::uint8_t> wrapped);
Result<Secret> unwrap_vault_key_with_api_key(const ApiKey& key, const Id& account_id,
                                             std::span<const std::uint8_t> wrapped);
Result<PublicKey> unwrap_inbox_key(const ApiKey& key, const Id& account_id, std::span<const std::uint8_t> sealed);

// `binding` is the item's name tag, or a folder's own id. Fails with TooLarge over 16384 bytes of data.
Result<Bytes> seal_vault_item(const VaultKeys& keys, const Id& binding, const Nonce& nonce,
                              std::span<const std::uint8_t> data);
// Fails with BadLength over 16668 bytes or on damaged padding, Decrypt when it does not open.
Result<Secret> open_vault_item(const VaultKeys& keys, const Id& binding, std::span<const std::uint8_t> sealed);

} // namespace velmorix::core
