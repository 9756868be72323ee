// The upload engine and the transfer half of `send`, in process, against the local test service.
#include "cli/send/send.hpp"
#include "cli/send/send_upload.hpp"

#include "cli/send/send_gather.hpp"
#include "cli/service/api_bodies.hpp"
#include "cli/service/api_session.hpp"
#include "core/text.hpp"
#include "tests/cli/recorded_waits.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace core = velmorix::core;
using namespace velmorix::cli;
using velmorix::test::Fault;
using velmorix::test::provision;
using velmorix::test::Provisioned;
using velmorix::test::Recorded;
using velmorix::test::Scripted;
using velmorix::test::seconds;
using velmorix::test::TestService;
using Waits = velmorix::test::Waits<>;

namespace {

// Every wait between attempts a thousand times shorter: a millisecond for each second.
bool quick_pause(Clock::duration wait, std::stop_token stop) { return sleep_for(wait / 1000, stop); }
// The second value is how long a storage address may be used: 2'700'000 ms are 45 minutes, far
// longer than a test runs.
const UploadTiming k_quick{quick_pause, std::chrono::milliseconds(2'700'000)};

// Every progress report, in the order they came.
struct Reports {
  // Lets reports come from any thread. The tests read `seen` without it, once the upload has
  // returned.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // The function holds a pointer to this object, which therefore has to outlive the upload.
  ProgressFn fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      seen.emplace_back(done, total);
    };
  }
};

// Runs the upload code in the test's own process with an open session, so that waits can be
// replaced and the steps of a transfer called one by one.
class Upload : public ::testing::Test {
protected:
  void SetUp() override {
    m_key = provision();
    // tls() is virtual and is called here rather than in a constructor, where an override in a
    // derived class would not take effect yet.
    m_service = std::make_unique<TestService>(velmorix::test::ServiceOptions{.tls = tls(), .accounts = {m_key.file}});
    if (tls() == velmorix::test::Tls::yes) {
      // Has to be set before the session is opened, because the client in this process must trust
      // the CA made for this service.
      setenv("SSL_CERT_FILE", m_service->ca_file().c_str(), 1);
    }
    ASSERT_TRUE(m_service->started());
    std::ofstream(m_folder / "key") << m_key.api_key << "\n";
    Cli cli;
    cli.server = m_service->base();
    cli.key_file = m_folder / "key";
    auto session = open_session(cli.server, cli.key_file, NeedKey::yes);
    ASSERT_TRUE(session.has_value()) << text(session.error());
    m_session.emplace(std::move(*session));
  }
  // The environment belongs to the whole process, so a CA left set would reach the tests that
  // follow.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  virtual velmorix::test::Tls tls() const { return velmorix::test::Tls::no; }

  // A file of `size` bytes of a pattern that differs from block to block.
  LocalFile file(const std::string& name, std::uint64_t size) {
    const fs::path path = m_folder / name;
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) {
      // 131 * 1048576 has a low byte of 0, so the second term alone tells blocks apart: byte 0 is
      // 0 and byte 1048576 is 1. Blocks stored in the wrong order would show.
      bytes[i] = static_cast<char>((i * 131 + i / 1048576) & 0xff);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return LocalFile{std::nullopt, path, name, size};
  }

  // The whole transfer from creating it to completing it, with the ten-day lifetime and, unless
  // told otherwise, the shortened waits.
  Result<SentLink> send(std::vector<LocalFile> files, Reports& reports, const UploadTiming& timing = k_quick) {
    return send_transfer(*m_session, std::move(files), Lifetime{Lifetime::Kind::temporary}, std::nullopt, std::nullopt,
                         reports.fn(), timing);
  }

  // Finds the text anywhere in the path, so "/parts" gives the address requests of every transfer.
  std::vector<Recorded> requests_to(std::string_view prefix) {
    std::vector<Recorded> found;
    for (auto& r : m_service->requests()) {
      if (r.path.starts_with(prefix) || r.path.find(prefix) != std::string::npos) {
        found.push_back(std::move(r));
      }
    }
    return found;
  }

  // Declared before m_folder, which is initialized from it.
  velmorix::test::ScratchFolder m_scratch{"upload"};
  const fs::path m_folder = m_scratch.path();
  Provisioned m_key;
  std::unique_ptr<TestService> m_service;
  // Optional because a session can be opened only once SetUp has a service and a key file.
  std::optional<Session> m_session;
};

TEST_F(Upload, StoresEveryPartRetriesAFailureAndCompletes) {
  // Two parts of 8 blocks and a third of 1 block and 17 bytes; part 2 fails once.
  m_service->put_faults(2, {{.answer = {.status = 503}}});
  Reports reports;
  const auto sent = send({file("a.bin", 16 * 1048576 + 17), file("empty", 0)}, reports);
  ASSERT_TRUE(sent.has_value()) << text(sent.error());

  const auto stored = m_service->transfer(sent->id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->completed);
  EXPECT_FALSE(stored->deleted);
  EXPECT_EQ(stored->parts, (std::vector<std::uint64_t>{1, 2, 3}));
  // 16 full blocks and one of 17 bytes make 17 tags of 16 bytes: 16777233 + 272 = 16777505.
  const std::uint64_t sealed = 16 * 1048576 + 17 + 17 * 16;
  EXPECT_EQ(stored->sealed_size, sealed);

  const auto puts = requests_to("/_storage/");
  // One request for each of the three parts and a second one for part 2.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), [&](const Recorded& r) { return r.path.ends_with("/2"); }), 2);
  for (const auto& put : puts) {
    SCOPED_TRACE(put.target);
    EXPECT_EQ(put.method, "PUT");
    // Storage gets none of the service's headers but the user agent.
    EXPECT_EQ(put.header_names(), (std::vector<std::string>{"host", "user-agent", "content-length"}));
    EXPECT_EQ(put.header("user-agent"), "velmorix-cli/0.1.1");
  }
  // All addresses are asked for in one request, and the second try of part 2 uses the address it
  // already had.
  const auto asked = requests_to("/parts");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "{\"owner\":\"" + stored->owner + "\",\"parts\":[1,2,3]}");

  // Stops the test here if there are too few reports, before front() and back() are used on an
  // empty list.
  ASSERT_GE(reports.seen.size(), 4u);
  EXPECT_EQ(reports.seen.front(), std::make_pair(std::uint64_t{0}, sealed));
  EXPECT_EQ(reports.seen.back(), std::make_pair(sealed, sealed));
  EXPECT_EQ(reports.seen.size(), 4u); // the start, then one report per stored part
  // The link counts the empty file too, but its bytes are the plain ones, without the tags.
  EXPECT_EQ(sent->count, 2u);
  EXPECT_EQ(sent->bytes, 16u * 1048576 + 17);
}

// The total reported is 16 and not 0, since the lone tag is stored like any other part.
TEST_F(Upload, AnEmptyFileIsOnePartOfOneTag) {
  Reports reports;
  const auto sent = send({file("empty", 0)}, reports);
  ASSERT_TRUE(sent.has_value()) << text(sent.error());
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 16}, {16, 16}}));
  const auto streams = m_service->stored_streams(sent->id);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].size(), 16u);
}

TEST_F(Upload, StorageAnswersDecideEachPart) {
  // Each fault answers one try, or `times` tries, in order. A 5xx or 408 is tried again after a
  // wait that doubles from 1 second up to 30, with seven tries at most. A 403 brings one new
  // address without a wait, and a second 403 ends the upload. Other answers, even a 201, end it at
  // once.
  const struct {
    const char* name;
    std::vector<Fault> faults;
    std::optional<std::string> error; // none: stored
    std::size_t puts;
    // The request that opens every upload counts as 1; a 403 that leads to a new address makes it
    // 2.
    std::size_t address_requests;
    std::vector<std::chrono::seconds> waits; // between the attempts, in order
  } cases[] = {
      {"503 seven times",
       {{.answer = {.status = 503, .times = 7}}},
       "The server could not be reached: a part could not be sent (503)",
       7,
       1,
       seconds({1, 2, 4, 8, 16, 30})},
      {"503 six times", {{.answer = {.status = 503, .times = 6}}}, std::nullopt, 7, 1, seconds({1, 2, 4, 8, 16, 30})},
      {"403 then stored", {{.answer = {.status = 403}}}, std::nullopt, 2, 2, {}},
      // The 403 used up the first attempt without a wait, so the wait after the 500 is the second one.
      {"403, 500, 403",
       {{.answer = {.status = 403}}, {.answer = {.status = 500}}, {.answer = {.status = 403}}},
       "The server could not be reached: storage refused a part",
       3,
       2,
       seconds({2})},
      {"404", {{.answer = {.status = 404}}}, "The server could not be reached: storage refused a part (404)", 1, 1, {}},
      {"201", {{.answer = {.status = 201}}}, "The server could not be reached: storage refused a part (201)", 1, 1, {}},
      // libcurl sends the dropped request again by itself, within the second attempt.
      {"408 then dropped", {{.answer = {.status = 408}}, {.answer = {.drop = true}}}, std::nullopt, 3, 1, seconds({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service->reset();
    m_service->put_faults(1, c.faults);
    Reports reports;
    // Notes each wait that is asked for, so the half minute at the end of the list costs the test
    // nothing.
    Waits waits;
    const auto sent = send({file("small.txt", 1000)}, reports, UploadTiming{waits.pause()});
    ASSERT_EQ(sent.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(text(sent.error()), *c.error);
    }
    EXPECT_EQ(waits.asked, c.waits);
    // Counts what reached the service, including the request libcurl repeats on its own, which is
    // why the last case has 3 with a single wait.
    EXPECT_EQ(requests_to("/_storage/").size(), c.puts);
    EXPECT_EQ(requests_to("/parts").size(), c.address_requests);
    const auto made = m_service->transfers();
    ASSERT_EQ(made.size(), 1u);
    // A failed upload leaves no half-made transfer behind, and is never completed.
    EXPECT_EQ(made[0].deleted, c.error.has_value());
    EXPECT_EQ(requests_to("/complete").size(), c.error ? 0u : 1u);
  }
}

TEST_F(Upload, AFailedPartStopsTheOthersBeforeTheTransferIsRemoved) {
  // Both parts are refused with 503 and then 404. The first part to wait after its 503 is held in that wait
  // until the engine stops it; the other tries again at once, gets the 404 and ends the upload.
  m_service->put_faults(1, {{.answer = {.status = 503}}, {.answer = {.status = 404}}});
  m_service->put_faults(2, {{.answer = {.status = 503}}, {.answer = {.status = 404}}});
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex, like `seen_when_stopped`: the two parts ask for their waits from
  // different threads.
  std::vector<std::chrono::seconds> asked;
  std::optional<std::vector<Recorded>> seen_when_stopped; // the requests the service had when the held wait ended
  // Stands in for the wait between tries. The first caller is held for up to a minute, later ones
  // go on at once; false tells the engine that the wait was cut short by a stop.
  const Pause hold_the_first = [&](Clock::duration wait, std::stop_token stop) {
    {
      // The lock is let go before the long sleep, otherwise the other part could not get past this
      // point to its 404.
      std::lock_guard lock(mutex);
      asked.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
      if (asked.size() > 1) {
        return true;
      }
    }
    if (sleep_for(std::chrono::seconds(60), stop)) {
      return true; // never stopped: the upload goes on, and the check below fails a minute late
    }
    // Taken before this wait returns, so a removal in this list would mean that the engine did not
    // wait for its part to end.
    auto seen = m_service->requests();
    std::lock_guard lock(mutex);
    seen_when_stopped = std::move(seen);
    changed.notify_all();
    return false;
  };
  Reports reports;
  // One byte over 8 MiB makes two parts, the second of a single byte.
  const auto sent = send_transfer(*m_session, {file("big.bin", 8 * 1048576 + 1)}, Lifetime{Lifetime::Kind::keep},
                                  std::nullopt, std::nullopt, reports.fn(), UploadTiming{hold_the_first});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(text(sent.error()), "The server could not be reached: storage refused a part (404)");

  // The upload has ended when the held part's wait has been ended by its stop.
  std::unique_lock lock(mutex);
  // The condition is tested before waiting, so a notification that came earlier is not missed.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen_when_stopped.has_value(); }))
      << "the waiting part was never stopped";
  const auto removal_in = [](const std::vector<Recorded>& requests) {
    return std::find_if(requests.begin(), requests.end(),
                        [](const Recorded& r) { return r.path.ends_with("/delete"); });
  };
  EXPECT_EQ(removal_in(*seen_when_stopped), seen_when_stopped->end()) << "the transfer was removed first";
  // One wait of a second for each part after its 503; the 404 that follows is not tried again.
  EXPECT_EQ(asked, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));

  // Nothing in flight was left behind: the removal is the last request the service saw.
  const auto all = m_service->requests();
  const auto removal = removal_in(all);
  ASSERT_NE(removal, all.end());
  EXPECT_EQ(removal + 1, all.end()) << "a request after the removal: " << all.back().method << " " << all.back().target;
  EXPECT_EQ(requests_to("/_storage/").size(), 3u); // the held part's 503, the other's 503 and 404
  EXPECT_TRUE(requests_to("/complete").empty());
  // Only the report at the start: no part was stored. The total is 8388609 bytes and 9 tags,
  // 8388753 in all.
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8 * 1048576 + 1 + 9 * 16}}));
}

TEST_F(Upload, AddressAnswersThatDoNotServe) {
  // The size must be the sealed one, 1000 + 16 = 1016, so 1015 is refused. Column 16 in the third
  // error is the closing brace of that answer. An entry may be an object or a plain list of part,
  // address and size.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no address for part 1", R"({"urls":[]})", "The server gave no address for a part."},
      {"only another part", R"({"urls":[{"part":2,"url":"http://127.0.0.1:1/x","size":1016}]})",
       "The server gave no address for a part."},
      {"no urls", R"({"addresses":[]})",
       "The server's answer could not be read (missing field `urls` at line 1 column 16)."},
      {"another size", R"({"urls":[[1,"http://127.0.0.1:1/x",1015]]})", "The server asked for a part of another size."},
  };
  const std::vector<LocalFile> files{file("small.txt", 1000)};
  const std::vector<std::string> names{"small.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New keys mean a new id, so each case has a transfer of its own and a script under its own
    // path.
    auto keys = make_transfer_keys(std::nullopt);
    ASSERT_TRUE(keys.has_value());
    const auto plan = plan_parts(1000);
    ASSERT_TRUE(plan.has_value());
    const auto made = create_transfer(*m_session, *keys, *plan, Lifetime{Lifetime::Kind::keep}, std::nullopt);
    // Two layers: the outer one says whether the call worked, the inner one is empty when the
    // transfer existed already.
    ASSERT_TRUE(made.has_value() && made->has_value());
    // The path holds the id, so the script can be set only once the keys are made.
    m_service->script("/api/v1/transfers/" + id_text(keys->id) + "/parts", {Scripted{.body = c.body}});
    Reports reports;
    const auto set = upload_transfer(UploadJob{*m_session, files, names, *keys, *plan, reports.fn(), k_quick});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(text(set.error()), c.error);
  }
}

// Creating the same transfer twice must be harmless, because a create request whose answer got
// lost is sent again.
TEST_F(Upload, ATransferThatExistsAlreadyCountsAsMade) {
  const std::vector<LocalFile> files{file("a.txt", 10), file("b.txt", 5)};
  const std::vector<std::string> names{"a.txt", "b.txt"};
  auto keys = make_transfer_keys("pässword");
  ASSERT_TRUE(keys.has_value());
  const auto plan = plan_parts(15);
  ASSERT_TRUE(plan.has_value());
  const Lifetime lifetime{Lifetime::Kind::expires, 7200};
  const auto first = create_transfer(*m_session, *keys, *plan, lifetime, 3);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // A part is 8 blocks with their tags: 8 * (1048576 + 16) = 8388736.
  EXPECT_EQ((*first)->part_size, 8388736u);
  EXPECT_EQ((*first)->part_count, 1u);
  // The answer to the first request was lost; the repeat finds the transfer.
  const auto again = create_transfer(*m_session, *keys, *plan, lifetime, 3);
  ASSERT_TRUE(again.has_value()) << text(again.error());
  // Success without a layout: there is none to compare, and the upload goes by the plan made here.
  EXPECT_FALSE(again->has_value());

  Reports reports;
  const auto set = upload_transfer(UploadJob{*m_session, files, names, *keys, *plan, reports.fn(), k_quick});
  ASSERT_TRUE(set.has_value()) << text(set.error());
  EXPECT_EQ(set->size(), 43u);
  const auto stored = m_service->transfer(id_text(keys->id));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->completed);
  EXPECT_EQ(stored->download_limit, 3u);
  EXPECT_TRUE(stored->password_proof.has_value());
  const auto creates = requests_to("/api/v1/transfers");
  // Guards the index below. The exact number is of no interest, since the repeat and the later
  // requests for this transfer match as well.
  ASSERT_GE(creates.size(), 1u);
  // Pins the whole body, with its members in alphabetical order. The two files share one block, so
  // the sealed size is 15 + 16 = 31.
  EXPECT_EQ(creates[0].body, "{\"auth\":\"" + core::base64url(keys->keys.auth.bytes()) +
                                 "\",\"download_limit\":3,\"expires_in\":7200,\"id\":\"" + id_text(keys->id) +
                                 "\",\"owner\":\"" + keys->owner + "\",\"password_proof\":\"" +
                                 core::base64url(keys->keys.password_proof->bytes()) + "\",\"sealed_size\":31}");
}

// Ten bytes need one part, while the answer names two. Going on would cut the stream differently
// on the two sides, so the transfer is removed before any address is asked for.
TEST_F(Upload, ALayoutOtherThanOursRemovesTheTransfer) {
  m_service->script("/api/v1/transfers", {Scripted{.body = R"({"part_size":8388736,"part_count":2})"}});
  Reports reports;
  const auto sent = send({file("a.txt", 10)}, reports);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(text(sent.error()), "The server laid the transfer out otherwise than this program does. Update it.");
  const auto removals = requests_to("/delete");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_TRUE(requests_to("/parts").empty());
}

// Removal is a clean-up after a failure, so a silent server must not hold the program up.
TEST_F(Upload, RemovalGivesUpAfterItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  // A removal that is never answered.
  m_service->script_json("/api/v1/transfers/AAAAAAAAAAAAAAAAAAAAAA/delete", nlohmann::json::array({{{"hang", true}}}));
  delete_transfer(*m_session, "AAAAAAAAAAAAAAAAAAAAAA", "owner", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  // The lower bound shows that the call really waited for its answer and did not fail straight
  // away.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(requests_to("/delete").size(), 1u);
}

// The answers to the first four parts are held back for two seconds, so the arrival times show
// which requests overlapped.
TEST_F(Upload, AtMostFourPartsAreOnTheirWayAtOnce) {
  for (std::uint64_t part = 1; part <= 4; ++part) {
    m_service->put_faults(part, {{.answer = {.delay_head = 2.0}}});
  }
  Reports reports;
  // Four full parts of 8 MiB and a fifth of one byte.
  const auto sent = send({file("big.bin", 32 * 1048576 + 1)}, reports);
  ASSERT_TRUE(sent.has_value()) << text(sent.error());
  const auto puts = requests_to("/_storage/");
  ASSERT_EQ(puts.size(), 5u);
  double first_four_read = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(puts[i].path.ends_with("/5"));
    // The first four may arrive in any order, so the latest of them is looked for.
    first_four_read = std::max(first_four_read, puts[i].time);
  }
  EXPECT_TRUE(puts[4].path.ends_with("/5"));
  // Four went out together; the fifth only after one of them was answered.
  EXPECT_LT(first_four_read - puts[0].time, 1.8);
  // The delay is two seconds, so four requests within 1.8 cannot have waited for one another, and
  // a fifth after 2.0 must have waited for an answer.
  EXPECT_GE(puts[4].time - puts[0].time, 2.0);
  EXPECT_EQ(m_service->transfer(sent->id)->parts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(Upload, AnAddressOlderThanItsLifeIsFetchedAgain) {
  Reports reports;
  // The life given here is zero, so an address is already too old when its part is ready to go.
  const auto sent = send_transfer(*m_session, {file("a.txt", 10)}, Lifetime{Lifetime::Kind::keep}, std::nullopt,
                                  std::nullopt, reports.fn(), UploadTiming{quick_pause, {}});
  ASSERT_TRUE(sent.has_value()) << text(sent.error());
  // The batch before sealing, then one fresh address before the part is put.
  EXPECT_EQ(requests_to("/parts").size(), 2u);
  EXPECT_EQ(requests_to("/_storage/").size(), 1u);
}

// Runs with a TLS service; SetUp asks tls() and then also names the service's CA to the client.
class UploadOverTls : public Upload {
protected:
  velmorix::test::Tls tls() const override { return velmorix::test::Tls::yes; }
};

TEST_F(UploadOverTls, StorageAddressesMustBeHttps) {
  const std::vector<LocalFile> files{file("small.txt", 1000)};
  const std::vector<std::string> names{"small.txt"};
  auto keys = make_transfer_keys(std::nullopt);
  ASSERT_TRUE(keys.has_value());
  const auto plan = plan_parts(1000);
  ASSERT_TRUE(plan.has_value());
  const auto made = create_transfer(*m_session, *keys, *plan, Lifetime{Lifetime::Kind::keep}, std::nullopt);
  ASSERT_TRUE(made.has_value() && made->has_value()) << (made ? "" : text(made.error()));
  const std::string id = id_text(keys->id);
  // The right port and path with the wrong scheme, so that nothing but the scheme can be the
  // reason for the refusal.
  const std::string plain = "http://127.0.0.1:" + std::to_string(m_service->port()) + "/_storage/" + id + "/1";
  // The script holds one answer; the second upload below gets the service's own.
  m_service->script("/api/v1/transfers/" + id + "/parts",
                    {Scripted{.body = R"({"urls":[{"part":1,"url":")" + plain + R"(","size":1016}]})"}});
  Reports reports;
  // A failure here leaves the transfer in place, which lets the same keys and plan be used again
  // below. Removing it is left to send_transfer.
  const auto set = upload_transfer(UploadJob{*m_session, files, names, *keys, *plan, reports.fn(), k_quick});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(text(set.error()), "The server could not be reached: a part could not be sent (the server named a "
                               "storage address that is not https://)");
  // The address is refused before anything is sent to it.
  EXPECT_TRUE(requests_to("/_storage/").empty());

  // The service's own https:// address serves.
  const auto again = upload_transfer(UploadJob{*m_session, files, names, *keys, *plan, reports.fn(), k_quick});
  ASSERT_TRUE(again.has_value()) << text(again.error());
  EXPECT_EQ(requests_to("/_storage/").size(), 1u);
}

} // namespace
