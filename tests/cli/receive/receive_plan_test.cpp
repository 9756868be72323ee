#include "cli/base/platform.hpp"
#include "cli/receive/receive_plan.hpp"
#include "cli/service/api_error.hpp"

#include "core/kdf.hpp"
#include "core/manifest.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
namespace fs = std::filesystem;

namespace {
// A path under `folder` as the program shows it: `relative`'s "/" as the system's separator.
std::string shown(const fs::path& folder, const std::string& relative) {
  // The expected messages go through the same path_text as the program's, so they match on systems
  // with either separator.
  return cli::platform::path_text((folder / cli::platform::path_from_text(relative)).make_preferred());
}

// All refusals of check_stored share this sentence, so the test cannot tell from it which rule
// fired; each refused case is therefore wrong in a way its label names.
const std::string mismatch = "What is stored does not match the file list.";

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t byte) { return std::vector<std::uint8_t>(n, byte); }

// Key texts and the bytes they name: the link's content key, the list's key, each file's key.
const std::vector<std::uint8_t> content_bytes = filled(32, 0xC0);
const std::vector<std::uint8_t> list_key_bytes = filled(32, 0x11);
// Each file gets a byte of its own, 0x21 for file 0 and 0x22 for file 1, so a stream given its
// neighbour's key is noticed.
std::vector<std::uint8_t> file_key_bytes(std::size_t i) { return filled(32, static_cast<std::uint8_t>(0x21 + i)); }
const std::string list_key = core::base64url(list_key_bytes);
std::string file_key(std::size_t i) { return core::base64url(file_key_bytes(i)); }
// Well-formed base64url of 31 and, below, 33 bytes, so the length is the sole thing wrong with
// these keys.
const std::string short_key = core::base64url(filled(31, 0x11));
const std::string long_key = core::base64url(filled(33, 0x11));

// The three keys differ, so a stream opened with the auth or meta key in place of the content key
// would fail the comparison.
core::LinkKeys sample_keys() {
  core::LinkKeys keys;
  keys.content = core::Secret(content_bytes);
  keys.auth = core::Secret(filled(32, 0xA0));
  keys.meta = core::Secret(filled(32, 0xB0));
  return keys;
}

struct Listed {
  std::uint64_t size;
  // Empty for a file that has no key of its own and shares one stream with the others.
  std::optional<std::string> key;
};

// Builds a list with the names f0, f1 and so on. The given key is the list's own; leaving it empty
// makes a shared stream fall back to the link's content key.
core::Manifest list_of(const std::vector<Listed>& files, std::optional<std::string> key) {
  core::Manifest list;
  list.key = std::move(key);
  for (std::size_t i = 0; i < files.size(); ++i) {
    list.files.push_back({"f" + std::to_string(i), files[i].size, "", "", std::nullopt, files[i].key});
  }
  return list;
}

// One stream as check_stored should describe it. It covers the files from first_file up to, not
// including, end_file; size is their plaintext and sealed_size what is stored.
struct Expected {
  std::vector<std::uint8_t> key;
  std::uint64_t first_file, end_file, sealed_size, size;
};

// The longest start of a name that a part file name keeps.
const std::string long_start(241, 'n');

constexpr std::uint64_t mib = 1048576;
// This is 102400 * 1048576 bytes, so a stream of exactly this size has 102400 full blocks.
constexpr std::uint64_t limit = 107374182400;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

} // namespace

// A sealed size has to be the plaintext plus 16 bytes for each block begun, with at least one
// block even for nothing. So 0 bytes seal to 16, 1 MiB to 1 MiB + 16, and 1 MiB + 1 to 1 MiB + 33.
// The limit applies to the plaintext: a stream of the whole limit passes although its sealed size
// is larger.
TEST(CheckStored, AcceptsOnlySizesThatSealTheListedFiles) {
  using Sizes = std::optional<std::vector<std::uint64_t>>;
  const struct {
    const char* what;
    // In the wrap-around case the sizes add up to 0 in 64 bits, and 16 is the right sealed size
    // for 0. The sum must therefore be guarded itself, as the size check alone would accept it.
    std::vector<Listed> files;
    std::optional<std::string> key;
    // One size for all files in a single stream, opened with the list's key or else the link's
    // content key. The field below gives one size per file instead, each opened with that file's
    // key. Exactly one of the two has to be present.
    std::optional<std::uint64_t> sealed_size;
    Sizes sealed_sizes;
    std::vector<Expected> streams; // empty: refused
  } cases[] = {
      {"an empty file is one empty block", {{0, {}}}, {}, 16, {}, {{content_bytes, 0, 1, 16, 0}}},
      {"an empty file still has its tag", {{0, {}}}, {}, 0, {}, {}},
      {"the files make one stream", {{10, {}}, {0, {}}, {5, {}}}, {}, 31, {}, {{content_bytes, 0, 3, 31, 15}}},
      {"exactly one block", {{mib - 576, {}}, {576, {}}}, {}, mib + 16, {}, {{content_bytes, 0, 2, mib + 16, mib}}},
      {"one block, sealed one byte short", {{mib, {}}}, {}, mib + 15, {}, {}},
      {"one byte more is two blocks", {{mib + 1, {}}}, {}, mib + 33, {}, {{content_bytes, 0, 1, mib + 33, mib + 1}}},
      {"one byte more, sealed as one block", {{mib + 1, {}}}, {}, mib + 17, {}, {}},
      {"the whole limit",
       {{limit / 2, {}}, {limit / 2, {}}},
       {},
       limit + 16 * 102400,
       {},
       {{content_bytes, 0, 2, limit + 16 * 102400, limit}}},
      {"one byte over the limit", {{limit / 2, {}}, {limit / 2 + 1, {}}}, {}, limit + 1 + 16 * 102401, {}, {}},
      {"sizes that wrap around", {{u64_max, {}}, {1, {}}}, {}, 16, {}, {}},
      {"the list's own key", {{5, {}}}, list_key, 21, {}, {{list_key_bytes, 0, 1, 21, 5}}},
      {"a list key of 31 bytes", {{5, {}}}, short_key, 21, {}, {}},
      {"a list key of 33 bytes", {{5, {}}}, long_key, 21, {}, {}},
      {"both forms at once", {{5, {}}}, {}, 21, Sizes{{21}}, {}},
      {"neither form", {{5, {}}}, {}, {}, {}, {}},
      {"a stream per file",
       {{5, file_key(0)}, {0, file_key(1)}, {mib, file_key(2)}},
       {},
       {},
       Sizes{{21, 16, mib + 16}},
       {{file_key_bytes(0), 0, 1, 21, 5}, {file_key_bytes(1), 1, 2, 16, 0}, {file_key_bytes(2), 2, 3, mib + 16, mib}}},
      {"a size fewer than files", {{5, file_key(0)}, {0, file_key(1)}}, {}, {}, Sizes{{21}}, {}},
      {"a size more than files", {{5, file_key(0)}}, {}, {}, Sizes{{21, 16}}, {}},
      {"no sizes for the files", {{5, file_key(0)}}, {}, {}, Sizes{std::vector<std::uint64_t>{}}, {}},
      {"a file without its key", {{5, file_key(0)}, {0, {}}}, {}, {}, Sizes{{21, 16}}, {}},
      {"the list's key does not stand in for a file's", {{5, {}}}, list_key, {}, Sizes{{21}}, {}},
      {"a file key of 31 bytes", {{5, file_key(0)}, {0, short_key}}, {}, {}, Sizes{{21, 16}}, {}},
      {"a file sealed to another size", {{5, file_key(0)}, {0, file_key(1)}}, {}, {}, Sizes{{21, 17}}, {}},
      {"a file over the limit", {{limit + 1, file_key(0)}}, {}, {}, Sizes{{limit + 1 + 16 * 102401}}, {}},
      {"a file of the whole limit",
       {{limit, file_key(0)}},
       {},
       {},
       Sizes{{limit + 16 * 102400}},
       {{file_key_bytes(0), 0, 1, limit + 16 * 102400, limit}}},
  };
  const core::LinkKeys keys = sample_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Manifest list = list_of(c.files, c.key);
    const auto streams = cli::check_stored(keys, list, c.sealed_size, c.sealed_sizes);
    // An empty list of streams stands for a refusal, as each accepted case has at least one. The
    // continue keeps the checks below from reading a result that is not there.
    if (c.streams.empty()) {
      ASSERT_FALSE(streams.has_value());
      EXPECT_TRUE(std::holds_alternative<cli::CliError::AnswerError>(streams.error().value));
      EXPECT_EQ(cli::text(streams.error()), mismatch);
      continue;
    }
    ASSERT_TRUE(streams.has_value()) << cli::text(streams.error());
    // Stops the test on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(streams->size(), c.streams.size());
    for (std::size_t i = 0; i < c.streams.size(); ++i) {
      SCOPED_TRACE("stream " + std::to_string(i));
      const auto& got = (*streams)[i];
      const auto& want = c.streams[i];
      // Copied into a vector so that the key compares with the expected bytes.
      EXPECT_EQ(std::vector<std::uint8_t>(got.key.bytes().begin(), got.key.bytes().end()), want.key);
      EXPECT_EQ(got.first_file, want.first_file);
      EXPECT_EQ(got.end_file, want.end_file);
      EXPECT_EQ(got.sealed_size, want.sealed_size);
      EXPECT_EQ(got.size, want.size);
    }
  }
}

namespace {

// A fresh folder per test, removed afterwards; the output folder is `out` inside it.
class PlanOutputPaths : public ::testing::Test {
protected:
  // The planner is given a folder that exists and is empty, so a refusal comes from the names or
  // from what a test puts there.
  void SetUp() override {
    out = m_root / "out";
    fs::create_directory(out);
  }

  // Size and keys play no part in planning paths, so each file gets size 1 and no key.
  static core::Manifest names(const std::vector<std::string>& names) {
    core::Manifest list;
    for (const auto& name : names) {
      list.files.push_back({name, 1, "", "", std::nullopt, std::nullopt});
    }
    return list;
  }
  // Creates the file with one byte in it; the stream closes at the end of the statement, so the
  // file is on disk for the next call.
  static void touch(const fs::path& path) { std::ofstream(path).put('x'); }
  // Gives the text of the refusal, or a marker no refusal uses, so a plan that wrongly succeeds
  // shows up as a readable mismatch.
  static std::string refusal(const cli::Result<std::vector<fs::path>>& planned) {
    return planned ? "(planned)" : cli::text(planned.error());
  }

  // Must stay above m_root, which is initialised from it; members are initialised in the order
  // they are declared.
  velmorix::test::ScratchFolder m_scratch{"plan"};
  const fs::path m_root = m_scratch.path();
  fs::path out;
};

} // namespace

// Names are made fit for Windows too: ? becomes _, the device name CON gets a leading _, and a
// final dot goes. The last name stays as it is, because .velmorix-part is not at its end.
TEST_F(PlanOutputPaths, PlacesEveryFileUnderTheFolderInListOrder) {
  const auto planned =
      cli::plan_output_paths(names({"docs/a.txt", "b?.txt", "CON", "notes.", "x.velmorix-part.txt"}), {out});
  ASSERT_TRUE(planned.has_value()) << cli::text(planned.error());
  const std::vector<fs::path> expected = {out / "docs" / "a.txt", out / "b_.txt", out / "_CON", out / "notes",
                                          out / "x.velmorix-part.txt"};
  EXPECT_EQ(*planned, expected);
}

TEST_F(PlanOutputPaths, RefusesTwoFilesOnOnePathLetterCaseIgnored) {
  const struct {
    std::vector<std::string> names;
    std::string clash; // relative to the output folder
  } cases[] = {
      {{"a?.txt", "a_.txt"}, "a_.txt"},
      {{"notes.", "Notes"}, "Notes"},
      {{"Notes", "notes. . ."}, "notes"},
      {{"CON", "_con"}, "_con"},
      {{"con.txt", "_CON.txt"}, "_CON.txt"},
      {{"\u00C4RGER.", "\u00E4rger"}, "\u00E4rger"}, // letters beyond ASCII are lower-cased too
      {{"Docs/a.txt", "docs./A.txt"}, "docs/A.txt"},
      {{"a", "b", "c", "B "}, "B"},
      // A part file is written too: it may not stand where a file before it was put.
      {{"x.velmorix-part", "x"}, "x.velmorix-part"},
      {{"d/X.Velmorix-Part", "D/x"}, "D/x.velmorix-part"},
      // A long name's part file is cut, here before a character of two bytes.
      {{std::string(240, 'n') + ".velmorix-part", std::string(240, 'n') + "\u00E9tail"},
       std::string(240, 'n') + ".velmorix-part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.back());
    const auto planned = cli::plan_output_paths(names(c.names), {out});
    ASSERT_FALSE(planned.has_value());
    EXPECT_TRUE(std::holds_alternative<cli::CliError::AnswerError>(planned.error().value));
    EXPECT_EQ(refusal(planned), "Two files of the link would be written to " + shown(out, c.clash) + ".");
  }
}

TEST_F(PlanOutputPaths, LetsAPartFileStandWhereALaterFileGoes) {
  // In the order `send` walks a folder, "x" is finished and moved before "x.velmorix-part" is started.
  const struct {
    std::vector<std::string> names;
  } cases[] = {
      {{"x", "x.velmorix-part"}},
      {{"x", "X.Velmorix-Part", "x.velmorix-part.velmorix-part.txt"}},
      {{"d/x", "D/x.velmorix-part"}},
      // Long names cut to one part file name: each part file is gone before the next is made.
      {{long_start + "one", long_start + "two", long_start + "three"}},
      // A name of 255 bytes that ends so is not its own part file, but may be that of a file before it.
      {{long_start + ".velmorix-part"}},
      {{long_start + "x", long_start + ".Velmorix-Part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.back());
    const auto planned = cli::plan_output_paths(names(c.names), {out});
    ASSERT_TRUE(planned.has_value()) << cli::text(planned.error());
    ASSERT_EQ(planned->size(), c.names.size());
    EXPECT_EQ(planned->back(), out / c.names.back());
  }
}

// Unlike ?, which is replaced, these characters get the whole list refused: a backslash, a colon,
// control characters and the mark that reverses the direction of text.
TEST_F(PlanOutputPaths, RefusesANameThatCannotBeWrittenQuotingItAsListed) {
  for (const std::string name : {"a\\b", "C:x", "a:b", "tab\there", "rtl\u202Eexe.txt", "a\u0085b"}) {
    SCOPED_TRACE(name);
    // A good name comes before and another bad one after, so the message has to pick the first bad
    // name and not simply the first or last file.
    const auto planned = cli::plan_output_paths(names({"fine.txt", name, "later\\too"}), {out});
    ASSERT_FALSE(planned.has_value());
    EXPECT_TRUE(std::holds_alternative<cli::CliError::AnswerError>(planned.error().value));
    EXPECT_EQ(refusal(planned), "The file list names a file that cannot be written here: " + name);
  }
}

TEST_F(PlanOutputPaths, RefusesWhatIsThereUnlessForced) {
  touch(out / "file.txt");
  fs::create_directory(out / "folder");
  std::error_code linked;
  // Takes the error_code form, so that a system that cannot make links skips the test. The link
  // below uses the throwing form, as one link has already been made by then.
  fs::create_symlink(m_root / "nowhere", out / "dangling", linked);
  if (linked) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine makes none): " << linked.message();
  }
  fs::create_symlink(out / "file.txt", out / "link");
  // A link with no target counts as being there. A check that follows links would miss it, so the
  // planner has to look at the link itself.
  for (const std::string name : {"file.txt", "folder", "dangling", "link"}) {
    SCOPED_TRACE(name);
    const auto planned = cli::plan_output_paths(names({"new.txt", name}), {out});
    ASSERT_FALSE(planned.has_value());
    // The user can settle this with another folder or --force, and it is a Message; bad names and
    // clashes are an AnswerError.
    EXPECT_TRUE(std::holds_alternative<cli::CliError::Message>(planned.error().value));
    EXPECT_EQ(refusal(planned),
              shown(out, name) + " is there already. Choose another folder with -o, or write over it with --force.");

    // The second field is the force setting. With it the plan gives the plain target paths, even
    // where a folder or a link stands.
    const auto forced = cli::plan_output_paths(names({"new.txt", name}), {out, true});
    ASSERT_TRUE(forced.has_value()) << cli::text(forced.error());
    EXPECT_EQ(*forced, (std::vector<fs::path>{out / "new.txt", out / name}));
  }
}

// Files are judged one by one in list order, not by one kind of check over the whole list first.
// So "there" before a\b is refused for being on disk, and the other way round for the bad name.
TEST_F(PlanOutputPaths, TheFirstFailingFileDecides) {
  touch(out / "there");
  touch(out / "N.txt");
  touch(out / "left.velmorix-part"); // a part file left behind is no target
  // Makes the x.velmorix-part case fail on two counts, a clash and a file already there; the clash
  // has to be the one named.
  touch(out / "x");
  const struct {
    std::vector<std::string> names;
    std::string refusal;
  } cases[] = {
      {{"a\\b", "there"}, "The file list names a file that cannot be written here: a\\b"},
      {{"there", "a\\b"},
       shown(out, "there") + " is there already. Choose another folder with -o, or write over it with --force."},
      // The clash is found before the disk is looked at.
      {{"n.txt", "N.txt"}, "Two files of the link would be written to " + shown(out, "N.txt") + "."},
      {{"x.velmorix-part", "x"}, "Two files of the link would be written to " + shown(out, "x.velmorix-part") + "."},
      {{"left", "there"},
       shown(out, "there") + " is there already. Choose another folder with -o, or write over it with --force."},
  };
  // Where the file system ignores letter case (Windows), "n.txt" is there already and is refused as such.
  const bool cases_differ = !fs::exists(out / "n.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    if (c.names.front() == "n.txt" && !cases_differ) {
      continue;
    }
    // Compares the text alone; a case that is planned after all gives "(planned)" and fails here.
    EXPECT_EQ(refusal(cli::plan_output_paths(names(c.names), {out})), c.refusal);
  }
}

TEST_F(PlanOutputPaths, ShowsAFolderThatIsNotUnicodeWithReplacementCharacters) {
  // The byte FF cannot occur in UTF-8, so this name has no exact text form. The planner still has
  // to work with the real path and use the replacement character just in its messages.
  const fs::path odd = m_root / cli::platform::path_from_text("odd\xFF");
  fs::create_directory(odd);
  touch(odd / "a");
  EXPECT_EQ(refusal(cli::plan_output_paths(names({"a"}), {odd})),
            shown(m_root, "odd\uFFFD/a") +
                " is there already. Choose another folder with -o, or write over it with --force.");
  // Force is on, yet two files of the link on one path are still refused: it lifts the check for
  // what is on disk, not the one for clashes.
  EXPECT_EQ(refusal(cli::plan_output_paths(names({"b", "B"}), {odd, true})),
            "Two files of the link would be written to " + shown(m_root, "odd\uFFFD/B") + ".");
}

// Which targets land on one file: compared with letter case ignored (Windows, and a link on every system) or
// byte for byte (Linux). The names here are already made safe, so what?.txt and what*.txt both come as what_.txt.
TEST(PlannedTargets, RefusesOnlyTargetsThatLandOnOneFileAsTheFileSystemComparesNames) {
  using cli::platform::LetterCase;
  const fs::path out = "out";
  const struct {
    std::vector<std::pair<std::string, std::optional<std::string>>> targets; // under out, and the owner
    std::optional<std::string> ignored, told_apart; // the path each refuses, under out; none when all may be written
  } cases[] = {
      {{{"Docs/a.txt", "1"}, {"docs/a.txt", "2"}}, "docs/a.txt", std::nullopt},
      {{{"\u00C4rger", "1"}, {"\u00E4rger", "2"}}, "\u00E4rger", std::nullopt}, // beyond ASCII too
      {{{"what_.txt", "1"}, {"what_.txt", "2"}}, "what_.txt", "what_.txt"},
      {{{"a", std::nullopt}, {"a", std::nullopt}}, "a", "a"}, // a link's files are never one file
      // The second file's part file would stand on the first, finished file.
      {{{"x.velmorix-part", "1"}, {"x", "2"}}, "x.velmorix-part", "x.velmorix-part"},
      {{{"X.Velmorix-Part", "1"}, {"x", "2"}}, "x.velmorix-part", std::nullopt},
      // A part file where a later file goes is gone before that file starts.
      {{{"x", "1"}, {"x.velmorix-part", "2"}}, std::nullopt, std::nullopt},
      // The same stored file named twice may go to its path again.
      {{{"a.txt", "1"}, {"a.txt", "1"}, {"A.TXT", "1"}}, std::nullopt, std::nullopt},
      {{{"a.txt", "1"}, {"b.txt", "2"}, {"A.TXT", "3"}}, "A.TXT", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& [letter_case, refused] :
         {std::pair{LetterCase::ignored, c.ignored}, std::pair{LetterCase::told_apart, c.told_apart}}) {
      SCOPED_TRACE(c.targets.back().first + (letter_case == LetterCase::ignored ? ", case ignored" : ", told apart"));
      cli::PlannedTargets planned(letter_case);
      std::optional<std::string> clash;
      for (const auto& [target, owner] : c.targets) {
        clash = planned.plan((out / cli::platform::path_from_text(target)).make_preferred(), owner);
        if (clash) {
          break;
        }
      }
      EXPECT_EQ(clash, refused ? std::optional(shown(out, *refused)) : std::nullopt);
    }
  }
}

TEST(PartFilePath, AddsTheSuffixInTheSameFolderWithinTheLongestName) {
  const std::string e = "\u00E9"; // two bytes
  const struct {
    std::string target;
    std::string part;
  } cases[] = {
      {"out/docs/a.txt", "out/docs/a.txt.velmorix-part"},
      {"b", "b.velmorix-part"},
      {"d/" + std::string(241, 'n'), "d/" + std::string(241, 'n') + ".velmorix-part"},
      {"d/" + std::string(242, 'n'), "d/" + std::string(241, 'n') + ".velmorix-part"},
      {std::string(255, 'n'), std::string(241, 'n') + ".velmorix-part"},
      // Never the target itself, letter case ignored: one more character goes.
      {std::string(241, 'n') + ".velmorix-part", std::string(240, 'n') + ".velmorix-part"},
      {"d/" + std::string(241, 'n') + ".VELMORIX-part", "d/" + std::string(240, 'n') + ".velmorix-part"},
      {std::string(239, 'n') + e + ".velmorix-part", std::string(239, 'n') + ".velmorix-part"},
      // A character is never split: one that would cross the cut goes whole.
      {std::string(240, 'n') + e + "tail", std::string(240, 'n') + ".velmorix-part"},
      {std::string(239, 'n') + e + "tail", std::string(239, 'n') + e + ".velmorix-part"},
      {std::string(238, 'n') + "\U0001F600" + "tail", std::string(238, 'n') + ".velmorix-part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.size());
    const auto part = cli::part_file_path(cli::platform::path_from_text(c.target));
    EXPECT_EQ(part, cli::platform::path_from_text(c.part));
    EXPECT_LE(cli::platform::path_bytes(part.filename()).size(), 255u);
  }
}

TEST(PartPathUsedBefore, MarksTheFilesThatMayStartOnlyOnceOneBeforeIsInPlace) {
  const struct {
    std::vector<std::string> targets;
    std::vector<bool> waits;
  } cases[] = {
      {{"out/a", "out/b", "out/d/a"}, {false, false, false}},
      // Cut to 255 bytes, these share one part file.
      {{"out/" + long_start + "one", "out/" + long_start + "two", "out/other"}, {false, true, false}},
      // A folder where the part file of a file before stands until that file is in place.
      {{"out/m/x", "out/m/x.velmorix-part/y", "out/m/x.velmorix-part/z"}, {false, true, true}},
      {{"out/m/x", "out/M/X.Velmorix-Part/deep/y"}, {false, true}},
      // A target on the part path of a file before it is moved into place after that file, in order.
      {{"out/x", "out/x.velmorix-part"}, {false, false}},
      {{"out/m/x.velmorix-part/y", "out/m/x"}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets.back());
    std::vector<fs::path> targets;
    for (const auto& target : c.targets) {
      targets.push_back(cli::platform::path_from_text(target));
    }
    EXPECT_EQ(cli::part_path_used_before(targets), c.waits);
  }
}
