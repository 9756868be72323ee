// The test service and its fixture, driven with plain libcurl: scripting, recording, faults, TLS and
// the account endpoint. The client's own tests build on what these show to work.
#include "tests/cli/service_fixture.hpp"

#include "core/sealed_account.hpp"
#include "core/text.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmorix::test {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
Easy easy() { return Easy(curl_easy_init(), curl_easy_cleanup); }

struct Exchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
  double seconds = 0;
  long connects = 0; // connections curl made for this request (0: a kept one was used)
};

struct Post {
  std::string url;
  std::string body = "{}";
  std::vector<std::string> headers{};
  long timeout_ms = 10000;
  long connect_timeout_ms = 0;
  std::string ca{}; // trust only this CA
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

Exchange post(CURL* curl, const Post& p) {
  Exchange e;
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Accept:"); // keep the recorded headers to the ones a test names
  for (const auto& header : p.headers) {
    list = curl_slist_append(list, header.c_str());
  }
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(p.body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, p.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, p.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CAINFO, p.ca.empty() ? nullptr : p.ca.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &e.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &e.head);
  e.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &e.status);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &e.seconds);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &e.connects);
  return e;
}

Exchange post(const Post& p) { return post(easy().get(), p); }

TEST(TestService, AnswersScriptsInOrderThenItselfAndRecordsEveryRequest) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  service.script("/api/v1/x", {{.status = 201, .body = "one", .request_id = "r-1", .times = 2},
                               {.status = 429, .refusal = "rate-limited", .retry_after = 3}});
  const std::vector<std::string> headers = {"content-type: application/json", "user-agent: velmorix-cli/0.1.1",
                                            "authorization: Bearer abc.def"};
  const struct {
    const char* body;
    long status;
    const char* answer;
  } cases[] = {
      {"{\"n\":1}", 201, "one"},
      {"{\"n\":2}", 201, "one"},
      {"{\"n\":3}", 429, "{\"error\":\"rate-limited\",\"retry_after\":3}"},
      {"{\"n\":4}", 404, "{\"error\":\"not-found\"}"}, // the queue ran out; the service knows no such path
  };
  const Easy kept = easy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Exchange e = post(kept.get(), {.url = service.base() + "/api/v1/x", .body = c.body, .headers = headers});
    ASSERT_EQ(e.code, CURLE_OK) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.answer);
    EXPECT_EQ(e.head.find("request-id: r-1\r\n") != std::string::npos, c.status == 201) << e.head;
  }
  const Exchange fresh = post({.url = service.base() + "/elsewhere?q=1", .body = ""});
  EXPECT_EQ(fresh.status, 404);

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].seq, static_cast<int>(i + 1));
    EXPECT_EQ(seen[i].connection, seen[0].connection); // one kept connection
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/api/v1/x");
    EXPECT_EQ(seen[i].body, cases[i].body);
    EXPECT_EQ(seen[i].answer, cases[i].status);
    EXPECT_EQ(seen[i].header_names(), (std::vector<std::string>{"host", "content-type", "user-agent",
                                                                 "authorization", "content-length"}));
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer abc.def");
    EXPECT_FALSE(seen[i].tls);
    EXPECT_GE(seen[i].time, i ? seen[i - 1].time : 0.0);
  }
  EXPECT_NE(seen[4].connection, seen[0].connection);
  EXPECT_EQ(seen[4].target, "/elsewhere?q=1");
  EXPECT_EQ(seen[4].path, "/elsewhere");
  EXPECT_EQ(seen[4].body, "");

  service.script("/api/v1/x", {{.status = 500}});
  service.reset();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(post({.url = service.base() + "/api/v1/x"}).status, 404); // the script went with the reset
}

TEST(TestService, ScriptsEveryKindOfBadAnswer) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  const std::string digits = "0123456789";
  const struct {
    const char* name;
    Scripted answer;
    long timeout_ms;
    CURLcode code;
    std::string body;
    double at_least_seconds;
  } cases[] = {
      {"drop", {.drop = true}, 5000, CURLE_GOT_NOTHING, "", 0},
      {"hang", {.hang = true}, 300, CURLE_OPERATION_TIMEDOUT, "", 0.3},
      {"delay before the head", {.body = digits, .delay_head = 0.3}, 5000, CURLE_OK, digits, 0.3},
      {"cut in the body", {.body = digits, .cut_after = 4}, 5000, CURLE_PARTIAL_FILE, "0123", 0},
      {"cut chunked body", {.body = digits, .cut_after = 4, .chunked = true}, 5000, CURLE_PARTIAL_FILE, "0123", 0},
      {"stall that ends", {.body = digits, .stall_after = 4, .stall_seconds = 0.3}, 5000, CURLE_OK, digits, 0.3},
      {"stall for good", {.body = digits, .stall_after = 4}, 400, CURLE_OPERATION_TIMEDOUT, "0123", 0.4},
      {"trickle", {.body = digits, .trickle_bytes = 3, .trickle_every = 0.1}, 5000, CURLE_OK, digits, 0.3},
      {"chunked", {.body = digits, .chunked = true}, 5000, CURLE_OK, digits, 0},
      {"large body", {.body_size = 3000000, .fill = 'z'}, 20000, CURLE_OK, std::string(3000000, 'z'), 0},
      {"any bytes", {.body = std::string("\0\xff\x80 ", 4)}, 5000, CURLE_OK, std::string("\0\xff\x80 ", 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("/fault", {c.answer});
    const Exchange e = post({.url = service.base() + "/fault", .timeout_ms = c.timeout_ms});
    EXPECT_EQ(e.code, c.code) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.body, c.body);
    EXPECT_GE(e.seconds, c.at_least_seconds * 0.95);
  }
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].answer, std::nullopt); // dropped
  EXPECT_EQ(seen[1].answer, std::nullopt); // never answered
  EXPECT_EQ(seen[2].answer, 200);
}

TEST(TestService, HeadersReplaceOrRemoveTheDefaults) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  using nlohmann::json;
  service.script_json(
      "/h", json::array({json{{"headers", json::array({json::array({"content-type", "text/html"}),
                                                       json::array({"x-b", "2"}), json::array({"x-a", "1"})})}},
                         json{{"headers", json::array({json::array({"content-type", nullptr})})}}}));
  const Exchange replaced = post({.url = service.base() + "/h"});
  EXPECT_EQ(replaced.head, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ncontent-type: text/html\r\nx-b: 2\r\nx-a: 1\r\n\r\n");
  const Exchange removed = post({.url = service.base() + "/h"});
  EXPECT_EQ(removed.head, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
}

TEST(TestService, PortsThatNeverAnswer) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  const SilentPort accepting(Accept::yes);
  const SilentPort refusing(Accept::no);
  const auto base = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };
  const struct {
    const char* name;
    std::string base;
    bool connects;
  } cases[] = {
      {"fixture, accepts", accepting.base(), true},
      {"fixture, never accepts", refusing.base(), false},
      {"service, accepts", base(service.silent_port(Accept::yes)), true},
      {"service, never accepts", base(service.silent_port(Accept::no)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = post({.url = c.base + "/x", .timeout_ms = 400, .connect_timeout_ms = 300});
    EXPECT_EQ(e.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.connects, c.connects ? 1 : 0);
    EXPECT_GE(e.seconds, c.connects ? 0.38 : 0.28);
  }
}

TEST(TestService, ServesTlsOnlyToClientsOfItsCa) {
  TestService service({.tls = Tls::yes});
  ASSERT_TRUE(service.started()) << service.log();
  ASSERT_EQ(service.base().rfind("https://127.0.0.1:", 0), 0u);
  service.script("/api/v1/x", {{.status = 202, .body = "{}", .times = 2}});
  const std::string port = std::to_string(service.port());
  const struct {
    std::string url;
    std::string ca;
    CURLcode code;
  } cases[] = {
      {"https://127.0.0.1:" + port + "/api/v1/x", service.ca_file().string(), CURLE_OK},
      {"https://localhost:" + port + "/api/v1/x", service.ca_file().string(), CURLE_OK},
      {"https://127.0.0.1:" + port + "/api/v1/x", test_certificates().other_ca.string(),
       CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ca);
    const Exchange e = post({.url = c.url, .ca = c.ca});
    EXPECT_EQ(e.code, c.code) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.code == CURLE_OK ? 202 : 0);
  }
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u); // the refused handshake carried no request
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].body, "{}");
}

std::string account_reply(const Provisioned& p, const std::string& access, bool vault) {
  const auto text = [&](const char* name) { return p.json[name].get<std::string>(); };
  return "{\"account\":\"" + p.account + "\",\"key\":{\"name\":\"" + p.json["key"]["name"].get<std::string>() +
         "\",\"access\":" + access + ",\"expires_at\":null},\"vault\":\"" + p.vault + "\"," +
         (vault ? "\"wrapped_vault\":\"" + text("wrapped_vault") + "\"," : std::string()) + "\"sealed_inbox\":\"" +
         text("sealed_inbox") + "\",\"plan\":\"Test plan\",\"requests_per_hour\":1000}";
}

TEST(AccountEndpoint, ProvisionedKeysOpenTheirOwnRecords) {
  const struct {
    std::vector<std::string> args;
    bool vault;
  } cases[] = {{{}, true}, {{"--key", "2"}, true}, {{"--account", "2", "--no-vault"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Provisioned p = provision(c.args);
    const auto key = core::parse_api_key(p.api_key);
    const auto account_id = core::parse_id(p.account);
    ASSERT_TRUE(key && account_id);
    EXPECT_EQ(p.bearer, "Bearer " + p.key_id + "." + p.json["proof"].get<std::string>());
    EXPECT_EQ(p.key_id, core::show_id(key->id));
    EXPECT_EQ(p.json.contains("wrapped_vault"), c.vault);
    if (c.vault) {
      const auto wrapped = core::decode_strict(p.json["wrapped_vault"].get<std::string>());
      ASSERT_TRUE(wrapped);
      const auto vault_key = core::unwrap_vault_key_with_api_key(*key, *account_id, *wrapped);
      ASSERT_TRUE(vault_key);
      EXPECT_EQ(core::base64url(vault_key->bytes()), p.vault_key);
    }
    const auto sealed = core::decode_strict(p.json["sealed_inbox"].get<std::string>());
    ASSERT_TRUE(sealed);
    const auto inbox = core::unwrap_inbox_key(*key, *account_id, *sealed);
    ASSERT_TRUE(inbox);
    EXPECT_EQ(core::base64url(*inbox), p.inbox_public);
  }
  // Keys of one account share the vault key and the inbox; another account has its own.
  EXPECT_EQ(provision().vault_key, provision({"--key", "2"}).vault_key);
  EXPECT_NE(provision().inbox_public, provision({"--account", "2"}).inbox_public);
  EXPECT_NE(provision().json["sealed_inbox"], provision({"--key", "2"}).json["sealed_inbox"]);
}

TEST(AccountEndpoint, AnswersEachLoadedKeyItsRecordAndRefusesOtherBearers) {
  const Provisioned first = provision();
  const Provisioned second = provision({"--key", "2"});
  const Provisioned other = provision({"--account", "2", "--no-vault"});
  const Provisioned expired = provision({"--key", "3", "--expires-at", "1"});
  const Provisioned unknown = provision({"--key", "4"});
  TestService service({.tls = Tls::yes, .accounts = {first.file, second.file, other.file, expired.file}});
  ASSERT_TRUE(service.started()) << service.log();

  const std::string refused = "{\"error\":\"bad-api-key\"}";
  const std::string full = "[\"send\",\"receive\",\"files\"]";
  const struct {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"first key", {"authorization: " + first.bearer}, 200, account_reply(first, full, true)},
      {"second key", {"authorization: " + second.bearer}, 200, account_reply(second, full, true)},
      {"key without vault", {"authorization: " + other.bearer}, 200,
       account_reply(other, "[\"send\",\"receive\"]", false)},
      {"no authorization", {}, 401, refused},
      {"wrong proof", {"authorization: Bearer " + first.key_id + "." + std::string(43, 'A')}, 401, refused},
      {"another key's proof", {"authorization: Bearer " + first.key_id + "." + second.json["proof"].get<std::string>()},
       401, refused},
      {"key not provisioned here", {"authorization: " + unknown.bearer}, 401, refused},
      {"expired key", {"authorization: " + expired.bearer}, 401, refused},
      {"scheme in lower case", {"authorization: b" + first.bearer.substr(1)}, 401, refused},
      {"text after the proof", {"authorization: " + first.bearer + "A"}, 401, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = post({.url = service.base() + "/api/v1/account", .headers = c.headers,
                             .ca = service.ca_file().string()});
    ASSERT_EQ(e.code, CURLE_OK) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
  }
}

} // namespace
} // namespace velmorix::test
