/*
 * Drives the HTTP client over real connections to a TestService that plays scripted answers and
 * records what it received. A typical test scripts a path, sends a request whole through
 * send_request or streamed through start_streamed, and compares the answer, the error text or the
 * recorded requests. Time limits are tested with shortened values and a measured span, so that a
 * failure from a longer limit shows. The address rule is checked without a connection. The last
 * group switches the trusted certificates through SSL_CERT_FILE and SSL_CERT_DIR, which must be
 * set before the client first needs them.
 */
#include "cli/service/net.hpp"

#include "cli/base/runtime.hpp"

#include "tests/cli/service_fixture.hpp"

#include "tests/cli/test_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velmorix::cli {
namespace {

using namespace std::chrono_literals;
using test::Accept;
using test::Scripted;
using test::TestService;

// The refusal gives this address as its example, so the expected texts are built from the macro
// and follow it when it changes.
const std::string k_default = VELMORIX_DEFAULT_SERVER;

TEST(ServerAddress, FollowsTheAddressRule) {
  const std::string not_address = " is not a server address: give https:// and a host, such as " + k_default;
  const std::string plain = ": plain http:// is allowed only to this computer; use https://";
  const struct {
    std::string address;
    std::string base; // empty: refused
    bool local_http;
    std::string error;
  } cases[] = {
      {"https://velmorix.example///", "https://velmorix.example", false, ""},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443", false, ""},
      {"https://a-b.c:443", "https://a-b.c:443", false, ""},
      {"https://h:a:b", "https://h:a:b", false, ""}, // no valid host and port, but passes the character rule
      {"https://velmorix.example/api", "", false, "https://velmorix.example/api" + not_address},
      {"https://velmorix.example?x=1", "", false, "https://velmorix.example?x=1" + not_address},
      {"https://user@velmorix.example", "", false, "https://user@velmorix.example" + not_address},
      {"https://velmorix%2eexample", "", false, "https://velmorix%2eexample" + not_address},
      {"https://h\xc3\xa9.example", "", false, "https://h\xc3\xa9.example" + not_address},
      {"http://localhost", "http://localhost", true, ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true, ""},
      {"http://[::1]:80", "http://[::1]:80", true, ""},
      {"http://[::1]", "http://[::1]", true, ""},
      {"http://localhost:", "http://localhost:", true, ""},
      {"http://localhost:3000", "http://localhost:3000", true, ""},
      {"http://LOCALHOST", "", false, "http://LOCALHOST" + plain},
      {"http://localhost.localdomain", "", false, "http://localhost.localdomain" + plain},
      {"http://10.0.0.1", "", false, "http://10.0.0.1" + plain},
      {"http://localhost:80a", "", false, "http://localhost:80a" + plain},
      {"http://localhost:80/x", "", false, "http://localhost:80/x" + plain}, // the host is checked first
      {"HTTPS://velmorix.example", "", false, "HTTPS://velmorix.example" + not_address},
      {"velmorix.example", "", false, "velmorix.example" + not_address},
      {"https://", "", false, "https:" + not_address},
      {"http://", "", false, "http:" + not_address},
      {"ftp://velmorix.example", "", false, "ftp://velmorix.example" + not_address},
      {"", "", false, not_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto checked = check_server_address(c.address);
    if (c.base.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->base, c.base);
      EXPECT_EQ(checked->local_http, c.local_http);
    }
  }
}

// Gives null after a recorded failure, so the callers assert the client before they use it.
std::shared_ptr<const ServiceClient> client_for(const std::string& base, const Limits& limits = {}) {
  auto client = make_client(base, limits);
  EXPECT_TRUE(client) << (client ? "" : client.error());
  return client ? *client : nullptr;
}

Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.headers.push_back({"user-agent", std::string(k_user_agent)});
  return request;
}

std::string text_of(const Answer& answer) { return {answer.body->begin(), answer.body->end()}; }

class Exchanges : public ::testing::Test {
protected:
  Exchanged fetch(const std::string& path, std::size_t cap = 1 << 20) {
    return send_request(*m_client, get(m_service.base() + path), 10s, cap);
  }
  // Declared before m_client, which is built from its address. Members go in reverse order, so the
  // fixture lets go of the client first, while the service still stands.
  TestService m_service;
  std::shared_ptr<const ServiceClient> m_client = client_for(m_service.base());
};

TEST_F(Exchanges, PutSendsTheBufferWithOnlyTheUserAgent) {
  ASSERT_TRUE(m_client);
  // Above libcurl's threshold for "Expect: 100-continue".
  std::vector<std::uint8_t> part(2 * 1024 * 1024 + 7);
  // 31 is odd, so the bytes run through all 256 values before they repeat: 0, 31, 62 and so on,
  // 248 at index 8 and 23 at index 9. Neighbouring bytes differ, so a slip by one shows.
  for (std::size_t i = 0; i < part.size(); ++i) {
    part[i] = static_cast<std::uint8_t>(i * 31);
  }
  m_service.script("/storage/part/1", {Scripted{.status = 200, .body = ""}});
  Request request;
  request.method = Method::put;
  // An escaped slash and a dot segment in the query, which a client that tidied addresses might
  // rewrite.
  request.url = m_service.base() + "/storage/part/1?sig=a%2Fb/../c";
  request.headers.push_back({"user-agent", std::string(k_user_agent)});
  request.body = part;
  const auto answer = send_request(*m_client, std::move(request), 10s, 1 << 20);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);

  const auto seen = m_service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/storage/part/1?sig=a%2Fb/../c"); // kept as given
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  // The whole list in the order received: neither Expect nor Accept, which libcurl would add by
  // default for such a request, may appear.
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"host", "user-agent", "content-length"}));
  // A literal and not k_user_agent, so a change of the version has to be made here too.
  EXPECT_EQ(seen[0].header("user-agent"), "velmorix-cli/0.1.1");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(part.size()));
  EXPECT_TRUE(seen[0].body == std::string(part.begin(), part.end()));
}

TEST_F(Exchanges, GetSendsTheRangeHeader) {
  ASSERT_TRUE(m_client);
  m_service.script("/storage/blob", {Scripted{.status = 206, .body = "0123456789abcdef"}});
  auto request = get(m_service.base() + "/storage/blob");
  request.headers.push_back({"Range", "bytes=0-15"});
  // The cap equals the 16 bytes of the range, so a right answer just fits.
  const auto answer = send_request(*m_client, std::move(request), 10s, 16);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(text_of(*answer), "0123456789abcdef");
  const auto seen = m_service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"host", "user-agent", "range"}));
  EXPECT_EQ(seen[0].header("range"), "bytes=0-15");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(Exchanges, KeepsTheBodyToTheCapAndOneByte) {
  ASSERT_TRUE(m_client);
  const struct {
    std::uint64_t size;
    std::size_t cap;
    bool chunked;
    std::size_t kept;
  } cases[] = {
      {100, 100, false, 100},   {110, 100, false, 101},         {5, 0, false, 1},  {0, 0, false, 0},
      {300000, 100, true, 101}, {300000, 300000, true, 300000}, {0, 10, false, 0},
  };
  // One byte past the cap is kept so the caller can tell too long from just full: of 110 bytes
  // under a cap of 100, 101 remain, while 100 bytes stay 100. A cap of 0 keeps 1 byte of 5. It
  // holds for chunked bodies too, where no length is announced.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
    m_service.script("/body", {Scripted{.body_size = c.size, .chunked = c.chunked}});
    const auto answer = fetch("/body", c.cap);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body->size(), c.kept);
  }
  // A cut connection is not reused, but the client goes on with a new one.
  m_service.script("/body", {Scripted{.body = "{}"}});
  const auto after = fetch("/body");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(text_of(*after), "{}");
}

TEST_F(Exchanges, HandsBackEveryStatusAndOnlyAReadableRequestId) {
  ASSERT_TRUE(m_client);
  const struct {
    int status;
    test::Headers headers;
    std::optional<std::string> request_id;
  } cases[] = {
      {500, {{"request-id", "abc-123"}}, "abc-123"},
      {404, {}, std::nullopt},
      {200, {{"Request-ID", "a\tb c"}}, "a\tb c"},
      {200, {{"request-id", "caf\xc3\xa9"}}, std::nullopt},
      {200, {{"request-id", "first"}, {"request-id", "second"}}, "first"},
      {200, {{"request-id", "caf\xc3\xa9"}, {"request-id", "second"}}, std::nullopt},
  };
  // The name matches in any case. Tabs and spaces are allowed in the value, bytes outside ASCII
  // are not. Of two headers the first decides, even when it is unreadable: the second is not tried
  // in its place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    m_service.script("/status", {Scripted{.status = c.status, .body = "x", .headers = c.headers}});
    const auto answer = fetch("/status");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->request_id, c.request_id);
    EXPECT_EQ(text_of(*answer), "x");
  }
}

TEST_F(Exchanges, ReusesAKeptConnection) {
  ASSERT_TRUE(m_client);
  ASSERT_TRUE(fetch("/a"));
  ASSERT_TRUE(fetch("/b"));
  const auto seen = m_service.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both requests came over the same connection: the first answer was read to its end, so the
  // client could keep it.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
}

TEST(ExchangeLimits, DropsAConnectionIdleLongerThanTheIdleLimit) {
  TestService service;
  auto client = client_for(service.base(), Limits{.idle = 1s});
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_request(*client, get(service.base() + "/a"), 10s, 100));
  // Past the idle limit of 1 s by a wide margin, so the kept connection is too old for the second
  // request.
  std::this_thread::sleep_for(2100ms);
  ASSERT_TRUE(send_request(*client, get(service.base() + "/b"), 10s, 100));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(Exchanges, RunsExchangesOfSeveralThreadsAtOnce) {
  ASSERT_TRUE(m_client);
  // `times` lets the one script serve all six requests. In turn they would take 6 x 0.5 = 3 s,
  // more than the 2.5 s allowed below.
  m_service.script("/slow", {Scripted{.body = "done", .delay_head = 0.5, .times = 6}});
  const auto started = Clock::now();
  std::vector<std::future<Exchanged>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return fetch("/slow"); }));
  }
  for (auto& result : results) {
    const auto answer = result.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(text_of(*answer), "done");
  }
  EXPECT_LT(Clock::now() - started, 2500ms); // not one after another
}

TEST_F(Exchanges, AbandonsARunningExchangeAtOnce) {
  ASSERT_TRUE(m_client);
  m_service.script("/hang", {Scripted{.hang = true}});
  std::stop_source stop;
  const auto started = Clock::now();
  // The head limit below is 30 s, so an end within 2 s has to come from this stop. The jthread is
  // declared after `stop` and so joins before it is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto answer = send_request(*m_client, get(m_service.base() + "/hang"), 30s, 100, stop.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the request was abandoned");
  EXPECT_LT(Clock::now() - started, 2s);
  // Dropped unawaited, a queued or running exchange is abandoned too; the client still works after it.
  { auto dropped = start_request(*m_client, get(m_service.base() + "/hang"), 30s, 100); }
  EXPECT_TRUE(fetch("/after"));
}

TEST_F(Exchanges, RefusesAnAddressLibcurlCannotParse) {
  ASSERT_TRUE(m_client);
  const auto answer = send_request(*m_client, get("https://h:a:b/api/v1/account"), 10s, 100);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Port number was not a decimal number between 0 and 65535");
}

// Each limit with shortened values; the program's own are 30, 180 and 60 seconds.
TEST(ExchangeLimits, NoHeadInTime) {
  TestService service;
  service.script("/hang", {Scripted{.hang = true}});
  auto client = client_for(service.base());
  ASSERT_TRUE(client);
  const auto started = Clock::now();
  // The 1 s is the limit for the head, given with the request rather than in Limits. The two
  // bounds on the time show that it was waited out and that nothing longer ended the exchange.
  const auto answer = send_request(*client, get(service.base() + "/hang"), 1s, 100);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no answer in time");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
}

TEST(ExchangeLimits, ABodyStallsAfterTheStallLimitEvenWithALongerHeadLimit) {
  TestService service;
  // The head and 10 bytes come, then nothing. With the head there, its 30 s no longer matter and
  // the 1 s without a byte ends the exchange.
  service.script("/stall", {Scripted{.body_size = 1000, .stall_after = 10}});
  auto client = client_for(service.base(), Limits{.body_stall = 1s});
  ASSERT_TRUE(client);
  const auto started = Clock::now();
  const auto answer = send_request(*client, get(service.base() + "/stall"), 30s, 10000);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the connection stalled");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
}

TEST(ExchangeLimits, ABodyThatTricklesWithinTheStallLimitNeverStalls) {
  TestService service;
  // One byte every 0.6 s: each gap is under the stall limit of 1 s, while the five bytes together
  // take longer than that. The limit counts from the last byte, not from the start of the body.
  service.script("/trickle", {Scripted{.body_size = 5, .trickle_bytes = 1, .trickle_every = 0.6}});
  auto client = client_for(service.base(), Limits{.body_stall = 1s});
  ASSERT_TRUE(client);
  // Longer in all than the head limit too: it no longer counts once the head is there.
  const auto answer = send_request(*client, get(service.base() + "/trickle"), 1s, 100);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(text_of(*answer), "xxxxx");
}

TEST(ExchangeLimits, ConnectingToAPortThatNeverAccepts) {
  test::SilentPort port(Accept::no);
  auto client = client_for(port.base(), Limits{.connect = 1s});
  ASSERT_TRUE(client);
  const auto started = Clock::now();
  const auto answer = send_request(*client, get(port.base() + "/"), 30s, 100);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer);
  // Only the start is compared, since libcurl goes on with the milliseconds it took, which vary.
  EXPECT_TRUE(answer.error().starts_with("Timeout was reached: Failed to connect to 127.0.0.1 port " +
                                         std::to_string(port.port()) + " after "))
      << answer.error();
  // libcurl's timer ends the connect in whole milliseconds of its own clock, up to a millisecond before ours.
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 2s);
}

TEST(ExchangeLimits, ABrokenBodyFailsWithTheClientsText) {
  TestService service;
  // The service announces 1000 bytes and closes after 10, which leaves the 990 in the text.
  service.script("/cut", {Scripted{.body_size = 1000, .cut_after = 10}});
  auto client = client_for(service.base());
  ASSERT_TRUE(client);
  const auto answer = send_request(*client, get(service.base() + "/cut"), 10s, 10000);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Transferred a partial file: transfer closed with 990 bytes remaining to read");
}

// A streamed body: read in bites of `bite` bytes, after `before` of the reader's own work.
struct Streamed {
  tl::expected<Head, std::string> head;
  std::string body;
  std::optional<std::string> failure;
  // The most bytes that waited for the reader at one time; stays 0 when no head came.
  std::size_t most_waiting = 0;
  int short_bites = 0;
};
// `any` uses read, which may give fewer bytes than asked; `full` uses read_full, which gives fewer
// only at the end or before a failure.
enum class Bites { any, full };
// Waits for the head first and returns without reading when there is none. Then it reads until a
// read gives 0, the end of the body, or fails. The same stop token covers both waits.
Streamed read_streamed(const ServiceClient& client, const std::string& url, std::size_t window,
                       std::size_t bite = 10000, std::chrono::milliseconds before = 0ms, std::stop_token stop = {},
                       Bites bites = Bites::any) {
  auto exchange = start_streamed(client, get(url), 10s, window);
  Streamed out{exchange.head(stop), {}, {}, 0};
  if (!out.head) {
    return out;
  }
  std::this_thread::sleep_for(before);
  std::vector<std::uint8_t> buffer(bite);
  for (;;) {
    const auto got = bites == Bites::full ? exchange.read_full(buffer, stop) : exchange.read(buffer, stop);
    if (!got) {
      out.failure = got.error();
      break;
    }
    if (*got == 0) {
      break;
    }
    if (bites == Bites::full && *got < bite) {
      out.short_bites += 1; // only the last may be short
    }
    out.body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  out.most_waiting = exchange.most_waiting();
  return out;
}

// The tests allow one piece on top of the window, 64 + 64 = 128 KiB in all. Bodies of several MiB
// would break that if the transfer did not pause.
constexpr std::size_t k_window = 64 * 1024;
constexpr std::size_t k_curl_piece = 64 * 1024; // more than libcurl hands over at once

TEST_F(Exchanges, AStreamedBodyWaitsForTheReaderWithinItsWindow) {
  ASSERT_TRUE(m_client);
  const struct {
    std::uint64_t size;
    bool chunked;
    int status;
  } cases[] = {{4 << 20, false, 200}, {3 << 20, true, 206}, {0, false, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    m_service.script("/big",
                     {Scripted{.status = c.status, .request_id = "r-1", .body_size = c.size, .chunked = c.chunked}});
    // The reader idles first, so the window fills and the transfer must wait for it.
    const auto got = read_streamed(*m_client, m_service.base() + "/big", k_window, 10000, 300ms);
    ASSERT_TRUE(got.head) << got.head.error();
    EXPECT_EQ(got.head->status, c.status);
    EXPECT_EQ(got.head->request_id, "r-1");
    // The head's length, before any of the body is read; none for chunks.
    EXPECT_EQ(got.head->length, c.chunked ? std::nullopt : std::optional<std::uint64_t>(c.size));
    EXPECT_FALSE(got.failure) << *got.failure;
    EXPECT_TRUE(got.body == std::string(c.size, 'x'));
    EXPECT_LE(got.most_waiting, k_window + k_curl_piece);
  }
  // The connection read to its end goes back to the pool.
  ASSERT_TRUE(fetch("/after"));
  const auto seen = m_service.requests();
  // The first and the last request share a connection, so the streamed answers left it fit for
  // reuse.
  EXPECT_EQ(seen.front().connection, seen.back().connection);
}

TEST_F(Exchanges, FullReadsFillTheirBufferAndKeepTheWindow) {
  ASSERT_TRUE(m_client);
  // Bites smaller and larger than the window: a reader's buffer that is full must not let the rest pile up.
  for (const std::size_t bite : {std::size_t{10}, std::size_t{1} << 20}) {
    SCOPED_TRACE(bite);
    // 4 MiB and 5 bytes: bites of 10 end with one of 9, bites of 1 MiB with one of 5, so a single
    // short bite is right in both.
    const std::uint64_t size = (4 << 20) + 5;
    m_service.script("/big", {Scripted{.body_size = size}});
    const auto got = read_streamed(*m_client, m_service.base() + "/big", k_window, bite, 0ms, {}, Bites::full);
    ASSERT_TRUE(got.head) << got.head.error();
    EXPECT_FALSE(got.failure) << *got.failure;
    EXPECT_EQ(got.body.size(), size);
    EXPECT_LE(got.short_bites, 1);
    EXPECT_LE(got.most_waiting, k_window + k_curl_piece);
  }
}

TEST_F(Exchanges, AFullReadOfABrokenBodyGivesWhatCameThenTheFailure) {
  ASSERT_TRUE(m_client);
  m_service.script("/cut", {Scripted{.body_size = 1000, .cut_after = 10}});
  auto exchange = start_streamed(*m_client, get(m_service.base() + "/cut"), 10s, k_window);
  ASSERT_TRUE(exchange.head());
  std::vector<std::uint8_t> buffer(100);
  // The buffer has room for 100, yet 10 bytes are a success: the failure is held back until the
  // bytes before it are handed over.
  const auto first = exchange.read_full(buffer);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 10u);
  const auto second = exchange.read_full(buffer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Transferred a partial file: transfer closed with 990 bytes remaining to read");
}

TEST(StreamedLimits, TheReadersOwnTimeIsNoStall) {
  TestService service;
  // Far more than the window, so the transfer pauses while the reader sleeps 1.5 s. That pause is
  // longer than the stall limit of 1 s and must not count towards it.
  service.script("/big", {Scripted{.body_size = 2 << 20}});
  auto client = client_for(service.base(), Limits{.body_stall = 1s});
  ASSERT_TRUE(client);
  const auto got = read_streamed(*client, service.base() + "/big", k_window, 10000, 1500ms);
  ASSERT_TRUE(got.head) << got.head.error();
  EXPECT_FALSE(got.failure) << *got.failure;
  EXPECT_EQ(got.body.size(), 2u << 20);
}

TEST(StreamedLimits, FailuresComeAfterTheBytesBeforeThem) {
  const struct {
    const char* what;
    Scripted answer;
    std::string failure;
  } cases[] = {
      {"stalled", Scripted{.body_size = 1000, .stall_after = 10}, "the connection stalled"},
      {"cut", Scripted{.body_size = 1000, .cut_after = 10},
       "Transferred a partial file: transfer closed with 990 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service and client in each round, so a stalled or cut connection cannot reach the next
    // case.
    TestService service;
    service.script("/body", {c.answer});
    auto client = client_for(service.base(), Limits{.body_stall = 1s});
    ASSERT_TRUE(client);
    const auto started = Clock::now();
    const auto got = read_streamed(*client, service.base() + "/body", k_window);
    ASSERT_TRUE(got.head) << got.head.error();
    EXPECT_EQ(got.body, std::string(10, 'x'));
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_LT(Clock::now() - started, 2s);
  }
}

TEST_F(Exchanges, AStreamedExchangeIsAbandonedWhileReadOrPaused) {
  ASSERT_TRUE(m_client);
  // No head yet, then a body that stops: a stop ends either wait at once.
  m_service.script("/hang", {Scripted{.hang = true}});
  m_service.script("/stall", {Scripted{.body_size = 1000, .stall_after = 10}});
  for (const char* path : {"/hang", "/stall"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto started = Clock::now();
    const auto got = read_streamed(*m_client, m_service.base() + path, k_window, 10000, 0ms, stop.get_token());
    // /hang is stopped while waiting for the head, /stall while reading, so the text is in `head`
    // the first time and in `failure` the second.
    const std::string failure = got.head ? got.failure.value_or("") : got.head.error();
    EXPECT_EQ(failure, "the request was abandoned");
    EXPECT_LT(Clock::now() - started, 2s);
  }
  // Dropped while paused on a full window.
  m_service.script("/big", {Scripted{.body_size = 8 << 20}});
  {
    auto exchange = start_streamed(*m_client, get(m_service.base() + "/big"), 10s, k_window);
    ASSERT_TRUE(exchange.head());
    // Time for the window to fill; of the 8 MiB nothing is read, so the exchange is still
    // unfinished when it goes out of scope.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(fetch("/after"));
}

// The trusted roots.
class Trust : public ::testing::Test {
protected:
  Exchanged fetch_over_tls() {
    auto client = make_client(m_service.base());
    if (!client) {
      return tl::unexpected("make_client: " + client.error());
    }
    m_service.script("/tls", {Scripted{.body = "{}"}});
    return send_request(**client, get(m_service.base() + "/tls"), 10s, 100);
  }
  TestService m_service{test::ServiceOptions{.tls = test::Tls::yes}};
  test::Environment m_environment;
};

TEST_F(Trust, TrustsTheCertificatesOfSslCertFile) {
  ASSERT_TRUE(m_service.started());
  m_environment.set("SSL_CERT_FILE", m_service.ca_file().c_str());
  m_environment.set("SSL_CERT_DIR", nullptr);
  const auto answer = fetch_over_tls();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  const auto seen = m_service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
}

TEST_F(Trust, TrustsTheCertificatesOfSeveralFolders) {
  ASSERT_TRUE(m_service.started());
  const auto root = std::filesystem::temp_directory_path() / ("velmorix-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "empty");
  std::filesystem::create_directories(root / "cas");
  std::ofstream(root / "cas" / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  std::filesystem::copy_file(m_service.ca_file(), root / "cas" / "ca.pem");
  // One folder is empty, one is missing, and the last holds a broken certificate beside the right
  // one; none of these may keep the right one from being found. Its plain name matters too:
  // OpenSSL's own folder lookup goes by names made from a hash of the subject.
  const std::string dirs =
      (root / "empty").string() + ":" + (root / "missing").string() + ":" + (root / "cas").string();
  m_environment.set("SSL_CERT_FILE", nullptr);
  m_environment.set("SSL_CERT_DIR", dirs.c_str());
  const auto answer = fetch_over_tls();
  // Before the assertions, since a failed ASSERT_* returns and would leave the folder behind.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Trust, RefusesAServerSignedByAnotherCa) {
  ASSERT_TRUE(m_service.started());
  m_environment.set("SSL_CERT_FILE", test::test_certificates().other_ca.c_str());
  m_environment.set("SSL_CERT_DIR", nullptr);
  const auto answer = fetch_over_tls();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get "
                            "local issuer certificate");
  // The handshake failed, so no request reached the service.
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(Trust, FailsAtOnceWhenNoCertificateCanBeRead) {
  const auto empty = std::filesystem::temp_directory_path() / ("velmorix-nocert-" + std::to_string(::getpid()));
  std::ofstream(empty) << "no certificates here\n";
  m_environment.set("SSL_CERT_FILE", empty.c_str());
  m_environment.set("SSL_CERT_DIR", nullptr);
  // The file can be read but holds no certificate. Making the client already fails and no request
  // is sent, so the host need not exist.
  const auto client = make_client("https://velmorix.example");
  std::filesystem::remove(empty);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "cannot read this computer's trusted certificates: no certificate could be read from "
                            "SSL_CERT_FILE or SSL_CERT_DIR");
}

TEST_F(Trust, AClientOfAPlainHttpServerReadsTheRootsForItsFirstHttpsAddress) {
  ASSERT_TRUE(m_service.started());
  const auto empty = std::filesystem::temp_directory_path() / ("velmorix-lazy-" + std::to_string(::getpid()));
  std::ofstream(empty) << "no certificates here\n";
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {m_service.ca_file().string(), ""},
      {empty.string(), "cannot read this computer's trusted certificates: no certificate could be read from "
                       "SSL_CERT_FILE or SSL_CERT_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    m_environment.set("SSL_CERT_FILE", c.file.c_str());
    m_environment.set("SSL_CERT_DIR", nullptr);
    // Made for a plain http:// server on this computer, with no usable roots at hand: that is no failure yet.
    auto client = make_client("http://127.0.0.1:1");
    ASSERT_TRUE(client) << client.error();
    m_service.script("/tls", {Scripted{.body = "{}"}});
    const auto answer = send_request(**client, get(m_service.base() + "/tls"), 10s, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  std::filesystem::remove(empty);
}

TEST_F(Trust, TheSystemStoreDoesNotKnowTheTestCa) {
  ASSERT_TRUE(m_service.started());
  m_environment.set("SSL_CERT_FILE", nullptr);
  m_environment.set("SSL_CERT_DIR", nullptr);
  // With both variables cleared the computer's own store is used, which does not hold the test CA.
  // So the successes above are due to the variables.
  const auto answer = fetch_over_tls();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get "
                            "local issuer certificate");
}

} // namespace
} // namespace velmorix::cli
