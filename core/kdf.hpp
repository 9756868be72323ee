// kdf: the labelled derivation and the key sets built on it.
// Pure: no clock, no disk, no random source; callers pass ids and secrets in.
#pragma once

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace velmorix::core {

// HKDF-SHA-512 of `key` without salt, info "velmorix/v1/" + label + 0x00 + id; 32 bytes. Cannot fail.
Secret derive(std::span<const std::uint8_t> key, std::string_view label, const Id& id);

// The keys of one link or stored file; wiped when released.
struct LinkKeys {
  std::optional<Secret> password_proof; // only for a link with a password
  Id id{};
  Secret auth;
  Secret content;
  Secret meta;
};

// Fails with EmptyPassword when a password is given and is empty. The password is used byte for byte
// (callers pass its NFC form). With a password this runs Argon2id: 64 MiB and three passes.
Result<LinkKeys> link_keys(const Id& id, const Secret& link_secret, std::optional<std::string_view> password);

// The keys of the account's My files; wiped when released.
struct VaultKeys {
  Secret item_key;
  Secret item_id_key;
  Id id{}; // the account's id
};

VaultKeys vault_item_keys(const Id& account_id, const Secret& vault_key);

// The first 16 bytes of derive(item_id_key, "vault-item-name", item_id).
Id vault_name_tag(const VaultKeys& keys, const Id& item_id);

} // namespace velmorix::core
