// `velmorix files get` as the real binary against the local test service, reading back what an independent
// writer stored.
#include "tests/cli/files/files_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmorix::test {
namespace {

namespace fs = std::filesystem;

// Bytes that no two blocks share, so a block out of place shows.
std::string counting_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats, and i /
    // 4093 shifts that pattern by one at steps that don't line up with powers of two. Offsets 0
    // and 1048576 both hold 0, but the next shift comes 4093 bytes after the first and 3325 bytes
    // after the second, so the two stretches differ from there on.
    out[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  }
  return out;
}

// Each test gets its own fixture object, so SetUp gives it a new account, service and scratch
// folder, and what one test stores is not seen by the next.
class FilesGet : public FilesService {
protected:
  // Only builds the path. The scratch folder also holds the fixture's own entries, such as "key",
  // "store.json" and "local-1", so a test's name must not be one of those.
  fs::path out(const std::string& name) { return m_folder.path() / name; }
  Ran get(std::vector<std::string> args) {
    // files() puts "files" in front in its turn, so {"docs"} runs as `velmorix files get docs`.
    args.insert(args.begin(), "get");
    return files(std::move(args));
  }
  // The count builds up over a test's runs. A test that wants one run's share reads it before and
  // after and compares the difference.
  std::size_t unlocks() { return requests_to("/api/v1/files/unlock").size(); }
  // Every file below `folder`, by its path relative to it: what a run left on disk, part files included.
  std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> found;
    // The iterator throws when the folder does not exist, so a call also requires that the run
    // made it.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        found.push_back(fs::relative(entry.path(), folder).string());
      }
    }
    // Directory order is unspecified, and the tests compare with fixed lists. The sort is by byte
    // value, which puts "Docs/a.txt" before "docs/a.txt".
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(FilesGet, WritesWhatAnIndependentWriterStoredByteForByte) {
  const std::string big = counting_bytes(9 * 1048576 + 5); // two ranges of blocks
  write_store({"docs/sub", "empty"}, {{"docs/a.txt", "alpha"},
                                      {"docs/sub/big.bin", big},
                                      {"docs/gone.txt", "trashed"},
                                      {"top.txt", ""},
                                      {"docs/sub/z.txt", "zed"}});
  ASSERT_EQ(files({"rm", "docs/gone.txt"}).status, 0);

  // The output folder does not exist yet; the run has to make it.
  Ran ran = get({"docs/sub/big.bin", "-o", out("one").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, out("one/big.bin").string() + "\n"); // under its own name, not its folder's
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(read_whole(out("one/big.bin")), big);

  // A folder keeps its own name below the output folder, so docs/a.txt lands in folder/docs/a.txt,
  // while the single file above lost its parents.
  ran = get({"docs", "-o", out("folder").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string folder = out("folder/docs").string();
  EXPECT_EQ(ran.out, folder + "/a.txt\n" + folder + "/sub/big.bin\n" + folder + "/sub/z.txt\n");
  EXPECT_EQ(read_whole(out("folder/docs/a.txt")), "alpha");
  EXPECT_EQ(read_whole(out("folder/docs/sub/big.bin")), big);
  EXPECT_EQ(files_below(out("folder")),
            (std::vector<std::string>{"docs/a.txt", "docs/sub/big.bin", "docs/sub/z.txt"})); // nothing from the Trash

  // The empty path selects the whole of My files, and its contents land directly in the output
  // folder with no folder around them.
  ran = get({"", "-o", out("top").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The stored folder "empty" cannot show here, because files_below lists regular files and no
  // folders.
  EXPECT_EQ(files_below(out("top")),
            (std::vector<std::string>{"docs/a.txt", "docs/sub/big.bin", "docs/sub/z.txt", "top.txt"}));
  // The listing above has shown that the file exists, so an empty read means a file of no bytes.
  EXPECT_EQ(read_whole(out("top/top.txt")), "");
  EXPECT_EQ(read_whole(out("top/docs/sub/z.txt")), "zed");
}

// Two different stored files that land on one output file on every system: the second is refused before it is
// asked for, with --force too, and the first stays written.
TEST_F(FilesGet, RefusesTwoStoredFilesOnOnePathBeforeTheSecondIsDownloaded) {
  // write_store passes these names to a shell in single quotes, so the '?' arrives as it is. A
  // name with a single quote in it would end the quoting early.
  write_store({}, {{"q/a?.txt", "question"},
                   {"q/a_.txt", "underscore"},
                   {"t/notes", "plain"},
                   {"t/notes.", "dotted"},
                   {"p/x", "x"},
                   {"p/x.velmorix-part", "part"}});
  const struct {
    std::vector<std::string> paths;
    const char* first;   // the first file's name under the output folder
    const char* content; // and what it holds
    const char* clash;   // the path named in the refusal
  } cases[] = {
      {{"q"}, "q/a_.txt", "question", "q/a_.txt"}, // '?' becomes '_'
      {{"t"}, "t/notes", "plain", "t/notes"},      // a trailing dot goes
      {{"q/a_.txt", "q/a?.txt"}, "a_.txt", "underscore", "a_.txt"},
      // The second file's part file would stand on the first, finished file.
      {{"p/x.velmorix-part", "p/x"}, "x.velmorix-part", "part", "x.velmorix-part"},
  };
  // Counts across both loops, so the runs use clash1 to clash8. In a folder used before, the first
  // file would be there already and the run without --force would stop for that reason instead.
  int run = 0;
  for (const auto& c : cases) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(c.clash + std::string(force ? " with --force" : ""));
      const fs::path folder = out("clash" + std::to_string(++run));
      std::vector<std::string> args = c.paths;
      args.insert(args.end(), {"-o", folder.string()});
      if (force) {
        args.push_back("--force");
      }
      const std::size_t before = unlocks();
      const Ran ran = get(args);
      EXPECT_EQ(ran.status, 1);
      // The run fails as a whole but still prints the path of the file it finished before the
      // refusal.
      EXPECT_EQ(ran.out, (folder / c.first).string() + "\n");
      EXPECT_EQ(ran.err, "velmorix: Two stored files would be written to " + (folder / c.clash).string() + ".\n");
      EXPECT_EQ(unlocks() - before, 1u);
      // An exact list, so a part file left by either download would fail it too.
      EXPECT_EQ(files_below(folder), std::vector<std::string>{c.first});
      EXPECT_EQ(read_whole(folder / c.first), c.content);
    }
  }
}

// My files holds Docs beside docs. Where the file system tells them apart (Linux) both are written; where it
// does not (Windows), the second would land on the first and is refused before it is asked for.
TEST_F(FilesGet, WritesFilesThatDifferInLetterCaseWhereTheFileSystemTellsThemApart) {
  // The sources lie in "upper" and "lower", which differ by more than case, so they stay apart on
  // any local file system. Both are called a.txt, which leaves the case of the stored folder as
  // the one difference.
  const fs::path local = out("local");
  fs::create_directories(local / "upper");
  fs::create_directories(local / "lower");
  std::ofstream(local / "upper" / "a.txt") << "upper";
  std::ofstream(local / "lower" / "a.txt") << "lower";
  for (const char* folder : {"Docs", "docs"}) {
    ASSERT_EQ(files({"mkdir", folder}).status, 0);
  }
  ASSERT_EQ(files({"put", (local / "upper" / "a.txt").string(), "--to", "Docs"}).status, 0);
  ASSERT_EQ(files({"put", (local / "lower" / "a.txt").string(), "--to", "docs"}).status, 0);

  // Naming both folders and taking everything by the empty path must give the same two output
  // paths.
  const std::vector<std::vector<std::string>> selections{{"Docs", "docs"}, {""}};
  int run = 0;
  for (const auto& paths : selections) {
    SCOPED_TRACE(paths.front());
    const fs::path folder = out("cases" + std::to_string(++run));
    std::vector<std::string> args = paths;
    args.insert(args.end(), {"-o", folder.string()});
    const std::size_t before = unlocks();
    const Ran ran = get(args);
    if (testing_windows_program()) {
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(ran.out, (folder / "Docs/a.txt").string() + "\n");
      // The refusal gives the second file's path in its own letters, docs, although the file on
      // disk was written under Docs.
      EXPECT_EQ(ran.err, "velmorix: Two stored files would be written to " + (folder / "docs/a.txt").string() + ".\n");
      EXPECT_EQ(unlocks() - before, 1u);
      EXPECT_EQ(read_whole(folder / "Docs/a.txt"), "upper");
    } else {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, (folder / "Docs/a.txt").string() + "\n" + (folder / "docs/a.txt").string() + "\n");
      EXPECT_EQ(files_below(folder), (std::vector<std::string>{"Docs/a.txt", "docs/a.txt"}));
      EXPECT_EQ(read_whole(folder / "Docs/a.txt"), "upper");
      EXPECT_EQ(read_whole(folder / "docs/a.txt"), "lower");
    }
  }
}

// One stored file named twice is no clash between two stored files. The second copy meets the
// usual rule for a file that is there already: refused without --force, written over with it.
TEST_F(FilesGet, TheSameStoredFileNamedTwiceIsThereAlreadyOrWrittenTwice) {
  write_store({"d"}, {{"d/x.txt", "ex"}});
  const fs::path folder = out("twice");
  std::size_t before = unlocks();
  Ran ran = get({"d/x.txt", "d/x.txt", "-o", folder.string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, (folder / "x.txt").string() + "\n");
  EXPECT_EQ(ran.err, "velmorix: " + (folder / "x.txt").string() + " is there already. Write over it with --force.\n");
  EXPECT_EQ(unlocks() - before, 1u);

  before = unlocks();
  // The folder still holds x.txt from the run before, so here --force is needed for the first copy
  // as well as the second.
  ran = get({"d/x.txt", "d/x.txt", "-o", folder.string(), "--force"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, (folder / "x.txt").string() + "\n" + (folder / "x.txt").string() + "\n");
  EXPECT_EQ(unlocks() - before, 2u);
  EXPECT_EQ(read_whole(folder / "x.txt"), "ex");
}

TEST_F(FilesGet, FailsWithOneSentencePerKindOfFault) {
  // The ids below are taken by position, which relies on the writer listing the files in the order
  // given here: 0 is d/x.txt and 1 is d/blocked.txt.
  const auto store = write_store({"d"}, {{"d/x.txt", "ex"}, {"d/blocked.txt", "b"}});
  const std::string blocked_id = store["files"][1]["id"];
  const std::string x_id = store["files"][0]["id"];
  m_service->set_stored_file(blocked_id, {{"blocked", true}});
  const fs::path there = out("there");
  fs::create_directories(there);
  // Contents unlike the stored "ex", so the check after the loop can tell whether the refused run
  // touched the file.
  std::ofstream(there / "x.txt") << "mine";
  const fs::path blocker = out("blocker");
  std::ofstream(blocker) << "a file where a folder would go";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string error;
    // Left empty, the service answers the unlock itself.
    std::vector<Scripted> unlock; // answers for /api/v1/files/unlock
    bool storage_fault = false;
  } cases[] = {
      {"no such path", {"d/nope.txt"}, "Nothing in My files is called d/nope.txt.", {}},
      {"a name differing in case", {"D/x.txt"}, "Nothing in My files is called D/x.txt.", {}},
      {"a file where the folder goes",
       {"d/x.txt", "-o", (blocker / "sub").string()},
       (blocker / "sub").string() + ": Not a directory",
       {}},
      {"a file there without --force",
       {"d/x.txt", "-o", there.string()},
       (there / "x.txt").string() + " is there already. Write over it with --force.",
       {}},
      {"a blocked file", {"d/blocked.txt", "-o", out("b").string()}, "That link was blocked.", {}},
      {"an unlock answer without its address",
       {"d/x.txt", "-o", out("u").string()},
       "The server's answer could not be read (missing field `url` at line 1 column 2); request u1.",
       {Scripted{.body = "{}", .request_id = "u1"}}},
      {"storage refusing the range",
       {"d/x.txt", "-o", out("s").string()},
       "The server could not be reached: storage refused (400)",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.unlock.empty()) {
      m_service->script("/api/v1/files/unlock", c.unlock);
    }
    if (c.storage_fault) {
      // The unlock is left to succeed in this row and the 400 comes from storage, so the run fails
      // after the download has begun.
      m_service->get_faults(0, {Fault{.answer = Scripted{.status = 400}}}, x_id);
    }
    const Ran ran = get(c.args);
    EXPECT_EQ(ran.status, 1);
    // A path is printed for a finished file, and no row gets that far.
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "velmorix: " + c.error + "\n");
  }
  EXPECT_EQ(read_whole(there / "x.txt"), "mine");
  EXPECT_TRUE(files_below(out("s")).empty()); // the part file went with the failure
}

} // namespace
} // namespace velmorix::test
