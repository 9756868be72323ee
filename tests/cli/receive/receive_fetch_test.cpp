// The range fetch, in process, against the local test service holding links made
// by the independent writer.
#include "cli/receive/receive_fetch.hpp"

#include "cli/base/lib.hpp"
#include "cli/receive/receive.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_session.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

#include "tests/cli/link_writer.hpp"
#include "tests/cli/recorded_waits.hpp"
#include "tests/cli/service_fixture.hpp"
#include "tests/cli/whole_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
namespace fs = std::filesystem;
using velmorix::test::Fault;
using velmorix::test::LinkFile;
using velmorix::test::pattern;
using velmorix::test::read_whole;
using velmorix::test::Scripted;
using velmorix::test::seconds;
using velmorix::test::TestService;
using Waits = velmorix::test::Waits<>;
using velmorix::test::write_link;
using velmorix::test::WrittenLink;

namespace {

// Sealing adds 16 bytes to a block, so a full one takes 1048576 + 16 bytes, and block n of a
// stream starts at sealed offset n * B.
constexpr std::uint64_t B = 1048592; // a sealed full block
constexpr std::uint64_t MiB = 1048576;

// Blocks `first` up to but not including `end` become bytes first * B to end * B, with the upper
// bound cut to the sealed size. For blocks 16 to 24 of a stream sealed to 20 * B + 19 bytes, 24 *
// B lies past the end, so `to` is 20 * B + 19.
TEST(SealedSpan, EndsAtTheSealedSize) {
  const struct {
    std::uint64_t sealed, first, end, from, to;
  } cases[] = {
      {16, 0, 1, 0, 16},                              // an empty stream: its one empty block
      {8 * B, 0, 8, 0, 8 * B},                        // exactly 8 MiB: one range
      {8 * B + 17, 8, 9, 8 * B, 8 * B + 17},          // 8 MiB + 1: the second range is one byte's block
      {20 * B + 3 + 16, 16, 24, 16 * B, 20 * B + 19}, // a last range shorter than its width
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    const auto span = cli::sealed_span(c.sealed, c.first, c.end);
    EXPECT_EQ(span.from, c.from);
    EXPECT_EQ(span.to, c.to);
  }
}

// One range of a stream of 1 MiB + 1 byte (two blocks), fetched directly.
class Fetch : public ::testing::Test {
protected:
  // The order matters: the session needs the address of a running service, and the link must exist
  // before it is seeded and its key decoded. A failed ASSERT here keeps the test body from running
  // on a half-built fixture.
  void SetUp() override {
    ASSERT_TRUE(service.started());
    auto opened = cli::open_session(service.base(), std::nullopt, cli::NeedKey::no);
    ASSERT_TRUE(opened.has_value());
    session.emplace(std::move(*opened));
    link = write_link({{"f", pattern(MiB + 1, 5)}});
    service.seed(link.seeded());
    key = std::make_shared<const core::ContentCipher>(core::decode_exact(link.content_keys[0], 32)->bytes());
  }
  // A direct source with an empty url is pointed at the seeded object in the local service; any
  // other source is passed on as given. The sealed size is 1 MiB + 1 + 2 * 16 = 1048609 bytes: a
  // full block of 1048592 and a last one of 17.
  cli::RangeFetch range(std::uint64_t first, std::uint64_t end, cli::DownloadSource source = {}) {
    if (std::holds_alternative<cli::DownloadSource::Direct>(source.value) &&
        std::get<cli::DownloadSource::Direct>(source.value).url.empty()) {
      source = {cli::DownloadSource::Direct{service.base() + "/_storage/" + link.id}};
    }
    return cli::RangeFetch{link.id, link.auth, source,       session->connection.client, key, MiB + 1 + 32, 2,
                           first,   end,       waits.pause()};
  }
  // The pattern must have the size and seed used in SetUp. substr stops at the end of the text, so
  // blocks 1 to 2 give the single last byte although a whole MiB is asked for.
  std::string expected_plain(std::uint64_t first, std::uint64_t end) const {
    const std::string all = pattern(MiB + 1, 5);
    return all.substr(first * MiB, (end - first) * MiB);
  }
  // The length comes from `size`, not from the extent of `bytes()`, so only the plaintext the
  // range reports is compared.
  static std::string as_text(const cli::RangePlain& plain) {
    return {reinterpret_cast<const char*>(plain.bytes().data()), plain.size};
  }

  // Members are destroyed in reverse order, so the service outlives the session whose client talks
  // to it.
  TestService service;
  std::optional<cli::Session> session;
  WrittenLink link;
  std::shared_ptr<const core::ContentCipher> key;
  Waits waits;
};

// These answers are final: asking again could not be expected to change them, so the fetch must
// return without a single wait. Faults that are worth another attempt are covered by the next
// test.
TEST_F(Fetch, JudgesStorageAnswersAtOnce) {
  const std::string decrypt = "A part of the download does not decrypt: it was changed, or the link is not whole.";
  const std::string other_bytes = "Storage gave back other bytes than the file list accounts for.";
  // A 200 is accepted only when the range is the whole object, as with blocks 0 to 2. A body of
  // the wrong length is refused for its length; one of exactly B bytes gets as far as decryption
  // and fails there. In the last row, byte 16 is the final one of the 17-byte block, past its
  // single byte of content.
  const struct {
    const char* what;
    std::optional<Fault> fault;
    std::uint64_t first, end;
    std::string error; // empty: the range's plaintext
  } cases[] = {
      {"206", std::nullopt, 0, 1, ""},
      {"206 last block", std::nullopt, 1, 2, ""},
      {"200 for the whole object", Fault{Scripted{.status = 200}}, 0, 2, ""},
      {"200 for a part", Fault{Scripted{.status = 200}}, 0, 1, "Storage gave back other bytes than were asked for."},
      {"416", Fault{Scripted{.status = 416}}, 0, 1, "Storage gave back other bytes than were asked for."},
      {"403", Fault{Scripted{.status = 403}}, 0, 1,
       "The server could not be reached: the download's address ran out; run the command again"},
      {"404", Fault{Scripted{.status = 404}}, 0, 1, "There is nothing at that link, or it has ended."},
      {"400", Fault{Scripted{.status = 400}}, 0, 1, "The server could not be reached: storage refused (400)"},
      {"one byte short", Fault{Scripted{}, 1}, 0, 1, "Storage gave back other bytes than the file list accounts for."},
      // Bytes of another length are that fault, before any of them is opened.
      {"a longer body, as its head says", Fault{Scripted{.body_size = B + 100}}, 0, 1, other_bytes},
      {"a shorter body, as its head says", Fault{Scripted{.body_size = 100}}, 0, 1, other_bytes},
      {"a body in chunks without end", Fault{Scripted{.body_size = 64 * MiB, .chunked = true}}, 0, 2, other_bytes},
      {"a body in chunks one byte long", Fault{Scripted{.body_size = B + 1, .chunked = true}}, 0, 1, other_bytes},
      {"a body in chunks of the length asked", Fault{Scripted{.body_size = B, .chunked = true}}, 0, 1, decrypt},
      {"a flipped bit", Fault{Scripted{}, std::nullopt, 100}, 0, 1, decrypt},
      {"a flipped tag", Fault{Scripted{}, std::nullopt, 16}, 1, 2, decrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder is shared by all rows, so it is emptied before each one.
    waits.asked.clear();
    if (c.fault) {
      // The fault is armed for the sealed offset at which the range starts: 0 for block 0, B for
      // block 1.
      service.get_faults(c.first * B, {*c.fault}, link.id);
    }
    const auto got = cli::fetch_range(range(c.first, c.end), {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << cli::text(got.error());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a MiB of bytes, as
      // EXPECT_EQ would.
      EXPECT_TRUE(as_text(*got) == expected_plain(c.first, c.end));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(cli::text(got.error()), c.error);
    }
    EXPECT_TRUE(waits.asked.empty()); // none of these is tried again
  }
}

// Seven attempts leave room for six waits, which double from 1 second and end at 30 instead of 32.
// Six 503 answers are therefore survived by the seventh attempt, while a seventh 503 ends the
// fetch with no wait after it. A cut body, a 408 and a 429 each cost one attempt and the first
// wait.
TEST_F(Fetch, TriesSevenTimesWithGrowingWaits) {
  const struct {
    const char* what;
    Fault fault;
    std::vector<std::chrono::seconds> waits;
    std::string error;
  } cases[] = {
      {"503 six times", {Scripted{.status = 503, .times = 6}}, seconds({1, 2, 4, 8, 16, 30}), ""},
      {"503 seven times",
       {Scripted{.status = 503, .times = 7}},
       seconds({1, 2, 4, 8, 16, 30}),
       "The server could not be reached: part of the download did not come (503)"},
      {"a body cut short", {Scripted{.cut_after = 10}}, seconds({1}), ""},
      {"408", {Scripted{.status = 408}}, seconds({1}), ""},
      {"429", {Scripted{.status = 429}}, seconds({1}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    waits.asked.clear();
    service.get_faults(0, {c.fault}, link.id);
    const auto got = cli::fetch_range(range(0, 2), {});
    EXPECT_EQ(waits.asked, c.waits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << cli::text(got.error());
      EXPECT_TRUE(as_text(*got) == expected_plain(0, 2));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(cli::text(got.error()), c.error);
    }
  }
}

TEST_F(Fetch, RefusesAPlainHttpAddressOfAnotherServer) {
  // The session's server is plain http on this computer, so only an https address of anything else passes;
  // an address that does not start with either scheme fails every attempt.
  const auto got = cli::fetch_range(range(0, 1, {cli::DownloadSource::Direct{"ftp://127.0.0.1/x"}}), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(cli::text(got.error()), "The server could not be reached: part of the download did not come (the "
                                    "server named a storage address that is not https://)");
  // A refused address counts as a failed attempt and not as a final answer, so the whole schedule
  // is waited out before the error is returned.
  EXPECT_EQ(waits.asked, seconds({1, 2, 4, 8, 16, 30}));
}

// With a slow source, each attempt first asks the service for a storage address and then fetches
// from it. A too-soon refusal of that first request is waited out inside the same attempt.
TEST_F(Fetch, SlowedPiecesWaitOutTooSoonWithoutUsingAnAttempt) {
  const std::string piece = "/api/transfers/" + link.id + "/piece";
  const std::string storage = service.base() + "/_storage/" + link.id;
  // The waits asked for are held between 1 and 60 seconds: 300 becomes 60, 0 becomes 1, and an
  // answer that names none also gives 1. The fourth answer leads to the storage 500 armed below,
  // and the fifth serves the second attempt.
  service.script(piece,
                 {Scripted{.status = 429, .refusal = "too-soon", .retry_after = 300},
                  Scripted{.status = 429, .refusal = "too-soon", .retry_after = 0},
                  Scripted{.status = 429, .refusal = "too-soon"}, Scripted{.body = "{\"url\":\"" + storage + "\"}"},
                  Scripted{.body = "{\"url\":\"" + storage + "\"}"}});
  service.get_faults(B, {Fault{Scripted{.status = 500}}}, link.id);
  const auto got = cli::fetch_range(range(1, 2, {cli::DownloadSource::Slow{"the pass", 1}}), {});
  ASSERT_TRUE(got.has_value()) << cli::text(got.error());
  EXPECT_TRUE(as_text(*got) == expected_plain(1, 2));
  // The last 1 shows that the refusals were not counted: had they used up three attempts, the wait
  // after the storage failure would be 8.
  EXPECT_EQ(waits.asked, seconds({60, 1, 1, 1})); // three too-soon waits, then one wait between attempts
  int pieces = 0;
  for (const auto& r : service.requests()) {
    if (r.path == piece) {
      ++pieces;
      // The link's auth value travels in the body, and no authorization header may go with it.
      EXPECT_FALSE(r.header("authorization").has_value());
      // The text is compared whole, so the order of the fields counts too. `to` is exclusive: it
      // is the sealed size, 1048609, while the last byte has offset 1048608.
      EXPECT_EQ(r.body, "{\"auth\":\"" + link.auth + "\",\"from\":" + std::to_string(B) +
                            ",\"pass\":\"the pass\",\"to\":" + std::to_string(MiB + 1 + 32) + "}");
    }
  }
  EXPECT_EQ(pieces, 5); // each attempt asks for its own address
}

// Only too-soon is waited out. A not-found refusal ends the range at the first request, with the
// same message that a 404 from storage gives.
TEST_F(Fetch, AnotherRefusalOfAPieceEndsTheRange) {
  service.script("/api/transfers/" + link.id + "/piece", {Scripted{.status = 404, .refusal = "not-found"}});
  const auto got = cli::fetch_range(range(0, 1, {cli::DownloadSource::Slow{"p", 1}}), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(cli::text(got.error()), "There is nothing at that link, or it has ended.");
  EXPECT_TRUE(waits.asked.empty());
}

// Blocks that arrived whole before a stall are kept, and the next attempt starts at the first
// incomplete one. That progress does not restart the count: one stall at block 0 and six at block
// 1 make up the seven attempts.
TEST_F(Fetch, AStallIsAFailedAttemptAndTheNextAsksFromTheBlockItStoppedIn) {
  // The short limit matters because a stall is real time spent: seven of them take about three and
  // a half seconds here.
  auto quick = cli::make_client(service.base(), cli::Limits{.body_stall = std::chrono::milliseconds(500)});
  ASSERT_TRUE(quick.has_value());
  // The first answer stalls inside the second block, each later one at once.
  service.get_faults(0, {Fault{Scripted{.stall_after = B + 5}}}, link.id);
  // After the first stall the fetch asks from offset B, so the remaining six faults are armed
  // there. Each stops after 10 of the last block's 17 bytes, so that block is never complete.
  service.get_faults(B, std::vector<Fault>(6, Fault{Scripted{.stall_after = 10}}), link.id);
  cli::RangeFetch fetch = range(0, 2);
  // Only the client is exchanged; the waits are still recorded by the fixture.
  fetch.client = *quick;
  std::vector<std::size_t> blocks;
  const auto got = cli::fetch_blocks(fetch,
                                     [&](std::span<const std::uint8_t> plain) -> cli::Result<void> {
                                       blocks.push_back(plain.size());
                                       return {};
                                     },
                                     {});
  // The fetch fails even though a block was already handed on, so a receiver of blocks must be
  // ready for an error after it has taken some.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(cli::text(got.error()),
            "The server could not be reached: part of the download did not come (the connection stalled)");
  EXPECT_EQ(blocks, std::vector<std::size_t>{MiB}); // the first block, handed on once
  EXPECT_EQ(waits.asked, seconds({1, 2, 4, 8, 16, 30}));
  std::vector<std::string> ranges;
  for (const auto& r : service.requests()) {
    // A request without a range header would show up as an empty text, so the comparison below
    // also proves that nothing else was asked of the service.
    ranges.push_back(r.header("range").value_or(""));
  }
  // Range headers name the last byte, hence the - 1: bytes=0-1048608 once, then
  // bytes=1048592-1048608 six times.
  std::vector<std::string> expected(6, "bytes=" + std::to_string(B) + "-" + std::to_string(MiB + 1 + 32 - 1));
  expected.insert(expected.begin(), "bytes=0-" + std::to_string(MiB + 1 + 32 - 1));
  EXPECT_EQ(ranges, expected);
}

} // namespace
