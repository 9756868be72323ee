// `velmorix get`, run as the real binary against the local test service, on links made by the independent
// writer.
#include "tests/cli/link_writer.hpp"
#include "tests/cli/program_runner.hpp"
#include "tests/cli/receive/part_files.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using velmorix::test::Fault;
using velmorix::test::LinkFile;
using velmorix::test::part_files;
using velmorix::test::pattern;
using velmorix::test::provision;
using velmorix::test::Provisioned;
using velmorix::test::Ran;
using velmorix::test::read_whole;
using velmorix::test::run_velmorix;
using velmorix::test::Running;
using velmorix::test::RunOptions;
using velmorix::test::Scripted;
using velmorix::test::Slowed;
using velmorix::test::start_velmorix;
using velmorix::test::TestService;
using velmorix::test::wait_velmorix;
using velmorix::test::write_link;
using velmorix::test::WrittenLink;

namespace {

// Plain bytes in a full block. The sizes `get` prints are decimal, so one MiB shows as "1.0 MB",
// and the 9438190 bytes of the several-files case below as "9.4 MB".
constexpr std::size_t MiB = 1048576;
// A full block as it is stored: 1048576 + 16 = 1048592 bytes. A shorter last block carries the
// same 16 extra bytes, so one byte of content is stored as 17. Ranges cover eight blocks, which
// puts the start of the second range at 8 * B = 8388736; the tests that disturb a download after
// its first range has arrived use that offset.
constexpr std::uint64_t B = 1048592;

// Expected whole, line end included, because the tests compare standard error exactly.
const std::string k_slowed_notice = "This download is slowed for now: today's free downloads are used up. A key of an "
                                    "account on a plan brings it to full speed.\n";

// Gives each test a scratch folder that is at once the program's working folder and its APPDATA.
// Relative paths such as "-o out" or "--password-file pw" therefore resolve inside home(), where
// the tests then look for the results.
class Get : public ::testing::Test {
protected:
  // Runs the command to its end. Tests that must act while the download is still going call
  // start_get themselves and wait later.
  Ran get(TestService& service, const std::string& link, std::vector<std::string> more = {},
          std::optional<std::string> key = std::nullopt) {
    return wait_velmorix(start_get(service, link, std::move(more), std::move(key)));
  }
  Running start_get(TestService& service, const std::string& link, std::vector<std::string> more = {},
                    std::optional<std::string> key = std::nullopt) {
    // The server is named on the command line, while VELMORIX_SERVER is passed without a value
    // below, so the address comes from this argument.
    std::vector<std::string> args = {"get", link, "--server", service.base()};
    args.insert(args.end(), more.begin(), more.end());
    RunOptions options;
    options.env = {{"APPDATA", m_home.string()}, {"VELMORIX_KEY", key}, {"VELMORIX_SERVER", std::nullopt}};
    options.cwd = m_home;
    return start_velmorix(args, options);
  }
  fs::path home() const { return m_home; }
  velmorix::test::ScratchFolder m_scratch{"get"};
  // Initialised from m_scratch, so it has to stay declared after it: members are initialised in
  // the order of their declaration.
  const fs::path m_home = m_scratch.path();
};

TEST_F(Get, WritesEveryFileOfAWrittenLinkByteForByte) {
  TestService service;
  ASSERT_TRUE(service.started());
  // The sizes sit on the edges of the block format: no content at all, a full block, and a block
  // plus one byte, which needs a second block. The several-files case puts empty files between and
  // after others, where they take no bytes of the stream but must still be created.
  const struct {
    const char* what;
    std::vector<LinkFile> files;
    std::vector<std::string> options;
    std::string summary;
  } cases[] = {
      {"one empty file", {{"empty.txt", ""}}, {}, "1 file(s), 0 bytes.\n"},
      {"exactly one block", {{"block.bin", pattern(MiB)}}, {}, "1 file(s), 1.0 MB.\n"},
      {"one byte past a block", {{"over.bin", pattern(MiB + 1, 2)}}, {}, "1 file(s), 1.0 MB.\n"},
      {"several files",
       {{"a.txt", pattern(999, 3)}, {"none", ""}, {"docs/deep/b.bin", pattern(9 * MiB + 7, 4)}, {"z", ""}},
       {},
       "4 file(s), 9.4 MB.\n"},
      {"one stream per file",
       {{"x.txt", pattern(1000, 5)}, {"y/y.bin", pattern(2 * MiB, 6)}},
       {"--per-file"},
       "2 file(s), 2.1 MB.\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WrittenLink link = write_link(c.files, c.options);
    service.seed(link.seeded());
    // A folder per case, since a target left by an earlier case would make the next run refuse to
    // write.
    const std::string out = "out" + std::to_string(++n);
    const Ran ran = get(service, link.link(service.base()), {"-o", out});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, c.summary);
    std::string printed;
    for (const auto& file : c.files) {
      // Paths are printed with the output folder in front and in the order of the link's file
      // list, so the expected text is built in that same order.
      printed += out + "/" + file.name + "\n";
      // Compared inside EXPECT_TRUE so that a mismatch reports the file's name; EXPECT_EQ would
      // print megabytes of content.
      EXPECT_TRUE(read_whole(home() / out / file.name) == file.content) << file.name;
      EXPECT_TRUE(fs::is_regular_file(home() / out / file.name)) << file.name;
    }
    EXPECT_EQ(ran.out, printed);
    // A finished download has renamed or removed its temporary files, so nothing may be left
    // beside the targets.
    EXPECT_TRUE(part_files(home() / out).empty());
  }
}

TEST_F(Get, AsksStorageForEachRangeWithOnlyItsOwnHeaders) {
  TestService service;
  ASSERT_TRUE(service.started());
  // Eight blocks and one byte: the smallest content that needs a second range.
  const WrittenLink link = write_link({{"big", pattern(8 * MiB + 1)}});
  service.seed(link.seeded());
  const Ran ran = get(service, link.link(service.base()));
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> ranges;
  for (const auto& r : service.requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.header("user-agent"), "velmorix-cli/0.1.1");
      EXPECT_FALSE(r.header("authorization").has_value());
      // A GET without a range header would add an empty string here and fail the comparison below,
      // so the test also shows that no GET goes out without a range.
      ranges.push_back(r.header("range").value_or(""));
    }
  }
  // Ranges may reach the service in either order, so they are sorted before the comparison.
  std::sort(ranges.begin(), ranges.end());
  // The first range is 8 * B = 8388736 bytes, ending at 8388735. The second holds the one byte
  // left and its 16 extra bytes, 17 in all: 8388736 to 8388752.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388735", "bytes=8388736-8388752"}));
}

TEST_F(Get, ARangeThatFailsOnceIsAskedForAgain) {
  TestService service;
  ASSERT_TRUE(service.started());
  const std::vector<LinkFile> files = {{"a", pattern(9 * MiB, 7)}};
  const WrittenLink link = write_link(files);
  service.seed(link.seeded());
  // One fault for the range that starts at 8 * B: its first request is answered 503, and the
  // repeated one gets the bytes.
  service.get_faults(8 * B, {Fault{Scripted{.status = 503}}}, link.id);
  const Ran ran = get(service, link.link(service.base()));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(read_whole(home() / "a") == files[0].content);
  int second_range = 0;
  for (const auto& r : service.requests()) {
    // Nine full blocks are stored as 9 * B bytes, so the second range is the ninth block alone and
    // ends at 9 * B - 1. The comparison yields 0 or 1, which makes the sum a count.
    second_range += r.method == "GET" && r.header("range") == "bytes=8388736-" + std::to_string(9 * B - 1);
  }
  // Once for the refused request and once for the repeat. More would mean that a range already
  // received is fetched again.
  EXPECT_EQ(second_range, 2);
}

TEST_F(Get, ALinkWithAPassword) {
  TestService service;
  ASSERT_TRUE(service.started());
  // The password is the first line without its line end: "second line" must not become part of it,
  // or the one-line "decomposed" file could not open the link. The temporary stream is closed at
  // the end of the statement, so the file is complete before a program reads it. The space after
  // \xa9 also ends the hex escape.
  std::ofstream(home() / "right") << "Caf\xc3\xa9 au lait\nsecond line\n";
  std::ofstream(home() / "wrong") << "tea\n";
  // The first line is there but has nothing in it, which is reported differently from a wrong
  // password and from a missing file.
  std::ofstream(home() / "empty") << "\n";
  // The writer normalises too: the decomposed form must open the link the composed one made.
  std::ofstream(home() / "decomposed") << "Cafe\xcc\x81 au lait\n";
  const WrittenLink link =
      write_link({{"secret.txt", "behind a password"}}, {"--password-file", (home() / "right").string()});
  service.seed(link.seeded());
  // The failing cases end before the file list is open, so their error stands alone, without the
  // "1 file(s)" summary.
  const struct {
    std::vector<std::string> options;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, "velmorix: This link has a password: give it with --password-file.\n"},
      {{"--password-file", "wrong"}, 1, "velmorix: That password is not right.\n"},
      {{"--password-file", "empty"}, 1, "velmorix: The link's keys could not be made: the password is empty\n"},
      {{"--password-file", "missing"}, 1, "velmorix: missing: No such file or directory\n"},
      {{"--password-file", "decomposed", "-o", "one"}, 0, "1 file(s), 17 bytes.\n"},
      {{"--password-file", "right", "-o", "two"}, 0, "1 file(s), 17 bytes.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Ran ran = get(service, link.link(service.base()), c.options);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.err);
    if (c.status == 0) {
      // Takes the last option as the output folder, so a case that succeeds must end with "-o" and
      // its folder.
      EXPECT_EQ(read_whole(home() / c.options.back() / "secret.txt"), "behind a password");
    } else {
      EXPECT_EQ(ran.out, "");
    }
  }
}

TEST_F(Get, APasswordForALinkWithoutOne) {
  TestService service;
  ASSERT_TRUE(service.started());
  std::ofstream(home() / "pw") << "anything\n";
  const WrittenLink link = write_link({{"open.txt", "no password"}});
  service.seed(link.seeded());
  // The link does not say that it has a password, so the message cannot call the password wrong
  // with certainty: a changed link would fail to open in the same way.
  const Ran ran = get(service, link.link(service.base()), {"--password-file", "pw"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: The file list does not open: the password is not right, or the link was changed.\n");
  EXPECT_FALSE(fs::exists(home() / "open.txt"));
}

TEST_F(Get, ASlowedLinkIsFetchedPieceByPiece) {
  const Provisioned p = provision();
  TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());
  const std::vector<LinkFile> files = {{"slow.bin", pattern(3 * MiB + 5, 8)}};
  // `fast` is what the service answers when asked for full speed, and `pieces` is how many
  // successful piece requests must follow. A refused key has to end in the same download as no key
  // at all, with the same notice.
  const struct {
    const char* what;
    bool fast;
    std::optional<std::string> key;
    std::string notice;
    int pieces;
  } cases[] = {
      {"no key", false, std::nullopt, k_slowed_notice, 2},
      {"a key, full speed refused", false, p.api_key, k_slowed_notice, 2},
      {"a key, full speed given", true, p.api_key, "Downloads at full speed on the account's plan.\n", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts at the end of the loop are per case, so requests of the case before must not be
    // among them.
    service.reset();
    const WrittenLink link = write_link(files);
    service.seed(link.seeded());
    // Pieces of two blocks (and a few bytes that make no third), one a second.
    service.slow_down(link.id, Slowed{.piece_bytes = 2 * B + 100, .every = 1, .fast = c.fast});
    const std::string out = "s" + std::to_string(++n);
    const Ran ran = get(service, link.link(service.base()), {"-o", out}, c.key);
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The notice comes after the summary, and a slowed download still ends with status 0.
    EXPECT_EQ(ran.err, "1 file(s), 3.1 MB.\n" + c.notice);
    EXPECT_TRUE(read_whole(home() / out / "slow.bin") == files[0].content);
    int pieces = 0, fast = 0;
    for (const auto& r : service.requests()) {
      // Counts the requests that were answered with a piece. One that comes before its second is
      // up gets another status and may be repeated, so counting those too would make the result
      // depend on timing.
      if (r.path == "/api/transfers/" + link.id + "/piece" && r.answer == 200) {
        ++pieces;
        // Holds for the refused key too: the key goes to the full-speed request and is not sent
        // along with the pieces.
        EXPECT_FALSE(r.header("authorization").has_value());
      }
      fast += r.path == "/api/v1/transfers/fast";
    }
    // The stream is 3 * B + 21 bytes: three full blocks, then 5 bytes with their 16. The 100 spare
    // bytes of the piece size hold no whole block, so the first piece is 2 * B and the second the
    // remaining B + 21.
    EXPECT_EQ(pieces, c.pieces);
    // Full speed is asked for once when there is a key, whatever the answer, and not at all
    // without one.
    EXPECT_EQ(fast, c.key ? 1 : 0);
  }
}

TEST_F(Get, AnUnlockAnswerThatDoesNotFit) {
  TestService service;
  ASSERT_TRUE(service.started());
  const WrittenLink link = write_link({{"f", "x"}});
  service.seed(link.seeded());
  // One byte less than a stored block, so no whole block fits into a piece. The answer is refused
  // although this link's entire stream, 17 bytes, would fit.
  service.slow_down(link.id, Slowed{.piece_bytes = B - 1});
  const Ran ran = get(service, link.link(service.base()));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "1 file(s), 1 bytes.\nvelmorix: The server's answer does not fit this link.\n");
}

TEST_F(Get, AChangedStreamLeavesNothingOfItsFileAndKeepsFilesBefore) {
  TestService service;
  ASSERT_TRUE(service.started());
  // Both files share one stream of eleven blocks. first.txt lies whole in block 0, so it is
  // finished with the first range, while second.bin runs on into the second range, where the
  // damage is done. That is why the first file can be kept and the second cannot.
  const std::vector<LinkFile> files = {{"first.txt", pattern(1000, 9)}, {"second.bin", pattern(10 * MiB + 100, 10)}};
  const std::string decrypt =
      "velmorix: A part of the download does not decrypt: it was changed, or the link is not whole.\n";
  // "OUT" in an error stands for the case's output folder, whose name is known only inside the
  // loop. Blocks and files are counted from 0: blocks 8 and 9 are the first two of the second
  // range, and "--wrong-sha 1" means second.bin.
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::optional<Fault> fault; // on the second range
    std::string error;
    bool first_kept;
  } cases[] = {
      {"a flipped byte in a block", {"--flip", std::to_string(8 * B + 500)}, std::nullopt, decrypt, true},
      {"two blocks swapped", {"--swap", "8", "9"}, std::nullopt, decrypt, true},
      {"a wrong fingerprint",
       {"--wrong-sha", "1"},
       std::nullopt,
       "velmorix: OUT/second.bin does not match the fingerprint the link gives it, and was not kept.\n",
       true},
      {"a short answer",
       {},
       Fault{Scripted{}, 1},
       "velmorix: Storage gave back other bytes than the file list accounts for.\n",
       true},
      {"a truncated stream",
       {"--truncate", "17"},
       std::nullopt,
       "velmorix: What is stored does not match the file list.\n",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WrittenLink link = write_link(files, c.options);
    service.seed(link.seeded());
    if (c.fault) {
      service.get_faults(8 * B, {*c.fault}, link.id);
    }
    const std::string out = "bad" + std::to_string(++n);
    const Ran ran = get(service, link.link(service.base()), {"-o", out});
    EXPECT_EQ(ran.status, 1);
    std::string error = c.error;
    if (const auto at = error.find("OUT"); at != std::string::npos) {
      error.replace(at, 3, out);
    }
    // A stream that does not fit the list is refused before the summary; the rest fail while downloading.
    EXPECT_EQ(ran.err, (c.first_kept ? "2 file(s), 10.5 MB.\n" : "") + error);
    // Empty even when first.txt was kept: paths are printed on standard output only for a download
    // that succeeded as a whole.
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fs::exists(home() / out / "second.bin"));
    // The part file of the failed file must go too, or its unverified bytes would stay on the
    // disk.
    EXPECT_TRUE(part_files(home() / out).empty());
    EXPECT_EQ(fs::exists(home() / out / "first.txt"), c.first_kept);
    if (c.first_kept) {
      EXPECT_TRUE(read_whole(home() / out / "first.txt") == files[0].content);
    }
  }
}

TEST_F(Get, AnExistingTargetNeedsForce) {
  TestService service;
  ASSERT_TRUE(service.started());
  // b.txt is not in the way of anything, yet it must not be written in the refused run: targets
  // are checked before the first file is started.
  const WrittenLink link = write_link({{"a.txt", "new"}, {"b.txt", "also new"}});
  service.seed(link.seeded());
  fs::create_directories(home() / "out");
  std::ofstream(home() / "out" / "a.txt") << "old";

  const Ran refused = get(service, link.link(service.base()), {"-o", "out"});
  EXPECT_EQ(refused.status, 1);
  // The summary is already out, since the file list has to be open before the targets are known. 3
  // + 8 bytes make the 11.
  EXPECT_EQ(refused.err, "2 file(s), 11 bytes.\nvelmorix: out/a.txt is there already. Choose another folder with "
                         "-o, or write over it with --force.\n");
  EXPECT_EQ(read_whole(home() / "out" / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(home() / "out" / "b.txt"));
  for (const auto& r : service.requests()) {
    EXPECT_NE(r.path, "/api/transfers/" + link.id + "/unlock"); // refused before the download counts
  }

  const Ran forced = get(service, link.link(service.base()), {"-o", "out", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "out/a.txt\nout/b.txt\n");
  EXPECT_EQ(read_whole(home() / "out" / "a.txt"), "new");
  EXPECT_EQ(read_whole(home() / "out" / "b.txt"), "also new");
}

// Waits up to 30 seconds for `holds`; tells whether it came to hold.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(Get, ARunEndedMidwayLeavesAPartFileThatTheNextRunReplaces) {
  TestService service;
  ASSERT_TRUE(service.started());
  // Twenty blocks make three ranges. With the second one stalled, the run cannot finish before it
  // is killed.
  const std::vector<LinkFile> files = {{"big.bin", pattern(20 * MiB, 15)}};
  const WrittenLink link = write_link(files);
  service.seed(link.seeded());
  const fs::path target = home() / "out" / "big.bin";
  const fs::path part = home() / "out" / "big.bin.velmorix-part";
  for (const std::vector<std::string>& more : {std::vector<std::string>{"-o", "out"}, {"-o", "out", "--force"}}) {
    SCOPED_TRACE(more.size());
    // The first pass leaves a finished target, which the "--force" pass must not start with.
    // Removing a file that is not there is no error, so the first pass can do the same.
    fs::remove(target);
    // The second range stalls until its client goes, so the run is ended with the first range written.
    service.get_faults(8 * B, {Fault{Scripted{.stall_after = 100}}}, link.id);
    const Running running = start_get(service, link.link(service.base()), more);
    const bool written = eventually([&] {
      std::error_code error;
      // While the part file does not exist, file_size returns the largest value of its type, which
      // passes the size test. The error code is what tells the two apart, and it is read after the
      // call has set it.
      return fs::file_size(part, error) >= 8 * MiB && !error;
    });
    ::kill(running.pid, SIGKILL);
    // Waiting comes before the assertion on `written`, so a failed test leaves no process behind.
    // SIGKILL gives the program no chance to tidy up, which is what leaves the part file for the
    // next run.
    EXPECT_EQ(wait_velmorix(running).status, -1);
    ASSERT_TRUE(written);

    const Ran again = get(service, link.link(service.base()), more);
    // The part file left behind belongs to no running process, so the next run takes it over,
    // without "--force" as well. Compare the next test, where the owner is still alive.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "out/big.bin\n");
    EXPECT_TRUE(read_whole(target) == files[0].content);
    EXPECT_TRUE(part_files(home() / "out").empty());
  }
}

TEST_F(Get, APartFileBelongsToTheRunThatMadeItUntilItIsInPlace) {
  TestService service;
  ASSERT_TRUE(service.started());
  const std::vector<LinkFile> files = {{"big.bin", pattern(12 * MiB, 30)}};
  const WrittenLink first = write_link(files);
  // Same name and size but other content, so a mix of the two downloads would show in the final
  // comparison.
  const WrittenLink other = write_link({{"big.bin", pattern(12 * MiB, 31)}});
  service.seed(first.seeded());
  service.seed(other.seeded());
  // `second` is a reference, so the links have to outlive the table. Neither "--force" nor its
  // being the same link may let the second run into a part file in use: "--force" is for finished
  // targets.
  const struct {
    const char* what;
    const WrittenLink& second;
    std::vector<std::string> options;
  } cases[] = {
      {"the same link", first, {}},
      {"the same link, with --force", first, {"--force"}},
      {"another link that holds the same name", other, {}},
      {"another link that holds the same name, with --force", other, {"--force"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = "rc" + std::to_string(++n);
    // The first run's second range comes only once the gate is there: the second run starts and ends while
    // the first one's part file is half written.
    const fs::path gate = home() / ("gate" + std::to_string(n));
    service.get_faults(8 * B, {Fault{Scripted{.head_waits_for = gate.string()}}}, first.id);
    const Running running = start_get(service, first.link(service.base()), {"-o", out});
    const fs::path part = home() / out / "big.bin.velmorix-part";
    const bool half_written = eventually([&] {
      std::error_code error;
      return fs::file_size(part, error) >= 8 * MiB && !error;
    });
    std::vector<std::string> more = {"-o", out};
    more.insert(more.end(), c.options.begin(), c.options.end());
    // If the first run never got half way, the second is skipped. The gate is opened and the first
    // run waited for in either case, and only then does the test assert, so that no process is
    // left waiting for the gate.
    const Ran second = half_written ? get(service, c.second.link(service.base()), more) : Ran{};
    std::ofstream(gate) << "go";
    const Ran ran = wait_velmorix(running);
    ASSERT_TRUE(half_written);

    EXPECT_EQ(second.status, 1);
    // The refusal names the target and not the part file, and follows the summary because the file
    // list was opened first.
    EXPECT_EQ(second.err, "1 file(s), 12.6 MB.\nvelmorix: " + out + "/big.bin is being written by another download.\n");
    EXPECT_EQ(second.out, "");
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, out + "/big.bin\n");
    // The first run has to finish as if the second had never been there, with its own content in
    // place.
    EXPECT_TRUE(read_whole(home() / out / "big.bin") == files[0].content);
    EXPECT_TRUE(part_files(home() / out).empty());
  }
}

TEST_F(Get, OnAFileSystemThatKeepsNoLocksNothingIsWrittenAndNoPartFileIsLeft) {
  if (velmorix::test::testing_windows_program()) {
    GTEST_SKIP() << "the refused locks are Linux's answer; Wine itself takes locks";
  }
  TestService service;
  ASSERT_TRUE(service.started());
  const std::vector<LinkFile> files = {{"m/a.txt", "first"}, {"m/b.txt", pattern(3000, 40)}};
  const WrittenLink link = write_link(files);
  service.seed(link.seeded());
  // What an ended run left cannot be told from what a live run holds, so it stays as it is.
  const struct {
    const char* what;
    std::optional<std::string> left;
  } cases[] = {{"nothing at the part path", std::nullopt}, {"a part file an ended run left", "left"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = "out" + std::to_string(++n);
    const fs::path part = home() / out / "m" / "a.txt.velmorix-part";
    if (c.left) {
      fs::create_directories(part.parent_path());
      std::ofstream(part) << *c.left;
    }
    RunOptions options;
    options.env = {{"APPDATA", m_home.string()}, {"VELMORIX_KEY", std::nullopt}, {"VELMORIX_SERVER", std::nullopt}};
    options.cwd = m_home;
    // Makes file locks fail with ENOLCK, whose text is the "No locks available" expected below.
    // Without a lock the program cannot know that a part file is its own, so it has to stop at the
    // first file.
    options.refused_locks = ENOLCK;
    const Ran ran = run_velmorix({"get", link.link(service.base()), "--server", service.base(), "-o", out}, options);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "2 file(s), 3.0 KB.\nvelmorix: " + out + "/m/a.txt.velmorix-part: No locks available\n");
    EXPECT_FALSE(fs::exists(home() / out / "m" / "a.txt"));
    EXPECT_FALSE(fs::exists(home() / out / "m" / "b.txt"));
    // With nothing there before, no part file may remain; one that was there must be the single
    // one found, with its content unchanged.
    EXPECT_EQ(part_files(home() / out), c.left ? std::vector<fs::path>{part} : std::vector<fs::path>{});
    if (c.left) {
      EXPECT_EQ(read_whole(part), *c.left);
    }
  }
}

TEST_F(Get, AThousandFilesUnderALowOpenFileLimit) {
  if (velmorix::test::testing_windows_program()) {
    GTEST_SKIP() << "Windows has no such small limit on open handles, and Wine itself needs more descriptors";
  }
  TestService service;
  ASSERT_TRUE(service.started());
  std::vector<LinkFile> files;
  for (int i = 0; i < 1000; ++i) {
    // Starting at 1000 keeps the names equally long. Sizes cycle through 100, 1100, up to 6100
    // bytes, 3097000 in total, which is less than three blocks, so the thousand files come out of
    // a single range.
    files.push_back({"many/f" + std::to_string(1000 + i), pattern(100 + i % 7 * 1000, i)});
  }
  const WrittenLink link = write_link(files);
  service.seed(link.seeded());
  RunOptions options;
  options.env = {{"APPDATA", m_home.string()}, {"VELMORIX_KEY", std::nullopt}, {"VELMORIX_SERVER", std::nullopt}};
  options.cwd = m_home;
  // Far fewer descriptors than files: the run succeeds only if finished files are closed along the
  // way and not held open until the end.
  options.open_files = 32;
  const Ran ran = run_velmorix({"get", link.link(service.base()), "--server", service.base(), "-o", "out"}, options);
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const auto& file : files) {
    ASSERT_TRUE(read_whole(home() / "out" / file.name) == file.content) << file.name;
  }
  EXPECT_TRUE(part_files(home() / "out").empty());
}

TEST_F(Get, AFileMayBeNamedAsThePartFileOfOneBeforeIt) {
  TestService service;
  ASSERT_TRUE(service.started());
  // In the order `send` walks a folder: "x" is in place before "x.velmorix-part" is started.
  const std::vector<LinkFile> both = {{"x", pattern(3000, 16)}, {"x.velmorix-part", pattern(2 * MiB, 17)}};
  std::vector<LinkFile> three = both;
  three.push_back({"y", "three"});
  // While "x" is being written its part file is "x.velmorix-part", the very name of another file
  // of the link. That works if "x" is in place first, and not the other way round, because the
  // finished file would then stand where the part file has to go.
  const struct {
    const char* what;
    std::vector<LinkFile> files;
    std::vector<std::string> options;
    std::string error; // empty: every file written
    std::size_t kept;  // files written, from the first
  } cases[] = {
      {"both", both, {}, "", 2},
      {"a later file that fails",
       three,
       {"--wrong-sha", "2"},
       "velmorix: OUT/y does not match the fingerprint the link gives it, and was not kept.\n",
       2},
      {"a folder named as the part file of a file before it",
       {{"m/x", pattern(3000, 18)}, {"m/x.velmorix-part/y", pattern(5000, 19)}},
       {},
       "",
       2},
      {"the other order",
       {both[1], both[0]},
       {},
       "velmorix: Two files of the link would be written to OUT/x.velmorix-part.\n",
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WrittenLink link = write_link(c.files, c.options);
    service.seed(link.seeded());
    const std::string out = "out" + std::to_string(++n);
    const Ran ran = get(service, link.link(service.base()), {"-o", out});
    std::string error = c.error;
    if (const auto at = error.find("OUT"); at != std::string::npos) {
      error.replace(at, 3, out);
    }
    EXPECT_EQ(ran.status, c.error.empty() ? 0 : 1) << ran.err;
    // An empty `error` matches any ending, so for the cases that succeed it is the exit status
    // that decides.
    EXPECT_TRUE(ran.err.ends_with(error)) << ran.err;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      SCOPED_TRACE(c.files[i].name);
      if (i < c.kept) {
        EXPECT_TRUE(read_whole(home() / out / c.files[i].name) == c.files[i].content);
      } else {
        EXPECT_FALSE(fs::exists(home() / out / c.files[i].name));
      }
    }
    // part_files cannot be used here, since it would also list the target that ends in the suffix.
    // The names that real leftovers would have are checked one by one.
    EXPECT_FALSE(fs::exists(home() / out / "y.velmorix-part"));
    EXPECT_FALSE(fs::exists(home() / out / "x.velmorix-part.velmorix-part"));
  }
}

TEST_F(Get, WritesNamesAsLongAsAFileSystemTakes) {
  TestService service;
  ASSERT_TRUE(service.started());
  // Too long for their part file names to have the whole name and the suffix; the last one's name is what
  // cutting the suffix on would give.
  const std::vector<LinkFile> files = {{std::string(242, 'a'), "a"},
                                       {"d/" + std::string(240, 'b') + "\u00E9\u00E9\u00E9", pattern(MiB + 1, 18)},
                                       {std::string(255, 'c'), "c"},
                                       {std::string(241, 'e') + ".velmorix-part", "e"}};
  const WrittenLink link = write_link(files);
  service.seed(link.seeded());
  const Ran ran = get(service, link.link(service.base()), {"-o", "out"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const auto& file : files) {
    EXPECT_TRUE(read_whole(home() / "out" / file.name) == file.content) << file.name;
  }
  // The search goes by the suffix, so it finds the last target; finding nothing else shows that
  // the shortened part files are gone.
  EXPECT_EQ(part_files(home() / "out"), std::vector<fs::path>{home() / "out" / files.back().name}); // a target
}

TEST_F(Get, MakesANewNestedOutputFolder) {
  TestService service;
  ASSERT_TRUE(service.started());
  const WrittenLink link = write_link({{"in/side.txt", "deep"}});
  service.seed(link.seeded());
  const Ran ran = get(service, link.link(service.base()), {"-o", "new/nested/folder"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "new/nested/folder/in/side.txt\n");
  EXPECT_EQ(read_whole(home() / "new/nested/folder/in/side.txt"), "deep");
}

// Sends a folder and fetches it again, with and without a password, so that the program's two
// directions are tested against each other and not against the independent writer.
TEST_F(Get, OpensWhatSendSent) {
  const Provisioned p = provision();
  TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());
  fs::create_directories(home() / "sent" / "inner");
  const std::string big = pattern(2 * MiB + 3, 14);
  std::ofstream(home() / "sent" / "inner" / "big.bin", std::ios::binary) << big;
  std::ofstream(home() / "sent" / "empty");
  std::ofstream(home() / "pw") << "shared secret\n";
  for (const bool with_password : {false, true}) {
    SCOPED_TRACE(with_password);
    std::vector<std::string> args = {"send", "sent", "--server", service.base()};
    if (with_password) {
      args.insert(args.end(), {"--password-file", "pw"});
    }
    RunOptions options;
    options.env = {{"APPDATA", m_home.string()}, {"VELMORIX_KEY", p.api_key}, {"VELMORIX_SERVER", std::nullopt}};
    options.cwd = m_home;
    const Ran sent = run_velmorix(args, options);
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The link is the first line that `send` prints.
    const std::string link = sent.out.substr(0, sent.out.find('\n'));
    const std::string out = with_password ? "back2" : "back1";
    std::vector<std::string> more = {"-o", out};
    if (with_password) {
      more.insert(more.end(), {"--password-file", "pw"});
    }
    // No key is passed: the account is needed to send, not to receive.
    const Ran got = get(service, link, more);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "2 file(s), 2.1 MB.\n");
    // The sent folder's own name is part of the paths, and "empty" comes before "inner" in the
    // list.
    EXPECT_EQ(got.out, out + "/sent/empty\n" + out + "/sent/inner/big.bin\n");
    EXPECT_TRUE(read_whole(home() / out / "sent" / "inner" / "big.bin") == big);
    EXPECT_EQ(read_whole(home() / out / "sent" / "empty"), "");
  }
}

// A terminal: tmux runs a bare shell in a pane of its own server; the test types there and reads the screen.
class Terminal {
public:
  // The process id in the socket name gives each test process a tmux server of its own, apart from
  // one the user may be running. "-f /dev/null" leaves out the user's settings, and "env -i" with
  // a fixed prompt keeps the screen the same everywhere.
  explicit Terminal(const fs::path& folder) : m_socket("velmorix-get-" + std::to_string(getpid())) {
    m_started = command("-f /dev/null new-session -d -x 200 -y 40 -s t -c '" + folder.string() +
                        "' \"env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 TERM=screen PS1='$ ' /bin/sh\"")
                    .has_value();
  }
  ~Terminal() {
    // Without a started server there is nothing to end.
    if (m_started) {
      command("kill-server");
    }
  }
  bool started() const { return m_started; }
  // "-l" sends the text as it is, so Enter has to be a call of its own or it would be typed as
  // letters. The single quotes keep the shell behind popen from expanding "$?", which is meant for
  // the shell in the pane.
  void type(const std::string& text) { command("send-keys -t t -l '" + text + "'"), command("send-keys -t t Enter"); }
  // The screen once it shows `part`, or after ten seconds.
  std::string wait_for(const std::string& part) { return wait_until(part, true); }
  // The screen once `part` is no longer on it, or after ten seconds.
  std::string wait_until_gone(const std::string& part) { return wait_until(part, false); }

private:
  std::string wait_until(const std::string& part, bool shown_wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string shown;
    // "-J" joins wrapped lines and keeps trailing spaces, on which the exact comparisons with long
    // lines and with the prompt depend. The last screen is returned on a timeout too, so a failed
    // expectation can show it.
    while (((shown = command("capture-pane -p -J -t t").value_or("")).find(part) != std::string::npos) !=
               shown_wanted &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shown;
  }
  std::optional<std::string> command(const std::string& args) {
    const std::string line = "env -u TMUX tmux -L " + m_socket + " " + args + " 2>/dev/null";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
      return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      out.append(buffer, n);
    }
    // Output counts only if tmux ended with status 0; the constructor relies on this to tell
    // whether the session came up.
    return pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
  }
  std::string m_socket;
  bool m_started = false;
};

// Counts overlapping matches as well, since the search goes on one character after the last hit:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(Get, AtATerminalThePasswordIsAskedForOnce) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tmux is not installed";
  }
  TestService service;
  ASSERT_TRUE(service.started());
  std::ofstream(home() / "pw") << "open sesame\n";
  const WrittenLink link = write_link({{"s.txt", "typed"}}, {"--password-file", (home() / "pw").string()});
  service.seed(link.seeded());
  Terminal terminal(home());
  ASSERT_TRUE(terminal.started());
  const std::string get = "APPDATA=. " + velmorix::test::program_under_test() + " get '" + link.link(service.base()) +
                          "' --server " + service.base() + " -o ";

  // Wine's console draws the prompt's line again, and the terminal keeps no space after the prompt then; its
  // paths are shown in the Linux form.
  const bool windows = velmorix::test::testing_windows_program();
  const std::string prompt = windows ? "This link has a password:" : "This link has a password: ";
  const auto shown = [windows](std::string screen) {
    return windows ? velmorix::test::as_linux_output(std::move(screen)) : screen;
  };
  terminal.type(get + "one; echo status=$?");
  terminal.wait_for(prompt);
  terminal.type("not it");
  // The typed command is on the screen too, but it reads "status=$?", so this wait ends only when
  // the program has.
  std::string screen = shown(terminal.wait_for("status=1"));
  EXPECT_NE(screen.find("velmorix: That password is not right.\nstatus=1"), std::string::npos) << screen;
  // One prompt on the screen: a wrong password ends the run and is not asked for again.
  EXPECT_EQ(count(screen, prompt), 1u) << screen;
  EXPECT_EQ(screen.find("not it"), std::string::npos) << screen; // never echoed

  terminal.type("clear");
  // Else the first run's prompt, still on the screen, would answer the wait below.
  terminal.wait_until_gone(prompt);
  terminal.type(get + "two; echo status=$?");
  terminal.wait_for(prompt);
  terminal.type("open sesame");
  screen = shown(terminal.wait_for("status=0"));
  // Standard error is the terminal here, so the progress line stands between the summary and the path.
  EXPECT_NE(screen.find(prompt + "\n1 file(s), 5 bytes.\nReceiving 100%  21 bytes of 21 bytes"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\ntwo/s.txt\nstatus=0"), std::string::npos) << screen;
  EXPECT_EQ(read_whole(home() / "two" / "s.txt"), "typed");
}

} // namespace

namespace {

// At a terminal the progress line is drawn without a line end, so an error has to end that line
// first. A failure in the middle of the download shows whether it does.
TEST_F(Get, AnErrorLineAtATerminalStartsALineOfItsOwn) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tmux is not installed";
  }
  TestService service;
  ASSERT_TRUE(service.started());
  const WrittenLink link = write_link({{"big.bin", pattern(17 * MiB, 19)}});
  service.seed(link.seeded());
  // The faults are used up by a run, so they are set again before the second one. Unlike the 503
  // of the test above, a 403 is not tried again: it means that the download's address no longer
  // holds, and the run ends with the error below.
  const auto fail_second_range = [&] {
    // The first range comes late enough for the progress line to be drawn, the second is refused.
    service.get_faults(0, {Fault{Scripted{.delay_head = 0.3}}}, link.id);
    service.get_faults(8 * B, {Fault{Scripted{.status = 403}}}, link.id);
  };
  const std::string error =
      "velmorix: The server could not be reached: the download's address ran out; run the command again\n";

  fail_second_range();
  Terminal terminal(home());
  ASSERT_TRUE(terminal.started());
  terminal.type("APPDATA=. " + velmorix::test::program_under_test() + " get '" + link.link(service.base()) +
                "' --server " + service.base() + " -o out; echo status=$?");
  // The line end in front keeps the typed "echo status=$?" from matching, as a space stands before
  // it there.
  const std::string screen = terminal.wait_for("\nstatus=");
  // Two spaces after "Receiving" mean a padded figure below 100; the finished line reads
  // "Receiving 100%".
  const auto drawn = screen.find("1 file(s), 17.8 MB.\nReceiving  ");
  ASSERT_NE(drawn, std::string::npos) << screen;
  // The summary with its line end is 20 characters long, so the search starts at "Receiving" and
  // finds the end of the progress line, not that of the summary.
  const auto line_end = screen.find('\n', drawn + 20);
  ASSERT_NE(line_end, std::string::npos) << screen;
  EXPECT_TRUE(screen.substr(line_end).starts_with("\n" + error + "status=1")) << screen;

  // Not at a terminal no progress line is drawn, so nothing is ended.
  fail_second_range();
  const Ran piped = get(service, link.link(service.base()), {"-o", "piped"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "1 file(s), 17.8 MB.\n" + error);
}

} // namespace
