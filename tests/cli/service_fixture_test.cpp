// The test service and its fixture, driven with plain libcurl: scripting, recording, faults, TLS and
// the account endpoint. The client's own tests build on what these show to work.
#include "tests/cli/service_fixture.hpp"

#include "core/sealed_account.hpp"
#include "core/text.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmorix::test {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
// Each handle has its own connection cache, so a test that wants one kept connection must hold on
// to one handle. The deleter closes whatever connections the handle still has.
Easy easy() { return Easy(curl_easy_init(), curl_easy_cleanup); }

// `code` and `status` are independent: a body cut after the head gives an error code together with
// status 206, and a connection dropped before the head leaves the status at 0. Tests therefore
// check both.
struct Exchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
  double seconds = 0;
  long connects = 0; // connections curl made for this request (0: a kept one was used)
};

// Tests fill this with designated initialisers, which C++ requires in declaration order, so moving
// a member breaks the calls that name it. The defaults make a POST of an empty JSON object with a
// limit of ten seconds.
struct Post {
  std::string url;
  std::string body = "{}";
  std::vector<std::string> headers{};
  long timeout_ms = 10000;
  // Zero selects curl's own connect limit of 300 seconds, so in practice `timeout_ms`, which
  // covers the whole request, ends a connect that hangs.
  long connect_timeout_ms = 0;
  std::string ca{};            // trust only this CA
  const char* method = "POST"; // GET sends no body
};

// Serves as both the write and the header callback. curl aborts the transfer when the returned
// count differs from what it passed in, so the full count goes back. Appending by length keeps
// zero bytes, and header lines arrive with their line ends, so the head comes out exactly as
// received.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Sends one request on a handle that may have been used before. Options stay on a handle between
// requests, so everything a Post can change is set again here, defaults included. Afterwards the
// handle still points at this call's list, body and buffers, so it must not be performed again
// except through this function.
Exchange post(CURL* curl, const Post& p) {
  Exchange e;
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  // A header name with nothing after the colon takes curl's own header of that name out of the
  // request.
  list = curl_slist_append(list, "Accept:"); // keep the recorded headers to the ones a test names
  for (const auto& header : p.headers) {
    list = curl_slist_append(list, header.c_str());
  }
  // curl does not copy the list, so it has to live until the transfer has finished. Ownership is
  // taken after the last append because each append returns the head of the list anew.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, p.url.c_str());
  // Makes curl ignore any proxy named in the environment; otherwise these loopback requests could
  // be sent to that proxy instead of the service.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (std::string_view(p.method) == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // curl keeps this pointer without copying the bytes, so `p` must outlive the transfer. The
    // length is given because curl would otherwise stop at the first zero byte, and storage bodies
    // can hold such bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(p.body.size()));
  }
  // A PUT is sent as a POST with another method word, so it carries its body and content-length in
  // the same way. The null pointer takes the word away again when a handle is reused for GET or
  // POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string_view(p.method) == "PUT" ? "PUT" : nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, p.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, p.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CAINFO, p.ca.empty() ? nullptr : p.ca.c_str());
  // Clears the folder of CAs that curl may have built in, which would otherwise be trusted beside
  // `p.ca` and weaken what a TLS test shows.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &e.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &e.head);
  // The result is handed back rather than checked, because many tests expect a failure. The values
  // read below can be asked for after a failed transfer too.
  e.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &e.status);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &e.seconds);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &e.connects);
  return e;
}

// The temporary handle lives until the end of the full expression, so it covers the whole
// transfer. Its connection closes afterwards, which is why requests sent this way do not share a
// connection number.
Exchange post(const Post& p) { return post(easy().get(), p); }

// Follows one queue from its first answer to the service's own behaviour, then compares the record
// with what was sent.
TEST(TestService, AnswersScriptsInOrderThenItselfAndRecordsEveryRequest) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  // Two entries serve three requests: the first is used twice because of `times`, the second once.
  // The fourth request finds the queue empty and gets the service's 404.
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
  // One handle for all four requests lets curl keep the connection open, which the equal
  // connection numbers below depend on.
  const Easy kept = easy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Exchange e = post(kept.get(), {.url = service.base() + "/api/v1/x", .body = c.body, .headers = headers});
    ASSERT_EQ(e.code, CURLE_OK) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.answer);
    // Compares presence with expectation in both directions: the scripted header must be on the
    // two 201 answers and must be missing from the 429 and the 404.
    EXPECT_EQ(e.head.find("request-id: r-1\r\n") != std::string::npos, c.status == 201) << e.head;
  }
  // Goes out on a fresh handle and with a query, so the fifth record must show another connection
  // and a `target` that differs from `path`.
  const Exchange fresh = post({.url = service.base() + "/elsewhere?q=1", .body = ""});
  EXPECT_EQ(fresh.status, 404);

  const auto seen = service.requests();
  // Four requests on the kept handle and one fresh one. The fixture's own control traffic, such as
  // the script call above, must not show up in the record.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].seq, static_cast<int>(i + 1));
    EXPECT_EQ(seen[i].connection, seen[0].connection); // one kept connection
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/api/v1/x");
    EXPECT_EQ(seen[i].body, cases[i].body);
    EXPECT_EQ(seen[i].answer, cases[i].status);
    // The whole list is compared, so a header that curl adds by itself would fail here. The three
    // headers the test names sit between curl's host and content-length.
    EXPECT_EQ(seen[i].header_names(),
              (std::vector<std::string>{"host", "content-type", "user-agent", "authorization", "content-length"}));
    // The header was sent in lower case, so finding it under this spelling shows that the lookup
    // ignores case.
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer abc.def");
    EXPECT_FALSE(seen[i].tls);
    EXPECT_GE(seen[i].time, i ? seen[i - 1].time : 0.0);
  }
  EXPECT_NE(seen[4].connection, seen[0].connection);
  EXPECT_EQ(seen[4].target, "/elsewhere?q=1");
  EXPECT_EQ(seen[4].path, "/elsewhere");
  EXPECT_EQ(seen[4].body, "");

  // This answer is left unused on purpose: had the reset kept the queue, the request below would
  // get 500 instead of 404.
  service.script("/api/v1/x", {{.status = 500}});
  service.reset();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(post({.url = service.base() + "/api/v1/x"}).status, 404); // the script went with the reset
}

// Each row scripts one faulty answer, sends one request and checks three things: how curl ends,
// which body bytes arrived, and how long it took at the least.
TEST(TestService, ScriptsEveryKindOfBadAnswer) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  const std::string digits = "0123456789";
  const struct {
    const char* name;
    Scripted answer;
    long timeout_ms;
    // GOT_NOTHING means the connection closed before any byte of an answer. PARTIAL_FILE means the
    // body ended early, either short of its content-length or, when chunked, without the closing
    // chunk.
    CURLcode code;
    std::string body;
    // The trickle row shows how this is worked out: ten bytes in pieces of 3 go out as 3, 3, 3 and
    // 1, which leaves three pauses of 0.1 seconds, so 0.3 in all. The rows that never finish use
    // their own timeout.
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
    // One answer for one request leaves the queue empty for the next row. Dropped and hanging
    // answers are used up like any other, or they would spoil the row after them.
    service.script("/fault", {c.answer});
    // A new handle per row matters for the drop: curl may resend a request by itself when a reused
    // connection dies, and that would add a record.
    const Exchange e = post({.url = service.base() + "/fault", .timeout_ms = c.timeout_ms});
    EXPECT_EQ(e.code, c.code) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.body, c.body);
    // The five percent leaves room for timer rounding: a row of 0.3 seconds passes from 0.285 on.
    EXPECT_GE(e.seconds, c.at_least_seconds * 0.95);
  }
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].answer, std::nullopt); // dropped
  EXPECT_EQ(seen[1].answer, std::nullopt); // never answered
  // The delayed row sets no status, so this also shows that a scripted status of 0 goes out as
  // 200.
  EXPECT_EQ(seen[2].answer, 200);
}

TEST(TestService, HeadersReplaceOrRemoveTheDefaults) {
  TestService service;
  ASSERT_TRUE(service.started()) << service.log();
  using nlohmann::json;
  // Written as raw JSON because `Headers` holds strings and cannot carry the null that removes a
  // default header. Both answers enter the queue in one call and serve the two requests below in
  // order.
  service.script_json(
      "/h", json::array({json{{"headers", json::array({json::array({"content-type", "text/html"}),
                                                       json::array({"x-b", "2"}), json::array({"x-a", "1"})})}},
                         json{{"headers", json::array({json::array({"content-type", nullptr})})}}}));
  const Exchange replaced = post({.url = service.base() + "/h"});
  // The full head is compared, so both the order of the scripted headers and the absence of
  // others, such as a date, are part of what the test fixes.
  EXPECT_EQ(replaced.head,
            "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ncontent-type: text/html\r\nx-b: 2\r\nx-a: 1\r\n\r\n");
  const Exchange removed = post({.url = service.base() + "/h"});
  EXPECT_EQ(removed.head, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
}

// Tells the two kinds of silence apart with two limits. Where connecting works, the total limit of
// 400 ms ends the request; where it does not, the connect limit of 300 ms ends it sooner. curl
// reports the same timeout code for both.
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
    // curl counts connections that were really made, so a connect still waiting at its limit
    // counts as 0.
    EXPECT_EQ(e.connects, c.connects ? 1 : 0);
    // The bounds sit 20 ms under the two limits to allow for timer rounding. The connecting rows
    // need 0.38 seconds, which a request ended by the connect limit would normally not reach.
    EXPECT_GE(e.seconds, c.connects ? 0.38 : 0.28);
  }
}

TEST(TestService, ServesTlsOnlyToClientsOfItsCa) {
  TestService service({.tls = Tls::yes});
  ASSERT_TRUE(service.started()) << service.log();
  // Searching backwards from position 0 can match nowhere but at the start, so this is a test for
  // the prefix.
  ASSERT_EQ(service.base().rfind("https://127.0.0.1:", 0), 0u);
  // Two uses for three rows: the row with the other CA fails in the handshake and never takes an
  // answer from the queue.
  service.script("/api/v1/x", {{.status = 202, .body = "{}", .times = 2}});
  const std::string port = std::to_string(service.port());
  // The first two rows differ in host alone. curl checks the host against the certificate by
  // default, so they show that the certificate is good for the loopback address and for the name
  // localhost.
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
    // Without a completed handshake there is no HTTP answer, and curl reports the status as 0.
    EXPECT_EQ(e.status, c.code == CURLE_OK ? 202 : 0);
  }
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u); // the refused handshake carried no request
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].body, "{}");
}

// Builds the expected reply as text instead of dumping a JSON object, since nlohmann sorts members
// by name and the test compares their order too. `access` is a finished JSON array and goes in
// without quotes. Without a vault the `wrapped_vault` member is left out, not set to null.
std::string account_reply(const Provisioned& p, const std::string& access, bool vault) {
  // `p.json` is const here, and reading a missing member of a const object is undefined in
  // nlohmann. The name must therefore exist, which is why `wrapped_vault` is looked up only when
  // `vault` is true.
  const auto text = [&](const char* name) { return p.json[name].get<std::string>(); };
  return "{\"account\":\"" + p.account + "\",\"key\":{\"name\":\"" + p.json["key"]["name"].get<std::string>() +
         "\",\"access\":" + access + ",\"expires_at\":null},\"vault\":\"" + p.vault + "\"," +
         (vault ? "\"wrapped_vault\":\"" + text("wrapped_vault") + "\"," : std::string()) + "\"sealed_inbox\":\"" +
         text("sealed_inbox") + "\",\"plan\":\"Test plan\",\"requests_per_hour\":1000}";
}

// Checks the provisioning tool against the core library: the key text is parsed, what the tool
// sealed is opened with it, and the result must equal the plain values the tool printed.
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
    // Both values are dereferenced below, so an unreadable one has to end the test here.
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
    // What unwrapping gives is compared with the public key of the inbox.
    EXPECT_EQ(core::base64url(*inbox), p.inbox_public);
  }
  // Keys of one account share the vault key and the inbox; another account has its own.
  EXPECT_EQ(provision().vault_key, provision({"--key", "2"}).vault_key);
  // The same arguments give the same key, so these repeated calls can be compared without keeping
  // earlier results.
  EXPECT_NE(provision().inbox_public, provision({"--account", "2"}).inbox_public);
  // The two keys share one inbox, yet each holds it sealed in its own form, so the sealed texts
  // differ.
  EXPECT_NE(provision().json["sealed_inbox"], provision({"--key", "2"}).json["sealed_inbox"]);
}

TEST(AccountEndpoint, AnswersEachLoadedKeyItsRecordAndRefusesOtherBearers) {
  const Provisioned first = provision();
  const Provisioned second = provision({"--key", "2"});
  const Provisioned other = provision({"--account", "2", "--no-vault"});
  // This key's file is loaded into the service, unlike that of `unknown`, so its refusal below
  // comes from the expiry and not from the key being missing.
  const Provisioned expired = provision({"--key", "3", "--expires-at", "1"});
  const Provisioned unknown = provision({"--key", "4"});
  TestService service({.tls = Tls::yes, .accounts = {first.file, second.file, other.file, expired.file}});
  ASSERT_TRUE(service.started()) << service.log();

  // Every refused row expects this same text with status 401, so the answer does not tell a client
  // whether the key was unknown, expired or badly written.
  const std::string refused = "{\"error\":\"bad-api-key\"}";
  const std::string full = "[\"send\",\"receive\",\"files\"]";
  // The refused rows stay close to a good header. For example, 43 letters of base64url are the
  // length of a 32-byte value, so the wrong proof has the right shape and fails by value alone.
  // The lower-case row changes one letter of the scheme and keeps a valid key.
  const struct {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"first key", {"authorization: " + first.bearer}, 200, account_reply(first, full, true)},
      {"second key", {"authorization: " + second.bearer}, 200, account_reply(second, full, true)},
      {"key without vault",
       {"authorization: " + other.bearer},
       200,
       account_reply(other, "[\"send\",\"receive\"]", false)},
      {"no authorization", {}, 401, refused},
      {"wrong proof", {"authorization: Bearer " + first.key_id + "." + std::string(43, 'A')}, 401, refused},
      {"another key's proof",
       {"authorization: Bearer " + first.key_id + "." + second.json["proof"].get<std::string>()},
       401,
       refused},
      {"key not provisioned here", {"authorization: " + unknown.bearer}, 401, refused},
      {"expired key", {"authorization: " + expired.bearer}, 401, refused},
      {"scheme in lower case", {"authorization: b" + first.bearer.substr(1)}, 401, refused},
      {"text after the proof", {"authorization: " + first.bearer + "A"}, 401, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e =
        post({.url = service.base() + "/api/v1/account", .headers = c.headers, .ca = service.ca_file().string()});
    ASSERT_EQ(e.code, CURLE_OK) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The transfer endpoints and storage, driven the way send and get drive them.

using nlohmann::json;

std::string b64(const std::string& bytes) {
  return core::base64url({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Bytes that differ from their neighbours, so a moved or flipped byte shows.
std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  // The same length and seed give the same bytes, so a test can build its expected data again
  // instead of storing it.
  std::string out(n, '\0');
  for (auto& c : out) {
    // Unsigned arithmetic wraps at 32 bits, as this generator needs. The byte is taken from the
    // top because the low bits of such a sequence repeat after very few steps. Seed 1 gives
    // 1015568748, or 0x3c88596c, so the first byte is 0x3c.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// That is 1048576 + 16: one MiB of content and 16 bytes that sealing adds. Eight of these make the
// part size of 8388736 that the service answers.
constexpr std::uint64_t k_block = 1048592; // a sealed block

// Well-formed values for one transfer: 16 bytes of id and 32 each of auth and owner. Auth and
// owner differ, so a test can pass one in place of the other as a wrong but valid value. The id is
// the same in every Link, so two of them cannot be created in one service.
struct Link {
  std::string id = b64(std::string(16, '\x01'));
  std::string auth = b64(std::string(32, 'a'));
  std::string owner = b64(std::string(32, 'o'));
  std::string manifest = b64(pattern_bytes(28 + 256, 7));
  std::string stream = pattern_bytes(16, 1); // the sealed stream: one empty block
};

// `bearer` is the complete header value, as in `Provisioned::bearer`. Leave it empty for the paths
// under /api/transfers, where the receiver proves itself with the link's auth and no account key
// is sent.
Exchange call(const TestService& service, const std::string& path, const json& body, const std::string& bearer = "") {
  std::vector<std::string> headers = {"content-type: application/json"};
  if (!bearer.empty()) {
    headers.push_back("authorization: " + bearer);
  }
  return post({.url = service.base() + path, .body = body.dump(), .headers = headers});
}

// Sends no authorization: the upload address alone is enough for storage.
Exchange put(const std::string& url, const std::string& bytes) {
  return post({.url = url, .body = bytes, .method = "PUT"});
}

// Both ends are inclusive, as in the HTTP range header: 0 and 9 ask for ten bytes. The piece
// endpoint counts differently, its `to` being one past the last byte.
Exchange get_range(const std::string& url, std::uint64_t first, std::uint64_t last, long timeout_ms = 10000) {
  return post({.url = url,
               .headers = {"range: bytes=" + std::to_string(first) + "-" + std::to_string(last)},
               .timeout_ms = timeout_ms,
               .method = "GET"});
}

// Text that is not JSON gives a discarded value instead of an exception from the parser.
// `contains` is then false, while reading a member by name throws.
json body_json(const Exchange& e) { return json::parse(e.body, nullptr, false); }

// Creates, uploads and completes a transfer of one part, with `extra` create members.
void make_transfer(const TestService& service, const Provisioned& key, const Link& link,
                   const json& extra = json::object()) {
  // The ASSERT macros used here need a void function, and a failed one returns from this helper
  // alone; the calling test carries on.
  json create = {{"auth", link.auth},
                 {"expires_in", 3600},
                 {"id", link.id},
                 {"owner", link.owner},
                 {"sealed_size", link.stream.size()}};
  // Members of `extra` are added and also replace those of the same name, so a caller can change a
  // default such as the lifetime.
  create.update(extra);
  ASSERT_EQ(call(service, "/api/v1/transfers", create, key.bearer).status, 200);
  // Part 1 is the only part requested and uploaded, so `link.stream` must fit in one part of
  // 8388736 bytes.
  const Exchange parts =
      call(service, "/api/v1/transfers/" + link.id + "/parts", {{"owner", link.owner}, {"parts", {1}}}, key.bearer);
  ASSERT_EQ(parts.status, 200) << parts.body;
  ASSERT_EQ(put(body_json(parts)["urls"][0]["url"].get<std::string>(), link.stream).status, 200);
  ASSERT_EQ(call(service, "/api/v1/transfers/" + link.id + "/complete",
                 {{"manifest", link.manifest}, {"owner", link.owner}}, key.bearer)
                .status,
            200);
}

TEST(TransferEndpoints, CreateUploadCompleteOpenUnlockAndGetARange) {
  const Provisioned key = provision();
  TestService service({.accounts = {key.file}});
  ASSERT_TRUE(service.started()) << service.log();
  Link link;
  // The content is 8388609 bytes, which takes nine blocks, and nine times 16 adds 144: 8388753 in
  // all. The first part takes eight full blocks, 8388736 bytes, leaving 17 for the second: one
  // byte of content and its 16.
  link.stream = pattern_bytes(8 * 1048576 + 1 + 16 * 9, 3); // 8 MiB and one byte: two parts, the second 17 bytes
  const json create = {{"auth", link.auth},
                       {"expires_in", 3600},
                       {"id", link.id},
                       {"owner", link.owner},
                       {"sealed_size", link.stream.size()}};
  // Read before the create call, so the service's own clock reading falls at the same second or
  // later; the margin of 5 below absorbs a slow run.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Exchange made = call(service, "/api/v1/transfers", create, key.bearer);
  ASSERT_EQ(made.status, 200) << made.body;
  const json made_json = body_json(made);
  // The expiry is copied from the reply so that the rest of the text can be compared exactly; its
  // value is checked on its own in the next step.
  EXPECT_EQ(made.body, "{\"part_size\":8388736,\"part_count\":2,\"expires_at\":" +
                           std::to_string(made_json["expires_at"].get<std::int64_t>()) + "}");
  EXPECT_NEAR(made_json["expires_at"].get<double>(), static_cast<double>(now + 3600), 5);
  const Exchange again = call(service, "/api/v1/transfers", create, key.bearer);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"exists\"}");

  const Exchange parts =
      call(service, "/api/v1/transfers/" + link.id + "/parts", {{"owner", link.owner}, {"parts", {1, 2}}}, key.bearer);
  ASSERT_EQ(parts.status, 200);
  const std::string storage = service.base() + "/_storage/" + link.id;
  EXPECT_EQ(parts.body, "{\"urls\":[{\"part\":1,\"url\":\"" + storage +
                            "/1\",\"size\":8388736},{\"part\":2,\"url\":\"" + storage + "/2\",\"size\":17}]}");

  // One fault is queued, so it hits the first PUT of part 2 and the second PUT gets storage's
  // normal answer.
  service.put_faults(2, {{.answer = {.status = 503}}});
  const std::string first = link.stream.substr(0, 8388736);
  const std::string second = link.stream.substr(8388736);
  EXPECT_EQ(put(storage + "/2", second).status, 503);      // the fault
  EXPECT_EQ(put(storage + "/1", first + "x").status, 400); // not the part's length
  EXPECT_EQ(put(storage + "/2", second).status, 200);
  // Neither the faulted PUT nor the one of the wrong length may leave anything stored. Part 2
  // being there before part 1 shows that the order of uploads is free.
  EXPECT_EQ(service.transfer(link.id)->parts, std::vector<std::uint64_t>{2});
  const json complete = {{"manifest", link.manifest}, {"owner", link.owner}};
  const std::string complete_path = "/api/v1/transfers/" + link.id + "/complete";
  // A complete that comes too early is refused without ending the upload: part 1 can still be sent
  // and the same call then succeeds.
  EXPECT_EQ(call(service, complete_path, complete, key.bearer).body, "{\"error\":\"parts-missing\"}");
  EXPECT_EQ(put(storage + "/1", first).status, 200);
  for (int i = 0; i < 2; ++i) { // the same complete again answers success
    const Exchange completed = call(service, complete_path, complete, key.bearer);
    EXPECT_EQ(completed.status, 200);
    EXPECT_EQ(completed.body, "{}");
  }

  const auto stored = service.transfer(link.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "transfers");
  EXPECT_EQ(stored->account, key.account);
  EXPECT_EQ(stored->options, create);
  EXPECT_TRUE(stored->completed);
  EXPECT_EQ(stored->manifest, link.manifest);
  EXPECT_EQ(stored->parts, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(service.stored_streams(link.id), std::vector<std::string>{link.stream});

  // Opening and unlocking go without an account key, as a receiver with nothing but the link would
  // do it.
  const Exchange opened = call(service, "/api/transfers/" + link.id + "/open", {{"auth", link.auth}});
  EXPECT_EQ(opened.body, "{\"password_required\":false,\"manifest\":\"" + link.manifest +
                             "\",\"sealed_size\":" + std::to_string(link.stream.size()) +
                             ",\"expires_at\":" + std::to_string(made_json["expires_at"].get<std::int64_t>()) + "}");
  const Exchange unlocked = call(service, "/api/transfers/" + link.id + "/unlock", {{"auth", link.auth}});
  EXPECT_EQ(unlocked.body, "{\"url\":\"" + storage + "\"}");
  const Exchange range = get_range(storage, 8388736, link.stream.size() - 1);
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, second);
  EXPECT_NE(range.head.find("content-range: bytes 8388736-8388752/8388753\r\n"), std::string::npos) << range.head;
  // The last byte has the index size - 1, so this range ends one byte too far. The service refuses
  // it whole rather than shortening it.
  EXPECT_EQ(get_range(storage, 0, link.stream.size()).status, 416); // past the end
  // One unlock and two range requests, one of them refused, count as a single download.
  EXPECT_EQ(service.transfer(link.id)->downloads, 1u);

  const auto seen = service.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("range"), "bytes=0-8388753");
  // The first PUT on record is the one answered with 503, so the body's length is recorded even
  // when a fault kept the body from being stored.
  const auto stored_put = std::find_if(seen.begin(), seen.end(), [](const Recorded& r) { return r.method == "PUT"; });
  ASSERT_NE(stored_put, seen.end());
  EXPECT_EQ(stored_put->body_size, 17u);
  EXPECT_EQ(stored_put->body, ""); // storage bodies are kept in the transfer only
}

TEST(TransferEndpoints, RefuseWhatTheClientMustNotSend) {
  const Provisioned key = provision();
  TestService service({.accounts = {key.file}});
  ASSERT_TRUE(service.started()) << service.log();
  const Link link;
  make_transfer(service, key, link);
  // A valid create body with an id not yet used. Each row built from it breaks one thing, so the
  // refusal can be traced to that change and not to a clash with the existing transfer.
  const json good = {{"auth", link.auth},
                     {"expires_in", 3600},
                     {"id", b64(std::string(16, '\x02'))},
                     {"owner", link.owner},
                     {"sealed_size", 16}};
  // Works on a copy, so rows do not affect one another. It replaces a member or adds one that
  // `good` does not have.
  const auto with = [&](const char* name, const json& value) {
    json body = good;
    body[name] = value;
    return body;
  };
  json without_owner = good;
  without_owner.erase("owner");
  const std::string parts = "/api/v1/transfers/" + link.id + "/parts";
  const std::string piece = "/api/transfers/" + link.id + "/piece";
  // The size over the limit is itself a possible stream: 5 GiB and one byte of content take 5121
  // blocks, each adding 16 bytes. It therefore gets past the check that refuses 15 and reaches the
  // one for size.
  const struct {
    const char* name;
    std::string path;
    json body;
    // The two piece rows send the same body and differ here alone: with the account's key the
    // request is malformed, without it the unknown pass is answered as not found.
    std::string bearer;
    long status;
    // A wrong owner and a wrong auth get the same not-found text, so the answer does not reveal
    // that the transfer exists.
    std::string answer;
  } cases[] = {
      {"no key", "/api/v1/transfers", good, "", 401, "{\"error\":\"bad-api-key\"}"},
      {"a member missing", "/api/v1/transfers", without_owner, key.bearer, 400, "{\"error\":\"bad-request\"}"},
      {"an unknown member", "/api/v1/transfers", with("name", "x"), key.bearer, 400, "{\"error\":\"bad-request\"}"},
      {"null for an optional member", "/api/v1/transfers", with("download_limit", nullptr), key.bearer, 400,
       "{\"error\":\"bad-request\"}"},
      {"a short auth", "/api/v1/transfers", with("auth", "AAAA"), key.bearer, 400, "{\"error\":\"bad-request\"}"},
      {"no stream has that size", "/api/v1/transfers", with("sealed_size", 15), key.bearer, 400,
       "{\"error\":\"bad-request\"}"},
      {"too short a lifetime", "/api/v1/transfers", with("expires_in", 299), key.bearer, 400,
       "{\"error\":\"bad-lifetime\"}"},
      {"idle with another lifetime", "/api/v1/transfers", with("idle", true), key.bearer, 400,
       "{\"error\":\"bad-lifetime\"}"},
      {"a lifetime on a kept link", "/api/v1/kept", good, key.bearer, 400, "{\"error\":\"bad-request\"}"},
      {"over 5 GiB", "/api/v1/transfers", with("sealed_size", 5368709121ull + 16 * 5121), key.bearer, 400,
       "{\"error\":\"too-large\"}"},
      {"parts: another owner",
       parts,
       {{"owner", link.auth}, {"parts", {1}}},
       key.bearer,
       404,
       "{\"error\":\"not-found\"}"},
      {"parts: no such part",
       parts,
       {{"owner", link.owner}, {"parts", {2}}},
       key.bearer,
       400,
       "{\"error\":\"bad-request\"}"},
      {"parts: complete already",
       parts,
       {{"owner", link.owner}, {"parts", {1}}},
       key.bearer,
       410,
       "{\"error\":\"upload-expired\"}"},
      {"complete: another file list",
       "/api/v1/transfers/" + link.id + "/complete",
       {{"manifest", b64(pattern_bytes(28 + 256, 8))}, {"owner", link.owner}},
       key.bearer,
       409,
       "{\"error\":\"exists\"}"},
      {"complete: no file list size",
       "/api/v1/transfers/" + link.id + "/complete",
       {{"manifest", b64(pattern_bytes(28 + 255, 8))}, {"owner", link.owner}},
       key.bearer,
       400,
       "{\"error\":\"bad-request\"}"},
      {"open: another auth",
       "/api/transfers/" + link.id + "/open",
       {{"auth", link.owner}},
       "",
       404,
       "{\"error\":\"not-found\"}"},
      {"piece with the account's key",
       piece,
       {{"auth", link.auth}, {"from", 0}, {"pass", "p"}, {"to", 16}},
       key.bearer,
       400,
       "{\"error\":\"bad-request\"}"},
      {"piece without a pass",
       piece,
       {{"auth", link.auth}, {"from", 0}, {"pass", "p"}, {"to", 16}},
       "",
       404,
       "{\"error\":\"not-found\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = call(service, c.path, c.body, c.bearer);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.answer);
  }
  // The one transfer is the one that `make_transfer` set up before the rows ran.
  EXPECT_EQ(service.transfers().size(), 1u); // nothing refused was made
}

TEST(TransferEndpoints, PasswordsAreCheckedUntilTheLinkLocks) {
  const Provisioned key = provision();
  TestService service({.accounts = {key.file}});
  ASSERT_TRUE(service.started()) << service.log();
  const Link link;
  const std::string proof = b64(std::string(32, 'p'));
  make_transfer(service, key, link, {{"password_proof", proof}});
  // Lowers the limit so that the second wrong proof locks the link and the test stays short.
  service.set_transfer(link.id, {{"password_tries", 2}});
  const json right = {{"auth", link.auth}, {"password_proof", proof}};
  const json wrong = {{"auth", link.auth}, {"password_proof", b64(std::string(32, 'q'))}};
  // Stops before the expiry, whose value the test does not know in advance.
  const std::string opened = "{\"password_required\":false,\"manifest\":\"" + link.manifest + "\",\"sealed_size\":16,";
  // The steps depend on their order, because the service keeps its count from one to the next.
  // Wrong proofs count together across open and unlock, and a right proof between them does not
  // clear the count: the second wrong one locks the link.
  const struct {
    const char* name;
    const char* endpoint;
    json body;
    long status;
    std::string answer; // a prefix for open's whole reply
  } steps[] = {
      {"no proof", "open", {{"auth", link.auth}}, 200, "{\"password_required\":true}"},
      {"the right proof", "open", right, 200, opened},
      {"unlock without a proof", "unlock", {{"auth", link.auth}}, 403, "{\"error\":\"wrong-password\"}"},
      {"a wrong proof", "open", wrong, 403, "{\"error\":\"wrong-password\"}"},
      {"unlock with the right proof", "unlock", right, 200, "{\"url\":"},
      {"a second wrong proof", "unlock", wrong, 403, "{\"error\":\"wrong-password\"}"},
      {"locked, even for the right proof", "open", right, 403, "{\"error\":\"locked\"}"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Exchange e = call(service, "/api/transfers/" + link.id + "/" + step.endpoint, step.body);
    EXPECT_EQ(e.status, step.status);
    EXPECT_EQ(e.body.substr(0, step.answer.size()), step.answer) << e.body;
  }
  // Three steps were answered with wrong-password, but the unlock without a proof does not count
  // as a try.
  EXPECT_EQ(service.transfer(link.id)->wrong_passwords, 2);
}

TEST(TransferEndpoints, SlowedPiecesComeOneAtATimeAndFastGivesFullSpeed) {
  const Provisioned key = provision();
  TestService service({.accounts = {key.file}});
  ASSERT_TRUE(service.started()) << service.log();
  Link link;
  link.stream = pattern_bytes(2 * k_block + 17, 5); // three blocks
  make_transfer(service, key, link);
  // The piece size is deliberately no multiple of a block. Two whole blocks fit in it, and the
  // service reports the number unchanged.
  service.slow_down(link.id, {.piece_bytes = 2 * k_block + 5, .every = 0.4});
  const std::string path = "/api/transfers/" + link.id;
  const json unlocked = body_json(call(service, path + "/unlock", {{"auth", link.auth}}));
  ASSERT_TRUE(unlocked.contains("slow")) << unlocked;
  EXPECT_EQ(unlocked["slow"]["piece_bytes"], 2 * k_block + 5);
  const std::string pass = unlocked["slow"]["pass"].get<std::string>();
  // `from` is the first byte and `to` is one past the last, so consecutive pieces share a
  // boundary. The pass from the unlock goes with every request.
  const auto piece = [&](std::uint64_t from, std::uint64_t to) {
    return call(service, path + "/piece", {{"auth", link.auth}, {"from", from}, {"pass", pass}, {"to", to}});
  };

  EXPECT_EQ(piece(0, 3 * k_block).body, "{\"error\":\"bad-request\"}"); // more blocks than a piece holds
  // Succeeds right after the refused request above, so a refusal does not start the waiting time;
  // a granted piece does.
  const Exchange first = piece(0, 2 * k_block);
  ASSERT_EQ(first.status, 200) << first.body;
  const Exchange early = piece(2 * k_block, link.stream.size());
  EXPECT_EQ(early.status, 429);
  // The pause is 0.4 seconds, but the answer gives whole seconds and so says 1.
  EXPECT_EQ(early.body, "{\"error\":\"too-soon\",\"retry_after\":1}");
  const std::string first_url = body_json(first)["url"].get<std::string>();
  EXPECT_EQ(first_url, service.base() + "/_storage/" + link.id + "?piece=1");
  EXPECT_EQ(get_range(first_url, k_block, 2 * k_block - 1).status, 416); // not the piece's range
  // The right range is refused here because the mismatched request just before it has already used
  // the address up.
  EXPECT_EQ(get_range(first_url, 0, 2 * k_block - 1).status, 403);       // one use only
  // 450 ms is just over the 0.4 seconds that must pass between pieces.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  const Exchange second = piece(2 * k_block, link.stream.size());
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_url = body_json(second)["url"].get<std::string>();
  // The fault is found by the first byte of the requested range and is used up by one GET, so the
  // repeated GET reaches storage itself.
  service.get_faults(2 * k_block, {{.answer = {.drop = true}}}, link.id);
  EXPECT_EQ(get_range(second_url, 2 * k_block, link.stream.size() - 1).code, CURLE_GOT_NOTHING);
  const Exchange last = get_range(second_url, 2 * k_block, link.stream.size() - 1); // a drop does not use it up
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.body, link.stream.substr(2 * k_block));

  const json fast_body = {{"auth", link.auth}, {"id", link.id}, {"pass", pass}};
  EXPECT_EQ(call(service, "/api/v1/transfers/fast", fast_body, key.bearer).body, "{\"error\":\"plan-needed\"}");
  // Replaces all the settings, not just `fast`: the piece size and the pause go back to their
  // defaults. The unlock that follows fetches a pass under the new settings.
  service.slow_down(link.id, {.fast = true});
  const std::string fast_pass =
      body_json(call(service, path + "/unlock", {{"auth", link.auth}}))["slow"]["pass"].get<std::string>();
  const Exchange fast =
      call(service, "/api/v1/transfers/fast", {{"auth", link.auth}, {"id", link.id}, {"pass", fast_pass}}, key.bearer);
  EXPECT_EQ(fast.body, "{\"url\":\"" + service.base() + "/_storage/" + link.id + "?fast=1\"}");
  EXPECT_EQ(get_range(body_json(fast)["url"].get<std::string>(), 0, k_block - 1).body, link.stream.substr(0, k_block));
}

TEST(TransferEndpoints, StorageFaultsPerRange) {
  const Provisioned key = provision();
  TestService service({.accounts = {key.file}});
  ASSERT_TRUE(service.started()) << service.log();
  Link link;
  // The second block is 100 bytes long and starts at byte `k_block`, so its range has a start of
  // its own to which the faults below are tied.
  link.stream = pattern_bytes(k_block + 100, 9);
  make_transfer(service, key, link);
  const std::string url = service.base() + "/_storage/" + link.id;
  const std::string range = link.stream.substr(k_block, 100);
  std::string flipped = range;
  // The offset counts from the start of the returned body, so byte 3 of the range changes and not
  // byte 3 of the stream.
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  const struct {
    const char* name;
    Fault fault;
    long timeout_ms;
    // A short body ends with CURLE_OK because the answer is complete in itself; a client notices
    // it by the length alone. A cut body breaks its announced length, which curl reports.
    CURLcode code;
    long status;
    std::string body;
  } cases[] = {
      {"flipped byte", {.flip = 3}, 5000, CURLE_OK, 206, flipped},
      {"short body", {.short_by = 1}, 5000, CURLE_OK, 206, range.substr(0, 99)},
      {"dropped", {.answer = {.drop = true}}, 5000, CURLE_GOT_NOTHING, 0, ""},
      {"cut", {.answer = {.cut_after = 10}}, 5000, CURLE_PARTIAL_FILE, 206, range.substr(0, 10)},
      {"stalled", {.answer = {.stall_after = 10}}, 400, CURLE_OPERATION_TIMEDOUT, 206, range.substr(0, 10)},
      {"refused", {.answer = {.status = 503}}, 5000, CURLE_OK, 503, ""},
      {"whole answer for a range", {.answer = {.status = 200}}, 5000, CURLE_OK, 200, range},
      {"fault used up", {}, 5000, CURLE_OK, 206, range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row carries no fault and must not queue an empty one. It shows that storage answers
    // normally once the earlier faults are used up.
    if (c.fault.flip || c.fault.short_by || c.fault.answer.to_json() != json::object()) {
      service.get_faults(k_block, {c.fault}, link.id);
    }
    const Exchange e = get_range(url, k_block, k_block + 99, c.timeout_ms);
    EXPECT_EQ(e.code, c.code) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
  }
  EXPECT_EQ(get_range(url, 0, 9).body, link.stream.substr(0, 10)); // other ranges are untouched
}

TEST(TransferEndpoints, KeptLinksNotesPlansSeedsAndDeletes) {
  const Provisioned key = provision();
  TestService service({.accounts = {key.file}});
  ASSERT_TRUE(service.started()) << service.log();
  EXPECT_EQ(call(service, "/api/v1/plan", json::object(), key.bearer).body, "{\"active\":false,\"keeping\":false}");
  service.set_plan(true, true);
  EXPECT_EQ(call(service, "/api/v1/plan", json::object(), key.bearer).body, "{\"active\":true,\"keeping\":true}");

  Link kept;
  // Kept links have no lifetime, so no `expires_in` is sent and the reply has no `expires_at`.
  const json create = {
      {"id", kept.id}, {"auth", kept.auth}, {"owner", kept.owner}, {"sealed_size", 16}, {"download_limit", 0}};
  EXPECT_EQ(call(service, "/api/v1/kept", create, key.bearer).body, "{\"part_size\":8388736,\"part_count\":1}");
  // A valid value that is not the owner's gets 404 and leaves the link in place, which the
  // successful delete after it confirms.
  EXPECT_EQ(call(service, "/api/v1/transfers/" + kept.id + "/delete", {{"owner", kept.auth}}, key.bearer).status, 404);
  EXPECT_EQ(call(service, "/api/v1/transfers/" + kept.id + "/delete", {{"owner", kept.owner}}, key.bearer).body, "{}");
  // A deleted transfer stays in the service's records with a flag, and its id stays taken.
  EXPECT_TRUE(service.transfer(kept.id)->deleted);
  EXPECT_EQ(call(service, "/api/v1/kept", create, key.bearer).status, 409); // an id is never made twice

  const std::string sealed = b64(pattern_bytes(316, 4));
  const json note = {{"id", b64(std::string(16, 'n'))}, {"sealed", sealed}};
  EXPECT_EQ(call(service, "/api/v1/notes", note, key.bearer).body, "{}");
  EXPECT_EQ(call(service, "/api/v1/notes", note, key.bearer).status, 409);
  const auto notes = service.notes();
  // The repeated post was refused with 409 and must not have stored a second note.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].sealed, sealed);
  EXPECT_EQ(notes[0].account, key.account);

  // A share of two files: one stream each.
  const Seeded share = {.id = b64(std::string(16, 's')),
                        .auth = b64(std::string(32, 's')),
                        .manifest = kept.manifest,
                        .streams = {pattern_bytes(20, 1), pattern_bytes(30, 2)}};
  // Puts the transfer straight into the service, complete and without create or upload calls, so
  // no account key is involved from here on.
  service.seed(share);
  const std::string path = "/api/transfers/" + share.id;
  EXPECT_EQ(call(service, path + "/open", {{"auth", share.auth}}).body,
            "{\"password_required\":false,\"manifest\":\"" + kept.manifest + "\",\"sealed_sizes\":[20,30]}");
  const std::string storage = service.base() + "/_storage/" + share.id;
  // With several streams the reply has `urls` in place of `url`, in the order of the streams, and
  // a query picks the stream. The range 0 to 29 below therefore covers all 30 bytes of the second
  // one.
  EXPECT_EQ(call(service, path + "/unlock", {{"auth", share.auth}}).body,
            "{\"urls\":[\"" + storage + "?stream=0\",\"" + storage + "?stream=1\"]}");
  EXPECT_EQ(get_range(storage + "?stream=1", 0, 29).body, share.streams[1]);
  EXPECT_EQ(service.stored_streams(share.id), share.streams);
}

} // namespace
} // namespace velmorix::test
