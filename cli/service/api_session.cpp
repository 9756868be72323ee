/*
 * Prepares what a command needs to talk to the service, then opens the account record.
 * open_session makes the client, loads the key and derives the bearer text that the connection
 * shares. fetch_account posts through such a connection and uses the API key to unwrap what came
 * back sealed. It decodes the account id first because both unwraps depend on it, and a failure at
 * any step returns an error instead of a half-filled Account.
 */
#include "cli/service/api_session.hpp"

#include "core/json_record.hpp"

#include <algorithm>

namespace velmorix::cli {

Result<Session> open_session(std::string_view server, const std::optional<std::filesystem::path>& key_file,
                             NeedKey need_key) {
  auto client = make_client(server);
  if (!client) {
    return fail(client.error());
  }
  TRY_ASSIGN(auto key, load_key(key_file));
  // With NeedKey::no a missing key is fine: auth stays null, and service_request then sends no
  // authorization header.
  if (!key && need_key == NeedKey::yes) {
    return fail("There is no API key. Make one on the account page, then run `velmorix login`.");
  }
  Session session;
  // Read while client still holds the pointer, which the next line moves away.
  session.server = (*client)->base(); // the address without its trailing '/' characters
  session.connection.client = std::move(*client);
  if (key) {
    // Has to come before the key is moved into the session below.
    session.connection.auth = bearer_header(key->key);
  }
  session.key = std::move(key);
  return session;
}

} // namespace velmorix::cli

namespace velmorix::cli {

namespace {

struct KeyInfo {
  std::string name;
  std::vector<std::string> access;
  std::optional<std::int64_t> expires_at;
};
inline auto json_record(core::json::For<KeyInfo>) {
  using namespace core::json;
  return record("KeyInfo", member("name", &KeyInfo::name), member("access", &KeyInfo::access),
                member("expires_at", &KeyInfo::expires_at));
}

// The reply as it arrives. The account id, wrapped vault key and sealed inbox key are still
// encoded text here, and fetch_account decodes them before use.
struct AccountReply {
  std::string account;
  KeyInfo key;
  std::string vault;
  std::optional<std::string> wrapped_vault;
  std::string sealed_inbox;
  std::string plan;
  std::uint64_t requests_per_hour = 0;
};
inline auto json_record(core::json::For<AccountReply>) {
  using namespace core::json;
  return record("AccountReply", member("account", &AccountReply::account), member("key", &AccountReply::key),
                member("vault", &AccountReply::vault), member("wrapped_vault", &AccountReply::wrapped_vault),
                member("sealed_inbox", &AccountReply::sealed_inbox), member("plan", &AccountReply::plan),
                member("requests_per_hour", &AccountReply::requests_per_hour));
}

// Text that does not decode and a key that does not unwrap give the same sentence, with what
// naming the piece, such as "inbox".
CliError does_not_open(const char* what) {
  return CliError::answer(std::string("The account's ") + what +
                          " does not open with this key: the server's answer was changed.");
}

} // namespace

Result<Account> fetch_account(const Connection& connection, const core::ApiKey& key) {
  TRY_ASSIGN(auto reply,
             call_and_read<AccountReply>(connection, "/api/v1/account", std::make_shared<const std::string>("{}")));
  // The exact length matters because the copy below does not check the size of its target.
  const auto account_id = core::decode_exact(reply.account, 16);
  if (!account_id) {
    return tl::unexpected(does_not_open("id"));
  }
  Account account;
  std::copy(account_id->bytes().begin(), account_id->bytes().end(), account.account_id.begin());
  // Without a wrapped key vault_keys stays empty and the call goes on. One that is present but
  // does not open fails the whole call, so it is not mistaken for an account without vault access.
  if (reply.wrapped_vault) {
    const auto wrapped = core::decode_strict(*reply.wrapped_vault);
    if (!wrapped) {
      return tl::unexpected(does_not_open("vault key"));
    }
    const auto vault_key = core::unwrap_vault_key_with_api_key(key, account.account_id, *wrapped);
    if (!vault_key) {
      return tl::unexpected(does_not_open("vault key"));
    }
    // Only the item keys derived from the vault key and the account id are kept in the account,
    // not the vault key itself.
    account.vault_keys = core::vault_item_keys(account.account_id, *vault_key);
  }
  const auto sealed_inbox = core::decode_strict(reply.sealed_inbox);
  if (!sealed_inbox) {
    return tl::unexpected(does_not_open("inbox")); // `account` wipes its vault keys
  }
  // Unlike the vault key, the inbox key is required, so there is no path around this step.
  const auto inbox = core::unwrap_inbox_key(key, account.account_id, *sealed_inbox);
  if (!inbox) {
    return tl::unexpected(does_not_open("inbox"));
  }
  account.inbox_key = *inbox;
  // No error return follows, so the remaining texts can be moved out of the reply.
  account.key_name = std::move(reply.key.name);
  account.access = std::move(reply.key.access);
  account.key_expires_at = reply.key.expires_at;
  account.vault = std::move(reply.vault);
  account.plan = std::move(reply.plan);
  account.requests_per_hour = reply.requests_per_hour;
  return account;
}

} // namespace velmorix::cli
