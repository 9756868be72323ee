/*
 * Checks what gather_files returns for ordinary files and folders: the order and names of the
 * results, the refusal of empty input and the limit of 1000 files. The last two tests call
 * argument_name and compare_entry_names directly with tables of strings and need no files on disk,
 * so they use no fixture.
 */
#include "cli/send/send_gather.hpp"

#include "cli/base/platform.hpp"

#include "tests/cli/send/gather_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;
using velmorix::test::GatherTree;

TEST_F(GatherTree, TakesArgumentsInOrderWithTheirOwnNames) {
  const fs::path one = file("one.txt", "1");
  folder("empty");
  file("tree/x/y.bin");
  // Folder arguments name their files from their own last component: "tree/." gives "tree/x/y.bin"
  // and "tree/x/" gives "x/y.bin" for the same file. The empty folder adds nothing and is no error
  // beside other files.
  const auto gathered = cli::gather_files({one, at("empty"), at("tree") / ".", one, at("tree/x/")});
  ASSERT_TRUE(gathered) << error_text(gathered);
  // The same file twice is gathered twice; the later naming tells them apart.
  EXPECT_EQ(names(*gathered), (std::vector<std::string>{"one.txt", "tree/x/y.bin", "one.txt", "x/y.bin"}));
  EXPECT_EQ((*gathered)[0].path, one);
  // A file found in a folder is named from the folder's verbatim form (on Windows "\\?\..."), as it is opened.
  EXPECT_EQ((*gathered)[3].path, cli::platform::verbatim_folder(at("tree/x/")) / "y.bin");
}

TEST_F(GatherTree, EmptyFoldersAloneAreNothingToSend) {
  folder("a/b/c");
  folder("d");
  // A folder that holds only a link holds no file. Wine makes no link: there the folder is simply empty.
  std::error_code no_link;
  // The error_code form does not throw where links cannot be made, unlike the fixture's link().
  fs::create_symlink(at("a"), at("d/link"), no_link);
  EXPECT_EQ(error_text(cli::gather_files({at("a"), at("d")})), "There is nothing to send: the folders are empty.");
  const fs::path f = file("f.txt");
  const auto gathered = cli::gather_files({at("a"), f});
  ASSERT_TRUE(gathered) << error_text(gathered);
  EXPECT_EQ(names(*gathered), std::vector<std::string>{"f.txt"});
}

TEST_F(GatherTree, HoldsAtMostAThousandFiles) {
  char name[16];
  for (int i = 0; i < 1000; ++i) {
    // Zero padding makes byte order match number order, so f0999 is the last of the thousand.
    std::snprintf(name, sizeof name, "many/f%04d", i);
    file(name);
  }
  const fs::path extra = file("extra.txt");
  const auto thousand = cli::gather_files({at("many")});
  ASSERT_TRUE(thousand) << error_text(thousand);
  EXPECT_EQ(thousand->size(), 1000u);
  EXPECT_EQ(thousand->back().name, "many/f0999");

  const std::string limit = "A link holds at most 1000 files.";
  // The limit counts across arguments, 1000 + 1 in either order, not per folder.
  EXPECT_EQ(error_text(cli::gather_files({at("many"), extra})), limit);
  EXPECT_EQ(error_text(cli::gather_files({extra, at("many")})), limit);
  file("many/f1000");
  EXPECT_EQ(error_text(cli::gather_files({at("many")})), limit);
}

// Trailing slashes and "." components are passed over, so "a/b/.//" gives "b". A path that then
// ends in ".." or has nothing left gives "_", while "..." is an ordinary name.
TEST(ArgumentName, IsTheLastComponentOrAnUnderscore) {
  const struct {
    std::string path, name;
  } cases[] = {
      {"docs", "docs"}, {"a/b/docs", "docs"}, {"docs/", "docs"}, {"docs/.", "docs"}, {"a/b/.//", "b"},
      {"./x", "x"},     {".", "_"},           {"./", "_"},       {"/", "_"},         {"/.", "_"},
      {"..", "_"},      {"a/..", "_"},        {"a/../b", "b"},   {"...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cli::argument_name(c.path), c.name);
  }
}

// Bytes compare as unsigned: with signed char, 0x80 would be -128 and sort before 0x7F. Equal
// names give false both ways, as a sort's ordering requires.
TEST(CompareEntryNames, IsByteOrderWithAPrefixFirst) {
  const struct {
    std::string a, b;
    bool before;
  } cases[] = {
      {"a", "a.txt", true}, {"a.txt", "a", false}, {"B.txt", "a.txt", true}, {"z", "\xC3\xA9", true},
      {"a", "a", false},    {"a-b", "a.b", true},  {"\x7F", "\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(cli::compare_entry_names(c.a, c.b), c.before);
  }
}
