// The download engine, in process, against the local test service holding links made
// by the independent writer.
#include "cli/receive/receive_download.hpp"

#include "cli/base/lib.hpp"
#include "cli/receive/receive.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_session.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

#include "tests/cli/link_writer.hpp"
#include "tests/cli/receive/part_files.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"
#include "tests/cli/whole_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
namespace fs = std::filesystem;
using velmorix::test::Fault;
using velmorix::test::LinkFile;
using velmorix::test::part_files;
using velmorix::test::pattern;
using velmorix::test::read_whole;
using velmorix::test::Scripted;
using velmorix::test::TestService;
using velmorix::test::write_link;
using velmorix::test::WrittenLink;

namespace {

// One block of 1048576 plain bytes plus the 16 bytes that sealing adds. Offsets into storage are
// counted in B and file sizes in MiB: block 8 starts at plain byte 8388608 but at sealed byte
// 8388736.
constexpr std::uint64_t B = 1048592; // a sealed full block
constexpr std::uint64_t MiB = 1048576;

// Keeps every report in arrival order, so a test can compare the whole sequence and not just the
// last total. The vectors have no lock, so calls to one sink must not overlap.
class Ticks final : public cli::ProgressSink {
public:
  void tick(std::uint64_t done, std::uint64_t total) override { ticks.emplace_back(done, total); }
  void speed_notice(bool full_speed) override { notices.push_back(full_speed); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks;
  std::vector<bool> notices;
};

// Acts when the engine reports a given range, as another program might at any moment: by default it creates
// a file.
class Meddler final : public cli::ProgressSink {
public:
  Meddler(std::size_t at, std::function<void()> act) : m_at(at), m_act(std::move(act)) {}
  Meddler(std::size_t at, fs::path path)
      : Meddler(at, [path = std::move(path)] { std::ofstream(path) << "someone's"; }) {}
  void tick(std::uint64_t, std::uint64_t) override {
    if (++m_ticks == m_at) {
      m_act();
    }
  }
  void speed_notice(bool) override {}

private:
  std::size_t m_at;
  std::size_t m_ticks = 0;
  std::function<void()> m_act;
};

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    fs::create_directories(home / "out");
    setenv("APPDATA", home.c_str(), 1);
    unsetenv("VELMORIX_KEY");
    auto opened = cli::open_session(service.base(), std::nullopt, cli::NeedKey::no);
    ASSERT_TRUE(opened.has_value());
    session.emplace(std::move(*opened));
  }

  // Seeds the link and describes it as `get` would after opening it.
  struct Prepared {
    core::Manifest list;
    // `list.files` and `paths` run in parallel by file index, `streams` and `sources` by stream
    // index. A stream names its files as a half-open range of file indexes.
    std::vector<cli::DownloadStream> streams;
    std::vector<fs::path> paths;
    std::vector<cli::DownloadSource> sources;
  };
  Prepared prepare(const WrittenLink& link) {
    service.seed(link.seeded());
    Prepared p;
    auto list = core::parse_manifest(link.list);
    // This function returns a value, so ASSERT cannot be used in it: the failure is recorded and
    // an empty Prepared goes back to the test.
    EXPECT_TRUE(list.has_value());
    if (!list) {
      return p;
    }
    p.list = std::move(*list);
    const std::string address = service.base() + "/_storage/" + link.id;
    // The layout is read from the number of keys. Three keys for three files give the ranges
    // [0,1), [1,2) and [2,3) with `?stream=0` to `?stream=2`; one key gives a single range over
    // all the files and the bare address. A link with one file therefore takes the second form
    // whichever way it was written.
    const bool per_file = link.content_keys.size() > 1;
    for (std::size_t i = 0; i < link.content_keys.size(); ++i) {
      auto key = core::decode_exact(link.content_keys[i], 32);
      const std::size_t first = per_file ? i : 0, end = per_file ? i + 1 : p.list.files.size();
      // Files in a shared stream lie end to end before sealing, so their plain sizes are added
      // first and the sealed size is worked out from the sum. Sealing each file by itself would
      // count too many blocks.
      std::uint64_t size = 0;
      for (std::size_t f = first; f < end; ++f) {
        size += p.list.files[f].size;
      }
      p.streams.push_back({std::move(*key), first, end, core::sealed_size_of(size), size});
      p.sources.push_back({cli::DownloadSource::Direct{per_file ? address + "?stream=" + std::to_string(i) : address}});
    }
    for (const auto& file : p.list.files) {
      // A name may hold folders, as "d/b.bin" does. They are not made here, so the download has to
      // make them.
      p.paths.push_back(home / "out" / file.name);
    }
    return p;
  }
  // The sources are moved into the job, so a Prepared serves one download. Tests that loop over
  // cases call prepare again for each.
  cli::Result<void> download(Prepared& p, const WrittenLink& link, cli::Overwrite overwrite = cli::Overwrite::no) {
    return cli::download_streams(cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth, p.list.files,
                                                  p.streams, p.paths, ticks, overwrite});
  }

  // Downloads the files into an empty folder, once in one stream and once in a stream per file, and checks
  // that each comes out whole and no part file stays.
  void expect_whole_in_both_layouts(const std::vector<LinkFile>& files) {
    for (const bool per_file : {false, true}) {
      SCOPED_TRACE(per_file ? "a stream per file" : "one stream");
      // The second layout writes to the same names, and without Overwrite::yes the files of the
      // first would make it fail.
      fs::remove_all(home / "out");
      fs::create_directories(home / "out");
      const WrittenLink link =
          write_link(files, per_file ? std::vector<std::string>{"--per-file"} : std::vector<std::string>{});
      Prepared p = prepare(link);
      const auto done = download(p, link);
      ASSERT_TRUE(done.has_value()) << cli::text(done.error());
      for (const auto& file : files) {
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch,
        // which can be megabytes.
        EXPECT_TRUE(read_whole(home / "out" / file.name) == file.content) << file.name;
      }
      EXPECT_TRUE(part_files(home / "out").empty());
    }
  }

  velmorix::test::ScratchFolder m_scratch{"dl"};
  TestService service;
  const fs::path home = m_scratch.path();
  std::optional<cli::Session> session;
  Ticks ticks;
};

TEST_F(Download, WritesEveryStreamAndCountsSealedBytesOnceARange) {
  const std::vector<LinkFile> files = {{"a.txt", pattern(1000)}, {"e", ""}, {"d/b.bin", pattern(9 * MiB + 1, 2)}};
  const WrittenLink link = write_link(files, {"--per-file"});
  Prepared p = prepare(link);
  const auto done = download(p, link);
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  for (const auto& file : files) {
    EXPECT_EQ(read_whole(home / "out" / file.name), file.content) << file.name;
  }
  // read_whole gives an empty string for a missing file too, so the comparison above cannot tell
  // whether the empty file was made.
  EXPECT_TRUE(fs::exists(home / "out" / "e"));
  EXPECT_TRUE(part_files(home / "out").empty());
  // Each block adds 16 bytes: 1000 bytes become 1016, the empty file still takes one block of 16,
  // and 9 MiB + 1 takes ten blocks, so 160 more.
  const std::uint64_t total = 1016 + 16 + (9 * MiB + 1 + 10 * 16);
  // The count runs on across streams. The two small ones end at 1016 and 1032; the third has ten
  // blocks and comes as a range of eight and a range of two, hence the step at 1032 + 8 * B.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {1016, total}, {1032, total}, {1032 + 8 * B, total}, {total, total}};
  EXPECT_EQ(ticks.ticks, expected);
}

TEST_F(Download, RangesThatFinishOutOfOrderAreWrittenInOrder) {
  const std::vector<LinkFile> files = {{"one", pattern(3 * MiB, 3)}, {"two", pattern(17 * MiB + 3, 4)}};
  const WrittenLink link = write_link(files);
  Prepared p = prepare(link);
  Fault late;
  late.answer.delay_head = 1.0; // the first range comes last
  service.get_faults(0, {late}, link.id);
  const auto done = download(p, link);
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  EXPECT_EQ(read_whole(home / "out" / "one"), files[0].content);
  EXPECT_EQ(read_whole(home / "out" / "two"), files[1].content);
  // A multiset, since the requests may arrive in any order, while a range fetched twice must still
  // show.
  std::multiset<std::string> ranges;
  for (const auto& r : service.requests()) {
    if (r.method == "GET") {
      ranges.insert(r.header("range").value_or(""));
    }
  }
  // 20 MiB + 3 bytes fill 20 blocks and start a 21st. Ranges of eight blocks split that into 8, 8
  // and 5, with borders at 8388736 and 16777472.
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
  expect_whole_in_both_layouts(files);
}

TEST_F(Download, ReplacesWhatAnEarlierRunLeftAtAPartPathWithoutFollowingIt) {
  std::ofstream(home / "elsewhere") << "someone's";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> leave;
  } cases[] = {
      {"a part file", [](const fs::path& part) { std::ofstream(part) << "half of an earlier try"; }},
      {"a link to another file", [&](const fs::path& part) { fs::create_symlink(home / "elsewhere", part); }},
      {"a link to nowhere", [&](const fs::path& part) { fs::create_symlink(home / "nowhere", part); }},
  };
  // Part files are made ahead of the writing where the folder is there; the engine makes the others on its
  // turn, such as the part file of a file whose cut name gives the part file of the file before it, once that
  // one is in place. What stands there is left before the download, or just before the engine's turn.
  const std::string cut(241, 'n');
  const struct {
    const char* where;
    std::vector<LinkFile> files;
    std::vector<std::string> writer_args;
    std::size_t at_tick; // 0: before the download
    std::string part;
  } places[] = {
      {"made ahead", {{"a.txt", "first"}, {"b.txt", "second"}}, {}, 0, "b.txt.velmorix-part"},
      {"made by the engine", {{cut + "1", "first"}, {cut + "2", "second"}}, {"--per-file"}, 2, cut + ".velmorix-part"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.where);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const WrittenLink link = write_link(place.files, place.writer_args);
      Prepared p = prepare(link);
      const fs::path part = home / "out" / place.part;
      if (place.at_tick == 0) {
        c.leave(part);
      }
      Meddler meddler(place.at_tick, [&] { c.leave(part); });
      const auto done = cli::download_streams(cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth,
                                                               p.list.files, p.streams, p.paths, meddler});
      ASSERT_TRUE(done.has_value()) << cli::text(done.error());
      for (const auto& file : place.files) {
        EXPECT_EQ(read_whole(home / "out" / file.name), file.content);
        fs::remove(home / "out" / file.name);
      }
      EXPECT_TRUE(part_files(home / "out").empty());
      EXPECT_EQ(read_whole(home / "elsewhere"), "someone's");
      EXPECT_FALSE(fs::exists(home / "nowhere"));
    }
  }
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    const WrittenLink link = write_link({{"a.txt", "theirs"}});
    Prepared p = prepare(link);
    // Planning found nothing there; the file came while the download ran.
    std::ofstream(home / "out" / "a.txt") << "mine";
    const auto done = download(p, link, c.overwrite);
    // An empty `error` in the table stands for a download that succeeds.
    EXPECT_EQ(done.has_value(), c.error.empty());
    if (!done) {
      EXPECT_EQ(cli::text(done.error()), (home / "out" / "a.txt").string() + c.error);
    }
    EXPECT_EQ(read_whole(home / "out" / "a.txt"), c.left);
    EXPECT_TRUE(part_files(home / "out").empty());
    fs::remove(home / "out" / "a.txt");
  }
}

TEST_F(Download, AFileThatCannotBeMovedIntoPlaceStopsTheFilesAfterIt) {
  // One range: a.txt cannot be moved into place, b.txt would be, c.txt does not match. Files are flushed and
  // moved while the next ones are written, yet the outcome is the one of writing them one after another.
  const std::vector<LinkFile> files = {{"a.txt", "theirs"}, {"b.txt", pattern(3000, 14)}, {"c.txt", "third"}};
  // The index counts from zero, so 2 is c.txt.
  const WrittenLink link = write_link(files, {"--wrong-sha", "2"});
  Prepared p = prepare(link);
  std::ofstream(home / "out" / "a.txt") << "mine";
  const auto done = download(p, link);
  ASSERT_FALSE(done.has_value());
  // Two files are bad, but the error must be that of the earlier one in the list, even if the
  // mismatch in c.txt is noticed first.
  EXPECT_EQ(cli::text(done.error()),
            (home / "out" / "a.txt").string() +
                " is there already. Choose another folder with -o, or write over it with --force.");
  EXPECT_EQ(read_whole(home / "out" / "a.txt"), "mine");
  EXPECT_FALSE(fs::exists(home / "out" / "b.txt"));
  EXPECT_FALSE(fs::exists(home / "out" / "c.txt"));
  EXPECT_TRUE(part_files(home / "out").empty());
}

TEST_F(Download, AFailureEarlyAmongManyFilesLeavesNoPartFileOfTheFilesAfterIt) {
  // Part files are made ahead of the writing: those of the files not reached must go too. Some files are
  // in a folder made on the way.
  std::vector<LinkFile> files;
  for (int i = 0; i < 40; ++i) {
    // Every third file goes into "sub", beginning with "sub/f2". Sizes and seeds differ from file
    // to file, so bytes written to the wrong file would not match.
    files.push_back({(i % 3 == 2 ? "sub/f" : "f") + std::to_string(i), pattern(1000 + i, i)});
  }
  const struct {
    const char* what;
    std::vector<std::string> writer_args;
    std::string taken; // a target that holds a file of the user's
    std::string error;
    // Counted in list order: with f3 bad, f0, f1 and sub/f2 are in place, so 3; with f1 taken,
    // only f0 is, so 1.
    std::size_t kept; // files in place before the failure
  } cases[] = {
      {"a fingerprint that does not match",
       {"--wrong-sha", "3"},
       "",
       "f3 does not match the fingerprint the link gives it, and was not kept.",
       3},
      {"a file that cannot be moved into place",
       {},
       "f1",
       "f1 is there already. Choose another folder with -o, or write over it with --force.",
       1},
      {"a stream per file",
       {"--per-file", "--wrong-sha", "3"},
       "",
       "f3 does not match the fingerprint the link gives it, and was not kept.",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home / "out");
    fs::create_directories(home / "out");
    const WrittenLink link = write_link(files, c.writer_args);
    Prepared p = prepare(link);
    if (!c.taken.empty()) {
      std::ofstream(home / "out" / c.taken) << "mine";
    }
    const auto done = download(p, link);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(cli::text(done.error()), (home / "out").string() + "/" + c.error);
    EXPECT_TRUE(part_files(home / "out").empty());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The user's own file exists whatever the download does, so the rule below does not hold for
      // it.
      if (files[i].name == c.taken) {
        continue;
      }
      SCOPED_TRACE(files[i].name);
      EXPECT_EQ(fs::exists(home / "out" / files[i].name), i < c.kept);
    }
  }
}

TEST_F(Download, LongNamesThatShareTheirPartFileEachGetTheirOwnBytes) {
  // Cut to 255 bytes, these names have one part file: each file must be in place before the next is made.
  const std::string start(241, 'n');
  std::vector<LinkFile> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back({start + std::to_string(i), pattern(3000 + i, i)});
  }
  // A last file with a part path of its own, following the ones that must take turns.
  files.push_back({"short", pattern(10, 99)});
  expect_whole_in_both_layouts(files);
}

TEST_F(Download, AFailureStopsTheFetchesStillRunning) {
  const std::vector<LinkFile> files = {{"big", pattern(20 * MiB, 11)}};
  // The damage has to lie in the first range, as the other two never answer: 20 blocks make ranges
  // starting at blocks 0, 8 and 16, and the last two are set to hang below.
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
  // The hanging fetches would not end by themselves, so a download that waited for them instead of
  // stopping them would run past this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(home / "out" / "big"));
  EXPECT_TRUE(part_files(home / "out").empty());
}

// A slowed link as the service hands it out: the pass of a fresh unlock.
std::string unlock_pass(const cli::Session& session, const WrittenLink& link) {
  const auto reply =
      cli::call_and_read<cli::UnlockReply>(session.connection, "/api/transfers/" + link.id + "/unlock",
                                           std::make_shared<const std::string>("{\"auth\":\"" + link.auth + "\"}"));
  // The reply carries a pass only for a link already slowed, so slow_down has to come before this
  // call. Otherwise the test is marked failed and the empty string is returned.
  EXPECT_TRUE(reply.has_value() && reply->slow.has_value());
  return reply && reply->slow ? reply->slow->pass : "";
}

// The `from` of every piece the service answered, and the Range of every storage GET, in order.
std::vector<std::string> pieces_and_ranges(TestService& service, const std::string& id) {
  std::vector<std::string> seen;
  for (const auto& r : service.requests()) {
    if (r.path == "/api/transfers/" + id + "/piece") {
      const auto from = r.body.find("\"from\":");
      // `from + 7` steps over the seven characters of `"from":`, and the number runs up to the
      // next comma: `"from":3145776,` gives "piece 3145776".
      seen.push_back("piece " + r.body.substr(from + 7, r.body.find(',', from) - from - 7));
    } else if (r.method == "GET") {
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
  service.slow_down(link.id, velmorix::test::Slowed{.piece_bytes = 64 * B});
  // Takes the place of the direct source that prepare filled in. The piece width is given in
  // blocks here and in sealed bytes to the service, and the two must agree.
  p.sources = {{cli::DownloadSource::Slow{unlock_pass(*session, link), 64}}};
  // The job is spelled out below because download() has no way to pass this counter on.
  cli::HeldBytes held;
  const auto done =
      cli::download_streams(cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth, p.list.files,
                                             p.streams, p.paths, ticks, cli::Overwrite::no, &held});
  ASSERT_TRUE(done.has_value()) << cli::text(done.error());
  for (const auto& file : files) {
    EXPECT_TRUE(read_whole(home / "out" / file.name) == file.content) << file.name;
  }
  // 40 MiB + 7 and 23 MiB make 63 full blocks and a last one of 7 bytes, so 64 times 16 bytes are
  // added.
  const std::uint64_t sealed = 63 * MiB + 7 + 64 * 16;
  EXPECT_EQ(pieces_and_ranges(service, link.id),
            (std::vector<std::string>{"piece 0", "bytes=0-" + std::to_string(sealed - 1)}));
  // A peak of zero would mean that nothing was counted, and the limit below would then prove
  // nothing.
  EXPECT_GT(held.peak(), 0u);
  EXPECT_LE(held.peak(), B);
  // The whole piece is one range and is reported once; a direct source would have split these 64
  // blocks into eight ranges.
  EXPECT_EQ(ticks.ticks, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{sealed, sealed}}));
}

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
  // 10 MiB - 3 still needs ten blocks, the last one three bytes short, so 160 bytes are added.
  const std::uint64_t sealed = 10 * MiB - 3 + 160;
  // The 500 bytes of the fourth block cannot be opened without the rest and are dropped. The
  // download asks for a new piece from 3 * B, which is 3145776, and fetches from there to the end,
  // so the three blocks already written are not fetched again.
  EXPECT_EQ(
      pieces_and_ranges(service, link.id),
      (std::vector<std::string>{"piece 0", "bytes=0-" + std::to_string(sealed - 1), "piece " + std::to_string(3 * B),
                                "bytes=" + std::to_string(3 * B) + "-" + std::to_string(sealed - 1)}));
  EXPECT_TRUE(part_files(home / "out").empty());
}

TEST_F(Download, TheCleanUpLeavesFilesAlreadyInPlace) {
  const std::vector<LinkFile> files = {{"a.txt", pattern(100, 12)}, {"b.bin", pattern(9 * MiB, 13)}};
  // Index 1 is b.bin. The two files together fill ten blocks, so there are two ranges, and the
  // meddler acts on the report of the second.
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
  // Once a.txt is in place its part path no longer belongs to the download. A clean-up that
  // removed every part path it had ever used would delete this file.
  EXPECT_EQ(read_whole(home / "out" / "a.txt.velmorix-part"), "someone's");
  EXPECT_FALSE(fs::exists(home / "out" / "b.bin"));
  EXPECT_FALSE(fs::exists(home / "out" / "b.bin.velmorix-part"));
}

TEST_F(Download, APartFileReplacedByAnotherProgramIsNotMovedIntoPlace) {
  const std::vector<LinkFile> files = {{"big.bin", pattern(9 * MiB, 24)}};
  const WrittenLink link = write_link(files);
  Prepared p = prepare(link);
  const fs::path part = home / "out" / "big.bin.velmorix-part";
  // The first range is written when the second is reported.
  Meddler meddler(2, [&] {
    fs::rename(part, home / "moved");
    std::ofstream(part) << "someone's";
  });
  const auto done = cli::download_streams(
      cli::DownloadJob{std::move(p.sources), *session, link.id, link.auth, p.list.files, p.streams, p.paths, meddler});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(cli::text(done.error()), (home / "out" / "big.bin").string() +
                                         " was not kept: another program replaced its part file while it was written.");
  EXPECT_FALSE(fs::exists(home / "out" / "big.bin"));
  EXPECT_EQ(read_whole(part), "someone's");
}

} // namespace
