/*
 * Checks call, post_json and post_for_url against a loopback TestService that gives scripted
 * answers and records the requests it saw. A test usually scripts a path, builds a Connection with
 * connect_to, makes the call, and compares both the result and the recorded requests. Where the
 * waits between tries matter, a pause passed to call notes them, in most cases without sleeping.
 * The tests go from the bare call, with its headers, retries and stop, to the functions that also
 * read the answer as JSON.
 */
#include "cli/service/api.hpp"

#include "cli/base/runtime.hpp"
#include "tests/cli/recorded_waits.hpp"
#include "tests/cli/service_fixture.hpp"
#include "tests/cli/test_environment.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmorix::cli {
namespace {

using namespace std::chrono_literals;
using test::Scripted;
using test::TestService;

// The full header value with its scheme word: the connection's auth goes out as it stands, and the
// header test compares it with this same string.
const std::string k_bearer = "Bearer AAAAAAAAAAAAAAAAAAAAAA.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// Returns a connection even when no client could be made: GoogleTest's ASSERT needs a void
// function, so the failure is only recorded here and the client stays unset. Without a key, auth
// stays null, and no authorization header is sent.
Connection connect_to(const std::string& base, bool with_key, const Limits& limits = {}) {
  auto client = make_client(base, limits);
  EXPECT_TRUE(client) << (client ? "" : client.error());
  Connection connection;
  if (client) {
    connection.client = *client;
  }
  if (with_key) {
    connection.auth = std::make_shared<const core::Secret>(
        std::span(reinterpret_cast<const std::uint8_t*>(k_bearer.data()), k_bearer.size()));
  }
  return connection;
}

Body body_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A loopback port where nothing listens, so every connect is refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes the kernel choose a free one; getsockname then reads that choice
  // back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Call, SendsExactlyTheServiceHeadersAndTheSameBodyOnEveryTry) {
  TestService service;
  service.script("/api/v1/account", {Scripted{.status = 503, .body = ""}, Scripted{.body = "{\"a\":1}"}});
  const auto answer = call(connect_to(service.base(), true), "/api/v1/account", body_of("{\"x\":\"\\u0001\"}"));
  ASSERT_TRUE(answer) << text(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(std::string(answer->body->begin(), answer->body->end()), "{\"a\":1}");

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/account");
    // Compares the whole list in order, so an extra header fails too, such as the Accept that
    // libcurl adds by default.
    EXPECT_EQ(request.header_names(),
              (std::vector<std::string>{"host", "content-type", "user-agent", "authorization", "content-length"}));
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "velmorix-cli/0.1.1");
    EXPECT_EQ(request.header("authorization"), k_bearer);
    // The body holds the six characters of the escape, not a control byte, and must arrive without
    // being parsed and written anew.
    EXPECT_EQ(request.body, "{\"x\":\"\\u0001\"}");
  }
}

TEST(Call, WithoutAKeySendsNoAuthorization) {
  TestService service;
  service.script("/api/v1/transfers/x/open", {Scripted{.body = "{}"}});
  // Slashes at the end of the base are dropped: with three of them, the target still starts with
  // just one.
  ASSERT_TRUE(call(connect_to(service.base() + "///", false), "/api/v1/transfers/x/open", body_of("{}")));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/transfers/x/open");
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"host", "content-type", "user-agent", "content-length"}));
}

// One row: the answers the service gives in turn, and what the call makes of them.
struct Retry {
  // GoogleTest makes this part of the test's name, so it must be unique in the table and hold only
  // letters and digits.
  std::string name;
  std::vector<Scripted> answers;
  // Requests the service must see, the first one included; n tries go with n - 1 waits.
  std::size_t tries;
  std::optional<std::string> failure;           // the error's text; none: success with the last answer
  std::vector<std::chrono::milliseconds> waits; // between the tries, in order
};

// The waits a call asked for, without waiting.
using Waits = test::Waits<std::chrono::milliseconds>;

// The wait is JSON, not a number, so that a row can leave it out, send null, or send a string such
// as "1", which makes the whole refusal unreadable.
Scripted refusal(int status, const char* code, std::optional<nlohmann::json> retry_after = std::nullopt) {
  return Scripted{.status = status, .refusal = code, .retry_after = std::move(retry_after)};
}
Scripted status(int code, const char* body = "") { return Scripted{.status = code, .body = body}; }
Scripted hang() { return Scripted{.hang = true}; }

void PrintTo(const Retry& row, std::ostream* out) { *out << row.name; }

constexpr auto k_head = 300ms; // the shortened head limit of these calls

class CallRetries : public ::testing::TestWithParam<Retry> {};

// The table retries a 503 whatever its body, a dropped connection, a missing answer, and a 429
// with the code rate-limited and a wait of at most 60 seconds. A 404, 500 or 502 ends the call at
// once, as does a 429 with another code or no readable wait. After five tries the last answer
// decides the error: four unavailable refusals and then an HTML page give http-503.
TEST_P(CallRetries, RetriesWhatMayPassAndEndsWithTheLastAnswer) {
  const auto& row = GetParam();
  TestService service;
  service.script("/api/v1/plan", row.answers);
  // The limit bounds how long a hanging row takes: five tries of 300 ms are about 1.5 seconds.
  const auto connection = connect_to(service.base(), false, Limits{.call_head = k_head});
  Waits waits;
  const auto answer = call(connection, "/api/v1/plan", body_of("{}"), {}, waits.pause());

  // Answers left in the script count here: GatewayIsFinal has a 200 ready that must not be
  // fetched, and BusyOnlyFiveTimes has a sixth 503.
  EXPECT_EQ(service.requests().size(), row.tries);
  if (row.failure) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(text(answer.error()), *row.failure);
  } else {
    ASSERT_TRUE(answer) << text(answer.error());
    // Any 2xx is a success for call, even a 204 with an empty body; making sense of the body is
    // left to the caller.
    EXPECT_GE(answer->status, 200);
    EXPECT_LE(answer->status, 299);
  }
  EXPECT_EQ(waits.asked, row.waits);
}

// The base wait starts at 500 ms and doubles with each try, and a rate limit can only lengthen it:
// the larger of the two is used. With retry_after 1 every time, the waits are max(1000, 500),
// max(1000, 1000), 2000 and 4000 ms. A longer pause does not disturb the doubling: after 2000 ms
// for the first answer, the hang that follows gets 1000 ms, the plain second step. A wait of 61
// seconds is over the limit, so that refusal is returned after one try.
const Retry k_retries[] = {
    {"TwoBusyThenAnswer", {status(503), status(503, "{}"), status(200, "{}")}, 3, std::nullopt, {500ms, 1000ms}},
    {"FiveBusyGiveTheFifthRefusal",
     {refusal(503, "unavailable"), refusal(503, "unavailable"), refusal(503, "unavailable"),
      refusal(503, "unavailable"), status(503, "<html>busy</html>")},
     5,
     "The server refused this (http-503).",
     {500ms, 1000ms, 2000ms, 4000ms}},
    {"BusyOnlyFiveTimes",
     {Scripted{.status = 503, .refusal = "unavailable", .times = 6}},
     5,
     "Velmorix is busy. Try again in a while.",
     {500ms, 1000ms, 2000ms, 4000ms}},
    {"DroppedFiveTimes",
     {Scripted{.drop = true, .times = 5}},
     5,
     "The server could not be reached: Server returned nothing (no headers, no data): Empty reply from server",
     {500ms, 1000ms, 2000ms, 4000ms}},
    {"NoHeadFiveTimes",
     {Scripted{.hang = true, .times = 5}},
     5,
     "The server could not be reached: no answer in time",
     {500ms, 1000ms, 2000ms, 4000ms}},
    {"RateLimitedForTwoSeconds", {refusal(429, "rate-limited", 2), status(200, "{}")}, 2, std::nullopt, {2000ms}},
    {"RateLimitedForNoSecondsTakesTheWait",
     {refusal(429, "rate-limited", 0), status(200, "{}")},
     2,
     std::nullopt,
     {500ms}},
    {"RateLimitedForOneSecondAfterAWaitOfOne",
     {status(503), refusal(429, "rate-limited", 1), status(200, "{}")},
     3,
     std::nullopt,
     {500ms, 1000ms}},
    {"RateLimitPauseLeavesTheDoubling",
     {refusal(429, "rate-limited", 2), hang(), status(200, "{}")},
     3,
     std::nullopt,
     {2000ms, 1000ms}},
    {"RateLimitedFiveTimes",
     {Scripted{.status = 429, .refusal = "rate-limited", .retry_after = 1, .times = 5}},
     5,
     "Too many requests for now. Try again in 1 seconds.",
     {1000ms, 1000ms, 2000ms, 4000ms}},
    {"RateLimitedForTheLongestWaitFiveTimes",
     {Scripted{.status = 429, .refusal = "rate-limited", .retry_after = 60, .times = 5}},
     5,
     "Too many requests for now. Try again in 60 seconds.",
     {60000ms, 60000ms, 60000ms, 60000ms}},
    {"RateLimitedTooLong",
     {refusal(429, "rate-limited", 61), status(200, "{}")},
     1,
     "Too many requests for now. Try again in 61 seconds.",
     {}},
    {"RateLimitedWithoutWait", {refusal(429, "rate-limited"), status(200, "{}")}, 1, "Too many requests for now.", {}},
    {"RateLimitedWithNullWait",
     {refusal(429, "rate-limited", nullptr), status(200, "{}")},
     1,
     "Too many requests for now.",
     {}},
    {"RateLimitedWithUnreadableWait",
     {refusal(429, "rate-limited", "1"), status(200, "{}")},
     1,
     "The server refused this (http-429).",
     {}},
    {"TooManyWithAnotherCode",
     {refusal(429, "too-soon", 1), status(200, "{}")},
     1,
     "Too soon after the last time. Try again in 1 seconds.",
     {}},
    {"InternalIsFinal", {refusal(500, "internal"), status(200, "{}")}, 1, "Something went wrong on the server.", {}},
    {"GatewayIsFinal", {status(502, "<html></html>"), status(200, "{}")}, 1, "The server refused this (http-502).", {}},
    {"NotFoundEmpty", {status(404)}, 1, "The server refused this (http-404).", {}},
    {"EmptySuccessIsTheCallersToRead", {status(204)}, 1, std::nullopt, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, CallRetries, ::testing::ValuesIn(k_retries),
                         [](const auto& row) { return row.param.name; });

TEST(Call, ARefusedConnectionIsTriedFiveTimes) {
  const auto port = closed_port();
  const auto connection = connect_to("http://127.0.0.1:" + std::to_string(port), true);
  Waits waits;
  const auto answer = call(connection, "/api/v1/account", body_of("{}"), {}, waits.pause());
  ASSERT_FALSE(answer);
  // The milliseconds libcurl names vary from run to run.
  const auto shown = std::regex_replace(text(answer.error()), std::regex(" after [0-9]+ ms"), " after N ms");
  EXPECT_EQ(shown, "The server could not be reached: Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                       std::to_string(port) + " after N ms: Connection refused");
  // Refused connects follow the same doubling as busy answers, and no wait comes after the fifth
  // try.
  EXPECT_EQ(waits.asked, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
}

// A service whose certificate the trusted CA did not sign is refused on every try, before any request reaches
// it, with the words the program shows; the waits between the tries are asked for, not slept.
TEST(Call, AServiceSignedByAnotherCaIsRefusedOnEveryTry) {
  TestService service(test::ServiceOptions{.tls = test::Tls::yes});
  ASSERT_TRUE(service.started());
  test::Environment environment;
  // OpenSSL finds its trusted CAs through these variables. They are set before connect_to makes
  // the client, and name a CA that did not sign the service's certificate.
  environment.set("SSL_CERT_FILE", test::test_certificates().other_ca.c_str());
  environment.set("SSL_CERT_DIR", nullptr);
  Waits waits;
  const auto answer = call(connect_to(service.base(), true), "/api/v1/account", body_of("{}"), {}, waits.pause());
  ASSERT_FALSE(answer);
  EXPECT_EQ(text(answer.error()), "The server could not be reached: SSL peer certificate or SSH remote key was not "
                                  "OK: SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(waits.asked, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
  EXPECT_TRUE(service.requests().empty());
}

// libcurl sends a request once more by itself when a kept connection turns out closed before any answer
// came; that happens inside one try, without a pause, so the service sees the request twice.
TEST(Call, ARequestOnADeadKeptConnectionIsSentAgainWithinTheTry) {
  TestService service;
  // The first answer leaves a kept connection, the drop ends it at the second request, and the
  // third answer meets the resend.
  service.script("/api/v1/plan", {status(200, "{}"), Scripted{.drop = true}, status(200, "{}")});
  const auto connection = connect_to(service.base(), false);
  ASSERT_TRUE(call(connection, "/api/v1/plan", body_of("{}")));
  const auto started = Clock::now();
  ASSERT_TRUE(call(connection, "/api/v1/plan", body_of("{}")));
  // The first wait between tries is 500 ms, so staying under 400 ms shows that the resend was not
  // a second try.
  EXPECT_LT(Clock::now() - started, 400ms);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Proves that the connection was reused; on a fresh one, the drop would lead to an ordinary
  // retry with its wait.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_NE(seen[1].connection, seen[2].connection);
}

TEST(Call, AStopEndsTheWaitBetweenTries) {
  TestService service;
  // A busy answer, then a rate limit of a minute: the second wait is a long one.
  service.script("/api/v1/plan", {status(503), refusal(429, "rate-limited", 60), status(200, "{}")});
  const auto connection = connect_to(service.base(), false);
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable long_wait_began;
  std::vector<std::chrono::milliseconds> asked;
  bool returned = false; // a call that never asks for the long wait must not leave the stopper waiting
  // Notes the wait and then really sleeps, because the test is about a sleep cut short through its
  // token. The lock covers only the note; held through the sleep, it would keep the stopper from
  // seeing the second entry.
  const Pause real_sleep = [&](Clock::duration wait, std::stop_token token) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    }
    long_wait_began.notify_all();
    return sleep_for(wait, token);
  };
  // The stop comes from another thread while the long wait is under way, not before it.
  std::jthread stopper([&] {
    std::unique_lock lock(mutex);
    // Two entries mean that the 500 ms wait is over and the one of 60 seconds has been asked for.
    // The predicate is checked under the mutex, so a notice sent before this thread waits is not
    // lost.
    long_wait_began.wait(lock, [&] { return asked.size() == 2 || returned; });
    lock.unlock();
    // The entry is noted just before sleep_for is called; this delay gives the call time to be
    // inside it.
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  const auto answer = call(connection, "/api/v1/plan", body_of("{}"), stop.get_token(), real_sleep);
  const auto took = Clock::now() - started;
  {
    // This must come before the ASSERT below: if that left the test while the stopper still
    // waited, the jthread's destructor would join it without end.
    std::lock_guard lock(mutex);
    returned = true;
  }
  long_wait_began.notify_all();
  ASSERT_FALSE(answer);
  // A stop has its own error text; the 429 that the call was waiting on is not reported.
  EXPECT_EQ(text(answer.error()), "The server could not be reached: the request was abandoned");
  EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>{500ms, 60000ms}));
  EXPECT_EQ(service.requests().size(), 2u);
  // Promptly, not after the minute: a wait that ignored its stop would end only then.
  EXPECT_LT(took, 30s);
}

TEST(PostJson, WritesTheValueCompactlyAndReadsAnyJsonValue) {
  TestService service;
  service.script("/api/v1/transfers/x/delete", {Scripted{.body = " [1, {\"a\": null}] \n"}});
  // nlohmann::json keeps object keys sorted, so owner, id, n goes out as id, n, owner. The
  // accented letter is sent as UTF-8, not as an escape.
  const auto value = post_json(connect_to(service.base(), true), "/api/v1/transfers/x/delete",
                               nlohmann::json{{"owner", "o/\u00e9"}, {"id", "x"}, {"n", 3}});
  ASSERT_TRUE(value) << text(value.error());
  EXPECT_EQ(value->kind, core::json::Value::Kind::array);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"id\":\"x\",\"n\":3,\"owner\":\"o/\u00e9\"}");
}

TEST(PostJson, AnAnswerThatIsNotJsonCannotBeRead) {
  // Columns count from 1, so in the second row the surplus object starts at column 4; an empty
  // body gives column 0. Only the first row has a request id, and only its text ends with one.
  const struct {
    Scripted answer;
    std::string error;
  } cases[] = {
      {Scripted{.body = "", .request_id = "r-1"},
       "The server's answer could not be read (EOF while parsing a value at line 1 column 0); request r-1."},
      {Scripted{.body = "{} {}"}, "The server's answer could not be read (trailing characters at line 1 column 4)."},
      {Scripted{.body = "<html>"}, "The server's answer could not be read (expected value at line 1 column 1)."},
  };
  TestService service;
  const auto connection = connect_to(service.base(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    service.script("/api/v1/notes", {c.answer});
    const auto value = post_json(connection, "/api/v1/notes", nlohmann::json::object());
    ASSERT_FALSE(value);
    // The server accepted the request and only the reading failed, so this is an answer error and
    // not a refusal.
    EXPECT_TRUE(std::holds_alternative<CliError::AnswerError>(value.error().value));
    EXPECT_EQ(text(value.error()), c.error);
  }
}

// An object needs url exactly once and may hold other keys; an array holds the url alone, unlike a
// refusal's array with its two places. The columns tell where reading stopped: a missing field is
// known only at the closing brace, character 11, a duplicate at the end of the second key,
// character 16, and a surplus element at its first character, 6.
TEST(PostForUrl, ReadsAUrlReply) {
  const struct {
    std::string body;
    std::optional<std::string> url; // none: unreadable, with `error`
    std::string error;
  } cases[] = {
      {R"({"url":"https://storage.example/p?s=1","size":3})", "https://storage.example/p?s=1", ""},
      {R"(["https://storage.example/q"])", "https://storage.example/q", ""},
      {R"({"other":1})", std::nullopt,
       "The server's answer could not be read (missing field `url` at line 1 column 11)."},
      {R"({"url":"a","url":"b"})", std::nullopt,
       "The server's answer could not be read (duplicate field `url` at line 1 column 16)."},
      {R"(["a",null])", std::nullopt,
       "The server's answer could not be read (trailing characters at line 1 column 6)."},
  };
  TestService service;
  const auto connection = connect_to(service.base(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service.script("/api/transfers/x/piece", {Scripted{.body = c.body}});
    const auto reply = post_for_url(connection, "/api/transfers/x/piece", nlohmann::json::object());
    if (c.url) {
      ASSERT_TRUE(reply) << text(reply.error());
      EXPECT_EQ(reply->url, *c.url);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(text(reply.error()), c.error);
    }
  }
}

TEST(PostForUrl, GivesARefusalBackWithItsCodeAndWait) {
  TestService service;
  // A 429 with the code too-soon is not retried, so one answer is enough, and its wait of 300
  // seconds reaches the caller as a number.
  service.script("/api/transfers/x/piece", {refusal(429, "too-soon", 300)});
  const auto reply =
      post_for_url(connect_to(service.base(), false), "/api/transfers/x/piece", nlohmann::json::object());
  ASSERT_FALSE(reply);
  const auto* refused = reply.error().refusal();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, "too-soon");
  EXPECT_EQ(refused->retry_after, 300u);
  EXPECT_EQ(refused->status, 429);
}

} // namespace
} // namespace velmorix::cli
