// The download engine and the range fetch, in process, against the local test service holding links made
// by the independent writer.
#include "cli/receive_download.hpp"

#include "cli/api.hpp"
#include "cli/api_session.hpp"
#include "cli/receive.hpp"
#include "cli/lib.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

#include "link_writer.hpp"
#include "program_runner.hpp"
#include "service_fixture.hpp"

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
using velmorix::test::TestService;
using velmorix::test::write_link;
using velmorix::test::WrittenLink;

namespace {

constexpr std::uint64_t B = 1048592; // a sealed full block
// Plaintext of a full block, 16 bytes less than B. A stream takes 16 bytes more for each block and
// has at least one block, even when empty: 9 * MiB + 1 bytes make ten blocks and 160 bytes more.
constexpr std::uint64_t MiB = 1048576;

// Keeps every report in the order it came, so that a test can compare the whole sequence and
// notice one that is missing, doubled or out of order.
class Ticks final : public cli::ProgressSink {
public:
  void tick(std::uint64_t done, std::uint64_t total) override { ticks.emplace_back(done, total); }
  void speed_notice(bool full_speed) override { notices.push_back(full_speed); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks;
  std::vector<bool> notices;
};

// The waits a fetch asked for, without waiting.
struct Waits {
  std::vector<std::chrono::seconds> asked;
  // The function handed out points back to this object, which must stay in place as long as a
  // fetch may call it. It returns true at once, without looking at the stop token. Waits are cut
  // down to whole seconds when noted, so 1.9 seconds would be recorded as 1.
  cli::Pause pause() {
    return [this](cli::Clock::duration wait, std::stop_token) {
      asked.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
      return true;
    };
  }
};
// A duration is not made from a bare number implicitly, so a list such as {1, 2, 4} cannot
// initialise the vector directly.
std::vector<std::chrono::seconds> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::seconds> out;
  for (int v : values) {
    out.emplace_back(v);
  }
  return out;
}

std::vector<fs::path> part_files(const fs::path &folder) {
  std::vector<fs::path> parts;
  // The folder has to exist, or the iterator throws. SetUp makes "out" before any test asks.
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().string().ends_with(".velmorix-part")) {
      parts.push_back(entry.path());
    }
  }
  return parts;
}

// Runs the engine inside the test process, against a service and a session of its own. A test goes
// through prepare, which puts the link into the service and builds what the engine takes, sets its
// faults and then calls download.
class Download : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    home = fs::path(::testing::TempDir()) / ("velmorix-dl-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home / "out");
    // The environment is set before the session is opened, so that the session reads nothing of
    // the user's own folder or key. It belongs to the whole process and stays changed after the
    // test.
    setenv("APPDATA", home.c_str(), 1);
    unsetenv("VELMORIX_KEY");
    auto opened = cli::open_session(service.base(), std::nullopt, cli::NeedKey::no);
    ASSERT_TRUE(opened.has_value());
    session.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(home); }

  // Seeds the link and describes it as `get` would after opening it.
  struct Prepared {
    // The parts are tied by position: paths[i] is where list.files[i] goes, and sources[i] is
    // where streams[i] comes from. A stream names its files as a half-open span of indexes into
    // the list.
    core::Manifest list;
    std::vector<cli::DownloadStream> streams;
    std::vector<fs::path> paths;
    std::vector<cli::DownloadSource> sources;
  };
  Prepared prepare(const WrittenLink &link) {
    service.seed(link.seeded());
    Prepared p;
    auto list = core::parse_manifest(link.list);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is noted
    // here and an empty result is returned.
    EXPECT_TRUE(list.has_value());
    if (!list) {
      return p;
    }
    p.list = std::move(*list);
    const std::string address = service.base() + "/_storage/" + link.id;
    // The number of content keys tells the two layouts apart. A per-file link of a single file has
    // one key as well and is treated as one stream, which describes the same files.
    const bool per_file = link.content_keys.size() > 1;
    for (std::size_t i = 0; i < link.content_keys.size(); ++i) {
      auto key = core::decode_exact(link.content_keys[i], 32);
      // One stream spans all files, 0 to files.size(); with a stream per file, stream i holds file
      // i alone.
      const std::size_t first = per_file ? i : 0, end = per_file ? i + 1 : p.list.files.size();
      std::uint64_t size = 0;
      for (std::size_t f = first; f < end; ++f) {
        size += p.list.files[f].size;
      }
      // The stored size is worked out from the sizes in the list, not asked of the service. Two
      // files of 1000 and 24 bytes in one stream give 1024 bytes of plaintext, one block and so
      // 1040 stored bytes.
      p.streams.push_back({std::move(*key), first, end, core::sealed_size_of(size), size});
      p.sources.push_back({cli::DownloadSource::Direct{per_file ? address + "?stream=" + std::to_string(i) : address}});
    }
    for (const auto &file : p.list.files) {
      p.paths.push_back(home / "out" / file.name);
    }
    return p;
  }
  // Moves the sources out of p, so a prepared link is good for one download; a second one needs a
  // new prepare.
  cli::Result<void> download(Prepared &p, const WrittenLink &link, cli::Overwrite overwrite = cli::Overwrite::no) {
    return cli::download_streams(cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth, p.list.files,
                                                  p.streams, p.paths, ticks, overwrite});
  }

  // Declared before session, so it is destroyed after it and the server outlives the client that
  // talks to it.
  TestService service;
  fs::path home;
  std::optional<cli::Session> session;
  Ticks ticks;
};

// Blocks are given as a half-open span and turned into byte offsets, also half open. The end is
// cut at the stored size: in the last case block 24 would end at 24 * B, but the stream stops at
// 20 * B + 19.
TEST(SealedSpan, EndsAtTheSealedSize) {
  const struct {
    std::uint64_t sealed, first, end, from, to;
  } cases[] = {
      {16, 0, 1, 0, 16},                              // an empty stream: its one empty block
      {8 * B, 0, 8, 0, 8 * B},                        // exactly 8 MiB: one range
      {8 * B + 17, 8, 9, 8 * B, 8 * B + 17},          // 8 MiB + 1: the second range is one byte's block
      {20 * B + 3 + 16, 16, 24, 16 * B, 20 * B + 19}, // a last range shorter than its width
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sealed);
    const auto span = cli::sealed_span(c.sealed, c.first, c.end);
    EXPECT_EQ(span.from, c.from);
    EXPECT_EQ(span.to, c.to);
  }
}

// Progress counts stored bytes, so the empty file adds 16. The big file has ten blocks: its first
// range adds 8 * B and its second B + 17, which brings the sum to the total. The total is the same
// in every report.
TEST_F(Download, WritesEveryStreamAndCountsSealedBytesOnceARange) {
  const std::vector<LinkFile> files = {{"a.txt", pattern(1000)}, {"e", ""}, {"d/b.bin", pattern(9 * MiB + 1, 2)}};
  const WrittenLink link = write_link(files, {"--per-file"});
  Prepared p = prepare(link);
  const auto done = download(p, link);
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  for (const auto &file : files) {
    EXPECT_EQ(read_whole(home / "out" / file.name), file.content) << file.name;
  }
  EXPECT_TRUE(fs::exists(home / "out" / "e"));
  EXPECT_TRUE(part_files(home / "out").empty());
  const std::uint64_t total = 1016 + 16 + (9 * MiB + 1 + 10 * 16);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {1016, total}, {1032, total}, {1032 + 8 * B, total}, {total, total}};
  EXPECT_EQ(ticks.ticks, expected);
}

TEST_F(Download, RangesThatFinishOutOfOrderAreWrittenInOrder) {
  const std::vector<LinkFile> files = {{"one", pattern(3 * MiB, 3)}, {"two", pattern(17 * MiB + 3, 4)}};
  const WrittenLink link = write_link(files);
  Prepared p = prepare(link);
  Fault late;
  // Holds the first range back for a second while the other two can arrive. Their bytes belong
  // behind the first range in the files, so writing them as they come would show in the content.
  late.answer.delay_head = 1.0; // the first range comes last
  service.get_faults(0, {late}, link.id);
  const auto done = download(p, link);
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  EXPECT_EQ(read_whole(home / "out" / "one"), files[0].content);
  EXPECT_EQ(read_whole(home / "out" / "two"), files[1].content);
  // The order of arrival is open, so a collection without it is compared. It keeps duplicates, and
  // a range that was asked for twice would therefore be noticed.
  std::multiset<std::string> ranges;
  for (const auto &r : service.requests()) {
    if (r.method == "GET") {
      ranges.insert(r.header("range").value_or(""));
    }
  }
  // 20 MiB + 3 bytes make 21 blocks and 21 * 16 = 336 bytes more. The third range starts at 16 * B
  // = 16777472 and has five blocks, the last of them with three bytes of plaintext.
  const std::uint64_t sealed = 20 * MiB + 3 + 21 * 16;
  EXPECT_EQ(ranges, (std::multiset<std::string>{"bytes=0-8388735", "bytes=8388736-16777471",
                                                "bytes=16777472-" + std::to_string(sealed - 1)}));
}

TEST_F(Download, FilesOfAnySizeAndPlaceInTheStreamComeOutWhole) {
  // Sizes around the 4 KiB blocks that are written past the system's cache and around the ranges, so files
  // start and end inside blocks and ranges, and on their edges.
  const std::vector<LinkFile> files = {{"a", pattern(4095, 5)},           {"b", pattern(4097, 6)},
                                       {"c", pattern(8 * MiB - 3, 7)},    {"d", pattern(1, 8)},
                                       {"e", pattern(9 * MiB + 4096, 9)}, {"f", pattern(3 * 4096, 10)}};
  // In one stream a file starts where the one before it stopped: "a" ends at 4095, one short of an
  // edge, and "b" at 4095 + 4097 = 8192, right on one. With a stream per file each starts at 0
  // instead, so the same sizes meet other edges.
  for (const bool per_file : {false, true}) {
    SCOPED_TRACE(per_file ? "a stream per file" : "one stream");
    // The files of the first pass would otherwise be in the way of the second, which does not
    // overwrite.
    fs::remove_all(home / "out");
    fs::create_directories(home / "out");
    const WrittenLink link = write_link(files, per_file ? std::vector<std::string>{"--per-file"}
                                                        : std::vector<std::string>{});
    Prepared p = prepare(link);
    const auto done = download(p, link);
    ASSERT_TRUE(done.has_value()) << cli::text(done.error());
    for (const auto &file : files) {
      EXPECT_TRUE(read_whole(home / "out" / file.name) == file.content) << file.name;
    }
  }
}

// The engine makes a part file only where none exists and fails otherwise, so it cannot destroy
// one that is not its own. Replacing a part file left by an earlier run, as `get` does, is thus
// not done by download_streams.
TEST_F(Download, NeverEmptiesAPartFileThatIsThere) {
  const std::vector<LinkFile> files = {{"a.txt", "first"}, {"b.txt", "second"}};
  const WrittenLink link = write_link(files);
  Prepared p = prepare(link);
  std::ofstream(home / "out" / "b.txt.velmorix-part") << "someone's";
  const auto done = download(p, link);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(cli::text(done.error()), (home / "out" / "b.txt.velmorix-part").string() + ": File exists");
  EXPECT_EQ(read_whole(home / "out" / "a.txt"), "first"); // finished before the failure: it stays
  EXPECT_EQ(read_whole(home / "out" / "b.txt.velmorix-part"), "someone's");
  EXPECT_FALSE(fs::exists(home / "out" / "a.txt.velmorix-part"));
}

TEST_F(Download, ReplacesAFileAtTheTargetOnlyWhenToldTo) {
  const struct {
    cli::Overwrite overwrite;
    std::string error;
    std::string left;
  } cases[] = {
      {cli::Overwrite::no, " is there already. Choose another folder with -o, or write over it with --force.", "mine"},
      {cli::Overwrite::yes, "", "theirs"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.left);
    const WrittenLink link = write_link({{"a.txt", "theirs"}});
    // Without leave to overwrite, the existing file must survive even though the download itself
    // succeeded, and the finished part file is dropped. This is decided when the file is put in
    // place, since an earlier look could not have seen it.
    Prepared p = prepare(link);
    // Planning found nothing there; the file came while the download ran.
    std::ofstream(home / "out" / "a.txt") << "mine";
    const auto done = download(p, link, c.overwrite);
    EXPECT_EQ(done.has_value(), c.error.empty());
    if (!done) {
      EXPECT_EQ(cli::text(done.error()), (home / "out" / "a.txt").string() + c.error);
    }
    EXPECT_EQ(read_whole(home / "out" / "a.txt"), c.left);
    EXPECT_TRUE(part_files(home / "out").empty());
    fs::remove(home / "out" / "a.txt");
  }
}

TEST_F(Download, AFailureStopsTheFetchesStillRunning) {
  const std::vector<LinkFile> files = {{"big", pattern(20 * MiB, 11)}};
  // Byte 10 lies in block 0, so the first range fails to decrypt. The other two ranges never get
  // an answer. The call can return soon only if the failure cancels them, which the limit of ten
  // seconds checks.
  const WrittenLink link = write_link(files, {"--flip", "10"});
  Prepared p = prepare(link);
  Fault hang;
  hang.answer.hang = true;
  service.get_faults(8 * B, {hang}, link.id);
  service.get_faults(16 * B, {hang}, link.id);
  const auto started = std::chrono::steady_clock::now();
  const auto done = download(p, link);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(cli::text(done.error()),
            "A part of the download does not decrypt: it was changed, or the link is not whole.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(home / "out" / "big"));
  EXPECT_TRUE(part_files(home / "out").empty());
}

// A slowed link as the service hands it out: the pass of a fresh unlock.
std::string unlock_pass(const cli::Session &session, const WrittenLink &link) {
  // Needs a link that is seeded and already slowed, because an unlock of any other has no pass to
  // give. Each call is an unlock of its own.
  const auto answer = cli::call(session.connection, "/api/transfers/" + link.id + "/unlock",
                                std::make_shared<const std::string>("{\"auth\":\"" + link.auth + "\"}"));
  EXPECT_TRUE(answer.has_value());
  if (!answer) {
    return "";
  }
  const auto reply = cli::read_answer<cli::UnlockReply>(*answer);
  // As a value has to be returned, a failure is noted and an empty pass goes back to the caller.
  EXPECT_TRUE(reply.has_value() && reply->slow.has_value());
  return reply && reply->slow ? reply->slow->pass : "";
}

// The `from` of every piece the service answered, and the Range of every storage GET, in order.
std::vector<std::string> pieces_and_ranges(TestService &service, const std::string &id) {
  std::vector<std::string> seen;
  for (const auto &r : service.requests()) {
    if (r.path == "/api/transfers/" + id + "/piece") {
      // Cuts the number out of the JSON text: `"from":` is 7 characters long, and the value runs
      // to the next comma. This relies on another field following it, as "pass" does. Piece
      // requests are listed whatever their answer was.
      const auto from = r.body.find("\"from\":");
      seen.push_back("piece " + r.body.substr(from + 7, r.body.find(',', from) - from - 7));
    } else if (r.method == "GET") {
      // A GET without a Range header shows up as "whole", so a fetch that dropped the header would
      // not pass unnoticed.
      seen.push_back(r.header("range").value_or("whole"));
    }
  }
  return seen;
}

TEST_F(Download, ASlowedPieceAsWideAsTheStreamIsOpenedBlockByBlock) {
  // 64 blocks, all in one piece: the engine still holds one sealed block of the answer at a time.
  const std::vector<LinkFile> files = {{"a.bin", pattern(40 * MiB + 7, 21)}, {"b.bin", pattern(23 * MiB, 22)}};
  const WrittenLink link = write_link(files);
  Prepared p = prepare(link);
  // Has to come before unlock_pass below, which expects the unlock to report a slowed link.
  service.slow_down(link.id, velmorix::test::Slowed{.piece_bytes = 64 * B});
  // Replaces the direct address from prepare. The 64 is the number of blocks to a piece and agrees
  // with the piece_bytes set on the service, so the whole stream fits into one.
  p.sources = {{cli::DownloadSource::Slow{unlock_pass(*session, link), 64}}};
  cli::HeldBytes held;
  const auto done = cli::download_streams(cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth,
                                                           p.list.files, p.streams, p.paths, ticks,
                                                           cli::Overwrite::no, &held});
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  for (const auto &file : files) {
    EXPECT_TRUE(read_whole(home / "out" / file.name) == file.content) << file.name;
  }
  // 40 MiB + 7 and 23 MiB make 63 MiB + 7 bytes, which is 64 blocks. The second file starts 7
  // bytes into block 40, so the engine also has to split a block between two files.
  const std::uint64_t sealed = 63 * MiB + 7 + 64 * 16;
  EXPECT_EQ(pieces_and_ranges(service, link.id),
            (std::vector<std::string>{"piece 0", "bytes=0-" + std::to_string(sealed - 1)}));
  // A peak of zero would mean that nothing was counted, and the upper bound would then prove
  // nothing.
  EXPECT_GT(held.peak(), 0u);
  EXPECT_LE(held.peak(), B);
  // The piece is as wide as the stream, so there is a single range and a single report, at the
  // end.
  EXPECT_EQ(ticks.ticks, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{sealed, sealed}}));
}

// Blocks 0 to 2 are whole and already written when the connection ends; the 500 bytes of block 3
// cannot be opened and are dropped. The fetch asks for a new piece from 3 * B = 3145776, not from
// 0 and not from the byte where it was cut. Writing a block twice would show in the content.
TEST_F(Download, ASlowedPieceCutShortGoesOnFromTheFirstBlockNotWritten) {
  const std::vector<LinkFile> files = {{"f.bin", pattern(10 * MiB - 3, 23)}};
  const WrittenLink link = write_link(files);
  Prepared p = prepare(link);
  service.slow_down(link.id, velmorix::test::Slowed{.piece_bytes = 10 * B});
  p.sources = {{cli::DownloadSource::Slow{unlock_pass(*session, link), 10}}};
  // Three blocks and part of the fourth come, then the connection is cut.
  service.get_faults(0, {Fault{Scripted{.cut_after = 3 * B + 500}}}, link.id);
  const auto done = download(p, link);
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  EXPECT_TRUE(read_whole(home / "out" / "f.bin") == files[0].content);
  const std::uint64_t sealed = 10 * MiB - 3 + 160;
  EXPECT_EQ(pieces_and_ranges(service, link.id),
            (std::vector<std::string>{"piece 0", "bytes=0-" + std::to_string(sealed - 1),
                                      "piece " + std::to_string(3 * B),
                                      "bytes=" + std::to_string(3 * B) + "-" + std::to_string(sealed - 1)}));
  EXPECT_TRUE(part_files(home / "out").empty());
}

// Creates a file when the engine reports a given range, as another program might at any moment.
class Meddler final : public cli::ProgressSink {
public:
  Meddler(std::size_t at, fs::path path) : m_at(at), m_path(std::move(path)) {}
  void tick(std::uint64_t, std::uint64_t) override {
    // Reports are counted from 1. The file is created inside the engine's own call, so it appears
    // at a fixed point of the download and not at a moment that depends on timing.
    if (++m_ticks == m_at) {
      std::ofstream(m_path) << "someone's";
    }
  }
  void speed_notice(bool) override {}

private:
  std::size_t m_at;
  std::size_t m_ticks = 0;
  fs::path m_path;
};

TEST_F(Download, TheCleanUpLeavesFilesAlreadyInPlace) {
  const std::vector<LinkFile> files = {{"a.txt", pattern(100, 12)}, {"b.bin", pattern(9 * MiB, 13)}};
  const WrittenLink link = write_link(files, {"--wrong-sha", "1"});
  Prepared p = prepare(link);
  // a.txt is finished with the first range; the path its part file had is taken before b.bin fails.
  Meddler meddler(2, home / "out" / "a.txt.velmorix-part");
  const auto done = cli::download_streams(
      cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth, p.list.files, p.streams, p.paths, meddler});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(cli::text(done.error()),
            (home / "out" / "b.bin").string() + " does not match the fingerprint the link gives it, and was not kept.");
  EXPECT_EQ(read_whole(home / "out" / "a.txt"), files[0].content);
  // The engine did use this path earlier in the run, but gave it up when a.txt was put in place. A
  // clean-up that went by every part name it had used would delete the other program's file here.
  EXPECT_EQ(read_whole(home / "out" / "a.txt.velmorix-part"), "someone's");
  EXPECT_FALSE(fs::exists(home / "out" / "b.bin"));
  EXPECT_FALSE(fs::exists(home / "out" / "b.bin.velmorix-part"));
}

// One range of a stream of 1 MiB + 1 byte (two blocks), fetched directly.
class Fetch : public Download {
protected:
  // The base comes first, as it starts the service and opens the session. The cipher is shared
  // because each RangeFetch made by range holds on to it.
  void SetUp() override {
    Download::SetUp();
    link = write_link({{"f", pattern(MiB + 1, 5)}});
    service.seed(link.seeded());
    key = std::make_shared<const core::ContentCipher>(core::decode_exact(link.content_keys[0], 32)->bytes());
  }
  // Blocks first to end, with end not included. Without a source the fetch goes to the link's own
  // storage address, which is filled in here because it is not known before the link is made.
  cli::RangeFetch range(std::uint64_t first, std::uint64_t end, cli::DownloadSource source = {}) {
    if (std::holds_alternative<cli::DownloadSource::Direct>(source.value) &&
        std::get<cli::DownloadSource::Direct>(source.value).url.empty()) {
      source = {cli::DownloadSource::Direct{service.base() + "/_storage/" + link.id}};
    }
    // The stream has MiB + 1 + 32 stored bytes in 2 blocks, 16 bytes more for each. The pause is
    // the recording one, so attempts follow each other without real waiting.
    return cli::RangeFetch{link.id, link.auth, source,       session->connection.client, key, MiB + 1 + 32, 2,
                           first,   end,       waits.pause()};
  }
  std::string expected_plain(std::uint64_t first, std::uint64_t end) const {
    const std::string all = pattern(MiB + 1, 5);
    // The last block is shorter than MiB and substr stops at the end of the text: for blocks 1 to
    // 2 it starts at MiB and returns a single byte.
    return all.substr(first * MiB, (end - first) * MiB);
  }
  static std::string as_text(const cli::RangePlain &plain) {
    return {reinterpret_cast<const char *>(plain.bytes().data()), plain.size};
  }

  WrittenLink link;
  std::shared_ptr<const core::ContentCipher> key;
  Waits waits;
};

// These answers are final. A 200 carries the whole object, so it is accepted when the range covers
// all of it and refused when a part was asked for, as the bytes would not be those of the range.
TEST_F(Fetch, JudgesStorageAnswersAtOnce) {
  const std::string decrypt = "A part of the download does not decrypt: it was changed, or the link is not whole.";
  const struct {
    const char *what;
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
      {"a flipped bit", Fault{Scripted{}, std::nullopt, 100}, 0, 1, decrypt},
      {"a flipped tag", Fault{Scripted{}, std::nullopt, 16}, 1, 2, decrypt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one record of waits, so it is emptied before each.
    waits.asked.clear();
    if (c.fault) {
      service.get_faults(c.first * B, {*c.fault}, link.id);
    }
    const auto got = cli::fetch_range(range(c.first, c.end), {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << cli::text(got.error());
      EXPECT_TRUE(as_text(*got) == expected_plain(c.first, c.end));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(cli::text(got.error()), c.error);
    }
    EXPECT_TRUE(waits.asked.empty()); // none of these is tried again
  }
}

// The waits double from 1 to 16 seconds and then stop at 30 rather than 32. Seven attempts have
// six waits between them: six failures still end well, and a seventh ends the range with the last
// reason in the message. Really waiting would take 61 seconds.
TEST_F(Fetch, TriesSevenTimesWithGrowingWaits) {
  const struct {
    const char *what;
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
  for (const auto &c : cases) {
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
  EXPECT_EQ(waits.asked, seconds({1, 2, 4, 8, 16, 30}));
}

// The wait named by the service is kept between 1 and 60 seconds: 300 becomes 60, 0 becomes 1, and
// none at all is taken as 1.
TEST_F(Fetch, SlowedPiecesWaitOutTooSoonWithoutUsingAnAttempt) {
  const std::string piece = "/api/transfers/" + link.id + "/piece";
  const std::string storage = service.base() + "/_storage/" + link.id;
  service.script(piece,
                 {Scripted{.status = 429, .refusal = "too-soon", .retry_after = 300},
                  Scripted{.status = 429, .refusal = "too-soon", .retry_after = 0},
                  Scripted{.status = 429, .refusal = "too-soon"}, Scripted{.body = "{\"url\":\"" + storage + "\"}"},
                  Scripted{.body = "{\"url\":\"" + storage + "\"}"}});
  // With a piece granted at last, storage fails once. The wait after that is 1 second, the first
  // step of the growing waits. Had the three refusals used up attempts, it would be the fourth
  // step, 8 seconds.
  service.get_faults(B, {Fault{Scripted{.status = 500}}}, link.id);
  const auto got = cli::fetch_range(range(1, 2, {cli::DownloadSource::Slow{"the pass", 1}}), {});
  ASSERT_TRUE(got.has_value()) << cli::text(got.error());
  EXPECT_TRUE(as_text(*got) == expected_plain(1, 2));
  EXPECT_EQ(waits.asked, seconds({60, 1, 1, 1})); // three too-soon waits, then one wait between attempts
  int pieces = 0;
  for (const auto &r : service.requests()) {
    if (r.path == piece) {
      ++pieces;
      EXPECT_FALSE(r.header("authorization").has_value());
      // The body is compared as text, so the order of the fields counts as well. "to" is cut at
      // the stored size MiB + 1 + 32 and is not 2 * B.
      EXPECT_EQ(r.body, "{\"auth\":\"" + link.auth + "\",\"from\":" + std::to_string(B) +
                            ",\"pass\":\"the pass\",\"to\":" + std::to_string(MiB + 1 + 32) + "}");
    }
  }
  // Three refusals and two granted addresses. The second address is asked for because the attempt
  // that used the first one failed.
  EXPECT_EQ(pieces, 5); // each attempt asks for its own address
}

TEST_F(Fetch, AnotherRefusalOfAPieceEndsTheRange) {
  // Unlike "too-soon", this refusal will not change with time, so the range ends without a wait.
  service.script("/api/transfers/" + link.id + "/piece", {Scripted{.status = 404, .refusal = "not-found"}});
  const auto got = cli::fetch_range(range(0, 1, {cli::DownloadSource::Slow{"p", 1}}), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(cli::text(got.error()), "There is nothing at that link, or it has ended.");
  EXPECT_TRUE(waits.asked.empty());
}

TEST_F(Fetch, AStallIsAFailedAttemptAndTheNextAsksFromTheBlockItStoppedIn) {
  // A client with a stall limit of half a second, since the test goes through seven stalls and
  // each has to run out for real.
  auto quick = cli::make_client(service.base(), cli::Limits{.body_stall = std::chrono::milliseconds(500)});
  ASSERT_TRUE(quick.has_value());
  // The first answer stalls inside the second block, each later one at once.
  service.get_faults(0, {Fault{Scripted{.stall_after = B + 5}}}, link.id);
  // Six answers for the attempts after the first. Each stops after 10 of the last block's 17
  // bytes, so none of them completes it.
  service.get_faults(B, std::vector<Fault>(6, Fault{Scripted{.stall_after = 10}}), link.id);
  cli::RangeFetch fetch = range(0, 2);
  fetch.client = *quick;
  std::vector<std::size_t> blocks;
  const auto got = cli::fetch_blocks(
      fetch, [&](std::span<const std::uint8_t> plain) -> cli::Result<void> {
        blocks.push_back(plain.size());
        return {};
      },
      {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(cli::text(got.error()),
            "The server could not be reached: part of the download did not come (the connection stalled)");
  EXPECT_EQ(blocks, std::vector<std::size_t>{MiB}); // the first block, handed on once
  // The block that came through does not start the count again: the first attempt, which delivered
  // it, and the six after it make up the seven, and the waits keep growing.
  EXPECT_EQ(waits.asked, seconds({1, 2, 4, 8, 16, 30}));
  std::vector<std::string> ranges;
  for (const auto &r : service.requests()) {
    ranges.push_back(r.header("range").value_or(""));
  }
  // The six repeats start at B, behind the block already handed on. The first request, for both
  // blocks, is then put in front of them.
  std::vector<std::string> expected(6, "bytes=" + std::to_string(B) + "-" + std::to_string(MiB + 1 + 32 - 1));
  expected.insert(expected.begin(), "bytes=0-" + std::to_string(MiB + 1 + 32 - 1));
  EXPECT_EQ(ranges, expected);
}

} // namespace
