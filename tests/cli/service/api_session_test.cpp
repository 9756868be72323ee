/*
 * Fetches accounts from a local test service and opens sessions from an address and a key.
 * provision makes an account with matching key material; fetch_account must open the wrapped
 * values with the API key and give the account back, or name what did not open. Scripted answers
 * then replace single members to reach each failure. The session tests need no service and fix the
 * order of checks: first the address, then the key.
 */
#include "cli/service/api_session.hpp"

#include "tests/cli/service_fixture.hpp"
#include "tests/cli/test_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
using velmorix::test::provision;
using velmorix::test::Scripted;
using velmorix::test::TestService;

namespace {

core::ApiKey key_of(const velmorix::test::Provisioned& p) {
  auto key = core::parse_api_key(p.api_key);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(key);
  return std::move(*key);
}

// The callers use the key twice: here it becomes the header sent to the server, and fetch_account
// takes it again to open the wrapped values locally.
cli::Connection connect(const TestService& service, const core::ApiKey& key) {
  auto client = cli::make_client(service.base());
  EXPECT_TRUE(client) << client.error();
  return {*client, cli::bearer_header(key)};
}

} // namespace

TEST(FetchAccount, OpensTheVaultAndInboxKeys) {
  const auto p = provision();
  TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());
  const core::ApiKey key = key_of(p);
  const auto account = cli::fetch_account(connect(service, key), key);
  ASSERT_TRUE(account) << cli::text(account.error());
  EXPECT_EQ(core::show_id(account->account_id), p.account);
  EXPECT_EQ(account->vault, p.vault);
  ASSERT_TRUE(account->vault_keys.has_value());
  EXPECT_EQ(core::base64url(account->inbox_key), p.inbox_public);
  EXPECT_EQ(account->key_name, p.json["key"]["name"].get<std::string>());
  EXPECT_EQ(account->plan, p.json["plan"].get<std::string>());

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/account");
  // The body says nothing about the account; the bearer header checked below is what the request
  // carries to name it.
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("authorization"), p.bearer);
}

TEST(FetchAccount, WithoutWrappedVaultHasNoVaultKeys) {
  const auto p = provision({"--no-vault"});
  TestService service({.accounts = {p.file}});
  const core::ApiKey key = key_of(p);
  const auto account = cli::fetch_account(connect(service, key), key);
  ASSERT_TRUE(account) << cli::text(account.error());
  // An account without a wrapped vault is a good answer that merely lacks vault keys. An empty
  // string in its place is an error, as the next test shows.
  EXPECT_FALSE(account->vault_keys.has_value());
}

TEST(FetchAccount, EachFailureHasItsSentence) {
  const auto p = provision();
  // The second account supplies values that are well formed but wrapped for a different key, so
  // those rows fail at the opening step and not while the JSON is read.
  const auto other = provision({"--account", "2"});
  const auto& j = p.json;
  // Starts from a good answer and changes only the named members. ordered_json keeps the order of
  // insertion, and replacing a value leaves it in its place, so `requests_per_hour` stays last;
  // the expected columns below rely on that.
  auto reply = [&](nlohmann::ordered_json changes) {
    nlohmann::ordered_json body = {{"account", j["account"]},
                                   {"key", {{"name", "laptop"}, {"access", {"send"}}, {"expires_at", nullptr}}},
                                   {"vault", j["vault"]},
                                   {"wrapped_vault", j["wrapped_vault"]},
                                   {"sealed_inbox", j["sealed_inbox"]},
                                   {"plan", "Pro"},
                                   {"requests_per_hour", 100}};
    for (auto& [name, value] : changes.items()) {
      // A marker string stands for removal because null is itself a value that a member can be
      // given.
      if (value.is_string() && value.get<std::string>() == "<drop>") {
        body.erase(name);
      } else {
        body[name] = value;
      }
    }
    return body.dump();
  };
  const std::string prefix = "The server's answer could not be read (";
  const struct {
    std::string label;
    std::string body;
    std::optional<std::string> request_id;
    // The columns are computed, since the key material sets the length of the body. A missing
    // member is noticed at the closing brace, so its column is the body's size; the bad number
    // ends just before that brace, so its column is one less. `[1,2,3,4,5,6]` already fails on the
    // type of its first element, before its length matters.
    std::string text;
  } cases[] = {
      {"short id", reply({{"account", std::string(21, 'A')}}), std::nullopt,
       "The account's id does not open with this key: the server's answer was changed."},
      {"padded id", reply({{"account", std::string(20, 'A') + "=="}}), std::nullopt,
       "The account's id does not open with this key: the server's answer was changed."},
      {"empty vault", reply({{"wrapped_vault", ""}}), std::nullopt,
       "The account's vault key does not open with this key: the server's answer was changed."},
      {"other key's vault", reply({{"wrapped_vault", other.json["wrapped_vault"]}}), std::nullopt,
       "The account's vault key does not open with this key: the server's answer was changed."},
      {"other key's inbox", reply({{"sealed_inbox", other.json["sealed_inbox"]}}), std::nullopt,
       "The account's inbox does not open with this key: the server's answer was changed."},
      {"no inbox", reply({{"sealed_inbox", "<drop>"}}), "r-1",
       prefix + "missing field `sealed_inbox` at line 1 column " +
           std::to_string(reply({{"sealed_inbox", "<drop>"}}).size()) + "); request r-1."},
      {"negative requests", reply({{"requests_per_hour", -1}}), std::nullopt,
       prefix + "invalid value: integer `-1`, expected u64 at line 1 column " +
           std::to_string(reply({{"requests_per_hour", -1}}).size() - 1) + ")."},
      {"six members", "[1,2,3,4,5,6]", std::nullopt,
       prefix + "invalid type: integer `1`, expected a string at line 1 column 2)."},
  };
  TestService service({.accounts = {p.file}});
  const core::ApiKey key = key_of(p);
  const auto connection = connect(service, key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One answer is queued for the one request that follows, so the rows can share the service and
    // the connection.
    service.script("/api/v1/account", {Scripted{.body = c.body, .request_id = c.request_id}});
    const auto account = cli::fetch_account(connection, key);
    ASSERT_FALSE(account);
    EXPECT_EQ(cli::text(account.error()), c.text);
  }
}

TEST(FetchAccount, ReadsTheArrayFormAndUnknownMembers) {
  const auto p = provision({"--no-vault"});
  const auto& j = p.json;
  TestService service({.accounts = {p.file}});
  const core::ApiKey key = key_of(p);
  const auto connection = connect(service, key);
  // The places follow the member order of the object form, with null as the absent wrapped vault,
  // and the key is itself given as an array. nlohmann turns a braced list into an object only if
  // every element is a pair beginning with a string, so these lists stay arrays.
  const nlohmann::json array = {
      j["account"], {"k", {"a", "b"}, 1700000000}, j["vault"], nullptr, j["sealed_inbox"], "Pro", 7};
  service.script("/api/v1/account", {Scripted{.body = array.dump()}});
  const auto account = cli::fetch_account(connection, key);
  ASSERT_TRUE(account) << cli::text(account.error());
  EXPECT_EQ(account->key_name, "k");
  EXPECT_EQ(account->access, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(account->key_expires_at, 1700000000);
  EXPECT_EQ(account->requests_per_hour, 7u);

  nlohmann::json six = array;
  // Takes off the last place, which leaves six: a short array is refused and not filled up with
  // defaults.
  six.erase(6);
  service.script("/api/v1/account", {Scripted{.body = six.dump()}});
  const auto short_array = cli::fetch_account(connection, key);
  ASSERT_FALSE(short_array);
  // Only the start of the detail is looked for, because the column after it depends on the lengths
  // of the provisioned values.
  EXPECT_NE(cli::text(short_array.error()).find("invalid length 6, expected struct AccountReply with 7 elements"),
            std::string::npos);
}

TEST(OpenSession, AddressFirstThenKey) {
  velmorix::test::Environment env;
  // The case of a missing key needs surroundings without one, so the variable is cleared and
  // APPDATA is pointed at the test's temporary directory.
  env.set("VELMORIX_KEY", nullptr);
  env.set("APPDATA", ::testing::TempDir().c_str());

  // The key is missing here too, so an error about the address shows that the address is checked
  // first.
  const auto bad_address = cli::open_session("ftp://x", std::nullopt, cli::NeedKey::yes);
  ASSERT_FALSE(bad_address);
  EXPECT_NE(cli::text(bad_address.error()).find("is not a server address"), std::string::npos);

  const auto no_key = cli::open_session("http://127.0.0.1:9///", std::nullopt, cli::NeedKey::yes);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(cli::text(no_key.error()), "There is no API key. Make one on the account page, then run `velmorix login`.");

  // With NeedKey::no a missing key is no error: the session opens without an authorization header.
  // The test starts no service, so opening does not depend on an answer from one.
  const auto without = cli::open_session("http://127.0.0.1:9///", std::nullopt, cli::NeedKey::no);
  ASSERT_TRUE(without);
  // The trailing slashes are gone, so a path beginning with a slash can be joined on directly.
  EXPECT_EQ(without->server, "http://127.0.0.1:9");
  EXPECT_FALSE(without->key.has_value());
  EXPECT_EQ(without->connection.auth, nullptr);

  env.set("VELMORIX_KEY", "not a key");
  // NeedKey::no excuses a missing key but not a malformed one: a value that is set is still
  // parsed, and its error ends the opening.
  const auto malformed = cli::open_session("http://127.0.0.1:9", std::nullopt, cli::NeedKey::no);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(cli::text(malformed.error()), "That is not a Velmorix API key. A key begins with vlk_ and is shown once, "
                                          "when it is made on the account page.");

  const auto p = provision();
  env.set("VELMORIX_KEY", p.api_key.c_str());
  const auto with = cli::open_session("http://127.0.0.1:9/", std::nullopt, cli::NeedKey::yes);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->connection.auth);
  // The header is compared whole with the provisioned one.
  EXPECT_EQ(with->connection.auth->view(), p.bearer);
}
