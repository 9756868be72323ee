// api_session: what a command that talks to the service works with, and the account record.
#pragma once

#include "cli/service/api.hpp"
#include "cli/service/key.hpp"

#include "core/kdf.hpp"
#include "core/sealed_account.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::cli {

// One per command; nothing in it changes once it is made.
struct Session {
  Connection connection; // the shared client and, with a key, the shared bearer text
  std::string server;    // the address without trailing '/'
  std::optional<LoadedKey> key;
};

enum class NeedKey { no, yes };

// The session of `server` (the command line's address) with the key of `key_file`, else the stored key.
// The client first, so an unusable address is reported even when the key is missing or malformed.
Result<Session> open_session(std::string_view server, const std::optional<std::filesystem::path>& key_file,
                             NeedKey need_key);

// The opened account record; the vault keys wipe themselves when it is dropped.
struct Account {
  std::string key_name;
  std::vector<std::string> access;
  std::optional<std::int64_t> key_expires_at;
  core::Id account_id{};
  std::string vault;
  std::optional<core::VaultKeys> vault_keys; // exactly when the key may use My files
  core::PublicKey inbox_key{};
  std::string plan;
  std::uint64_t requests_per_hour = 0;
};

// Posts "{}" to /api/v1/account and opens what the service keeps sealed for `key`.
Result<Account> fetch_account(const Connection& connection, const core::ApiKey& key);

} // namespace velmorix::cli
