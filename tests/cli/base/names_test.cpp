/*
 * Feeds tables of awkward names and paths to the cli name helpers and compares the answers with
 * expected ones. The first tests take one name or path at a time, later ones make whole lists
 * unique, look up media types and turn a received name into a path under an output folder. A table
 * row is a small struct of input and expected answer, and SCOPED_TRACE puts the row into the
 * failure message. Checks inside the loops are EXPECT, so one failing row does not hide the rows
 * after it. The tests create no files: paths are built and compared as values.
 */
#include "cli/base/names.hpp"

#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;

namespace {

// Builds names of an exact length for the limit tests. `times` counts repetitions, not bytes: a
// two-byte character repeated 200 times gives 400 bytes, and zero gives an empty string.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Text that is not UTF-8 gives a fixed marker, so two such names compare equal and a check that
// expects them to differ fails.
std::string lower(const std::string& text) { return velmorix::core::lower_full(text).value_or("(not UTF-8)"); }

} // namespace

TEST(CleanName, ReplacesWhatNoReceiverCanHold) {
  // The 255 bytes allowed include the extension: 300 letters plus ".txt" leave 251 + 4. Ill-formed
  // UTF-8 becomes U+FFFD, not "_": once for the cut-off sequence, but once per byte for the
  // encoded surrogate. Only "." and ".." are special among names of dots, so "..." stays. '<' and
  // '?' stay too, though safe_output_path replaces them further down.
  const struct {
    std::string name, cleaned;
  } cases[] = {
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},
      {"a:b\\c", "a_b_c"},
      {"a\tb", "a_b"},
      {"\x1f\x7f", "__"},
      {"a\u202Eb\u2066c", "a_b_c"},
      {"a\u0085b", "a_b"}, // a C1 control: two bytes become one
      {"a\u00A0b\u2067", "a\u00A0b_"},
      {"a<b>?", "a<b>?"},
      {" trailing. ", " trailing. "},
      {"na\xFFme", "na\uFFFDme"},             // not UTF-8
      {"\xC3", "\uFFFD"},                     // a cut-off sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // an encoded surrogate
      {repeat("a", 300), repeat("a", 255)},
      {repeat("a", 300) + ".txt", repeat("a", 251) + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::clean_name(c.name), c.cleaned);
  }
}

TEST(CutName, KeepsAShortExtensionAndWholeCharacters) {
  const std::string e_acute = "\u00E9";
  // The limit is in bytes, and an extension of up to 16 bytes, dot included, is taken out of it
  // first: 255 - 16 leaves 239 for the stem. A longer extension is treated as part of the stem and
  // cut with it. With two-byte characters and ".txt", 251 bytes are left, so 125 characters fit
  // and one byte stays unused. The result can exceed a tiny limit: "_.xyz" is 5 bytes for a limit
  // of 3, because "_" stands in for a stem with no room.
  const struct {
    std::string name;
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"short.txt", 255, "short.txt"},
      {repeat("a", 300), 255, repeat("a", 255)},
      {repeat("a", 300) + ".txt", 255, repeat("a", 251) + ".txt"},
      {repeat("a", 300) + ".0123456789abcde", 255, repeat("a", 239) + ".0123456789abcde"}, // 16 bytes: kept
      {repeat("a", 300) + ".0123456789abcdef", 255, repeat("a", 255)},                     // 17 bytes: not
      {"." + repeat("a", 300), 255, "." + repeat("a", 254)}, // a leading '.' starts no extension
      {repeat(e_acute, 200), 255, repeat(e_acute, 127)},     // the 128th would be cut in half
      {repeat(e_acute, 200) + ".txt", 255, repeat(e_acute, 125) + ".txt"},
      {"abcdef.xyz", 3, "_.xyz"}, // nothing of the stem fits
      {"abcdef", 0, "_"},
  };
  for (const auto& c : cases) {
    // Names here run to hundreds of bytes, so the trace shows only their start; the limit tells
    // apart rows that begin alike.
    SCOPED_TRACE(c.name.substr(0, 20) + " to " + std::to_string(c.limit));
    EXPECT_EQ(cli::cut_name(c.name, c.limit), c.cut);
  }
}

TEST(CleanPath, CleansPiecesAndBoundsTheirCountAndLength) {
  // Twenty pieces against a bound of 16: the first 15 stay folders and the rest are joined with
  // "_" into the sixteenth, so nothing of the path is dropped.
  std::string twenty;
  for (int i = 1; i <= 20; ++i) {
    twenty += (i > 1 ? "/p" : "p") + std::to_string(i);
  }
  const std::string piece250 = repeat("x", 250);
  // Each piece is 251 bytes, so five of them with four slashes make 1259 bytes. Dropping the first
  // leaves 4 * 251 + 3 = 1007, which fits in 1024. The pieces nearest the file name are the ones
  // that survive.
  const std::string five_long = "a" + piece250 + "/b" + piece250 + "/c" + piece250 + "/d" + piece250 + "/e" + piece250;
  // Empty pieces vanish, so leading, doubled and trailing slashes leave no trace, but "." and ".."
  // turn into "_" and still count as a folder. A path with no piece left becomes "_". In the row
  // of "q/" the joined last piece is cut to 255 bytes: 200 + 1 + 54.
  const struct {
    std::string path, cleaned;
  } cases[] = {
      {"/a//b/", "a/b"},
      {"a/./b", "a/_/b"},
      {"a/../b", "a/_/b"},
      {"", "_"},
      {"///", "_"},
      {"a\\b/c", "a_b/c"},
      {"d:/x", "d_/x"},
      {twenty, "p1/p2/p3/p4/p5/p6/p7/p8/p9/p10/p11/p12/p13/p14/p15/p16_p17_p18_p19_p20"},
      {repeat("q/", 15) + repeat("y", 200) + "/" + repeat("z", 200),
       repeat("q/", 15) + repeat("y", 200) + "_" + repeat("z", 54)}, // the joined last piece is cut too
      {five_long, "b" + piece250 + "/c" + piece250 + "/d" + piece250 + "/e" + piece250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(cli::clean_path(c.path), c.cleaned);
  }
  // States the bound itself, apart from the exact answer in the table.
  EXPECT_LE(cli::clean_path(five_long).size(), 1024u);
}

TEST(SplitClean, YieldsTheCleanedNonEmptyPieces) {
  const std::string path = "//a:b//./c/";
  // The caller owns the position and passes the same variable to each call; it starts at 0 and the
  // splitter moves it on.
  std::size_t position = 0;
  std::vector<std::string> pieces;
  // The loop ends on an empty optional, not on an empty string. The pieces between doubled slashes
  // are skipped inside the call, and "." arrives as "_".
  while (auto piece = cli::split_clean(path, position)) {
    pieces.push_back(*piece);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"a_b", "_", "c"}));
  // Asking again after the end gives the same answer, so a caller may call once too often.
  EXPECT_EQ(cli::split_clean(path, position), std::nullopt);
}

// Takes a single name, so a slash makes it unclean, while clean_path would split there. The two
// long rows pin the limit from both sides: 255 bytes pass and 256 do not. Non-ASCII letters are no
// obstacle as long as they are valid UTF-8.
TEST(IsCleanName, HoldsOnlyForNamesCleaningKeeps) {
  const struct {
    std::string name;
    bool clean;
  } cases[] = {
      {"", false},
      {"a/b", false},
      {"a:b", false},
      {".", false},
      {"..", false},
      {"a\tb", false},
      {"na\xFFme", false},
      {repeat("a", 256), false},
      {repeat("a", 255), true},
      {"Report 2024.pdf", true},
      {"a<b>?", true},
      {"...", true},
      {"Ünïcödé.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(cli::is_clean_name(c.name), c.clean);
  }
}

TEST(UniqueNames, RenamesClashesLetterCaseIgnored) {
  // A clash keeps its own spelling and gets " (n)" before the last dot, counting from 2 and
  // skipping names already in use. A file whose name is also a folder in the list is the one
  // renamed, even when it comes first: "report" before "report/x" becomes "report (2)". So the
  // whole list has to be known before the first name is settled. The last row shows it again: the
  // second "r" cannot become "r (2)", which a later path uses as a folder, and becomes "r (3)".
  const struct {
    const char* what;
    std::vector<std::string> names, unique;
  } cases[] = {
      {"case clash", {"a.txt", "A.TXT", "a.txt"}, {"a.txt", "A (2).TXT", "a (3).txt"}},
      {"counter skips given names", {"x.txt", "x (2).txt", "X.txt"}, {"x.txt", "x (2).txt", "X (3).txt"}},
      {"no extension", {"dir/notes", "dir/notes"}, {"dir/notes", "dir/notes (2)"}},
      {"leading dot", {".profile", ".profile"}, {".profile", ".profile (2)"}},
      {"last dot only", {"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (2).gz"}},
      {"cleaned first", {"a:b", "a_b", "/a_b/"}, {"a_b", "a_b (2)", "a_b (3)"}},
      {"non-ASCII case", {"\u00C4rger.txt", "\u00E4rger.TXT"}, {"\u00C4rger.txt", "\u00E4rger (2).TXT"}},
      {"lower case longer than upper", {"\u0130.txt", "i\u0307.txt"}, {"\u0130.txt", "i\u0307 (2).txt"}},
      {"same name in other folders", {"a/x", "b/x", "A/X"}, {"a/x", "b/x", "A/X (2)"}},
      {"file before its folder's files", {"report", "report/x"}, {"report (2)", "report/x"}},
      {"file after its folder's files", {"report/x", "report"}, {"report/x", "report (2)"}},
      {"folder in another case", {"Report", "report/x", "REPORT"}, {"Report (2)", "report/x", "REPORT (3)"}},
      {"deeper folder", {"a/b", "A/b/c", "a/B/d"}, {"a/b (2)", "A/b/c", "a/B/d"}},
      {"renamed file named like a later folder", {"r", "r", "r (2)/x"}, {"r", "r (3)", "r (2)/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cli::unique_names(c.names), c.unique);
  }
}

TEST(UniqueNames, AClashOnA255ByteNameKeepsExtensionAndSuffix) {
  // The file name is exactly 255 bytes; the folder "d/" does not count towards that. The four
  // bytes of " (2)" must therefore come out of the stem: 247 + 4 + 4 = 255.
  const std::string name = "d/" + repeat("s", 251) + ".txt";
  const auto unique = cli::unique_names({name, name, name});
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0], name);
  EXPECT_EQ(unique[1], "d/" + repeat("s", 247) + " (2).txt");
  EXPECT_EQ(unique[2], "d/" + repeat("s", 247) + " (3).txt");
  // An extension too long to keep whole with the suffix still leaves the suffix in the name.
  const std::string long_extension = "s." + repeat("e", 253);
  // The name is 255 bytes, of which the extension takes 254. Its stem shrinks to "_", and "_ (2)."
  // uses 6 bytes, which leaves room for 249 of the 253 letters.
  const auto renamed = cli::unique_names({long_extension, long_extension});
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[1], ("_ (2)." + repeat("e", 253)).substr(0, 255));
}

TEST(UniqueNames, NoNameEverStandsWhereAnotherHasAFolder) {
  // A renamed path near 1024 bytes loses its first folder; it must not land under the file "b/c".
  const std::string p1 = repeat("1", 253), p2 = repeat("2", 253), p3 = repeat("3", 253), p4 = repeat("4", 253);
  const std::string deep = p1 + "/" + p2 + "/" + p3 + "/" + p4 + "/b/c/f";
  // Guards the set-up: the path is 1021 bytes, so it is kept as it is, while the four bytes of "
  // (2)" push it to 1025 and force a folder out.
  ASSERT_LE(deep.size(), 1024u);
  const auto unique = cli::unique_names({p2 + "/" + p3 + "/" + p4 + "/b", deep, deep});
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[1], deep);
  // Dropping the first folder alone would give p2/p3/p4/b/c/f (2), which lies under the file
  // p2/p3/p4/b at the head of the list. So a second folder has to go as well.
  EXPECT_EQ(unique[2], p3 + "/" + p4 + "/b/c/f (2)");

  // Whatever the list, no name is a folder of another, letter case ignored.
  const std::vector<std::string> names = {"x",  "X/y", "x/Y/z", "x (2)", "x/y", "X", p2 + "/" + p3 + "/" + p4 + "/b",
                                          deep, deep,  deep};
  const auto all = cli::unique_names(names);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Both orders of a pair are visited, since the folder check below looks in one direction only.
    for (std::size_t j = 0; j < all.size(); ++j) {
      SCOPED_TRACE(all[i].substr(0, 30) + " against " + all[j].substr(0, 30));
      if (i != j) {
        EXPECT_NE(lower(all[i]), lower(all[j]));
        // rfind from position 0 can match only at the start, so 0 means that the first name is a
        // folder of the second. The added slash keeps "x" from counting as a folder of "x (2)".
        EXPECT_NE(lower(all[j]).rfind(lower(all[i]) + "/", 0), 0u);
      }
    }
  }
}

TEST(MediaType, KnowsTheTableOnly) {
  // Only what follows the last dot of the last piece counts: "archive.tar.gz" is looked up as
  // "gz", and the dot in "photos.old/README" is ignored. Unlike in cut_name, a leading dot does
  // start an extension here, so "docs/.json" has a type. An unknown ending gives an empty
  // optional, not a default type.
  const struct {
    std::string name;
    std::optional<std::string_view> type;
  } cases[] = {
      {"a.md", "text/plain"},
      {"a.txt", "text/plain"},
      {"a.log", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.json", "application/json"},
      {"a.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"},
      {"a.mp4", "video/mp4"},
      {"a.m4v", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.zip", "application/zip"},
      {"Photo.JPG", "image/jpeg"},
      {"notes.Md", "text/plain"},
      {"a.PDF", "application/pdf"},
      {"docs/.json", "application/json"},
      {"archive.tar.gz", std::nullopt},
      {"report.docx", std::nullopt},
      {"image.tiff", std::nullopt},
      {"README", std::nullopt},
      {"file.", std::nullopt},
      {"photos.old/README", std::nullopt},
      {"a.txt ", std::nullopt},
      {"a.\u0130XT", std::nullopt}, // only ASCII letters are lower-cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::media_type(c.name), c.type);
  }
}

TEST(SafeOutputPath, MakesReceivedNamesSafeForWindows) {
  const fs::path out = "out";
  // Builds the expected path piece by piece, so that the separators are the platform's own.
  const auto under = [&](std::initializer_list<const char*> pieces) {
    fs::path path = out;
    for (const char* piece : pieces) {
      // The cast to char8_t makes the path read the bytes as UTF-8. A plain char string would be
      // read in the system's narrow encoding, which on Windows need not be UTF-8.
      path /= fs::path(std::u8string(reinterpret_cast<const char8_t*>(piece)));
    }
    return std::optional<fs::path>(path);
  };
  const std::optional<fs::path> refused;
  // Two kinds of trouble are kept apart. What Windows cannot store is changed: forbidden
  // characters become "_", trailing dots and spaces go, and a device name gets a leading "_". The
  // device test looks at the part before the first dot without its trailing white space, so "NUL
  // .txt" is caught and "COM10.txt" is not. What cleaning should have removed, such as an empty
  // piece, ".." or a control character, refuses the whole name. The row with a NUL gives its
  // length, since the literal alone would end at "a".
  const struct {
    std::string name;
    std::optional<fs::path> path;
  } cases[] = {
      {"docs/a.txt", under({"docs", "a.txt"})},
      {"a.txt.", under({"a.txt"})},
      {"a.txt. . ", under({"a.txt"})},
      {"report ? final.pdf", under({"report _ final.pdf"})},
      {"a<b>\"c*d?.txt", under({"a_b__c_d_.txt"})},
      {"a|b", under({"a_b"})},
      {"CON", under({"_CON"})},
      {"con.txt", under({"_con.txt"})},
      {"Com1.tar.gz", under({"_Com1.tar.gz"})},
      {"NUL .txt", under({"_NUL .txt"})},
      {"NUL\u00A0.txt", under({"_NUL\u00A0.txt"})}, // White_Space beyond ASCII
      {"aux\u3000", under({"_aux\u3000"})},
      {"lpt9...", under({"_lpt9"})},
      {"dir/prn", under({"dir", "_prn"})},
      {"COM\u00B9", under({"_COM\u00B9"})}, // superscript one, two and three name ports too
      {"com\u00B2.txt", under({"_com\u00B2.txt"})},
      {"LPT\u00B3 .log", under({"_LPT\u00B3 .log"})},
      {"Lpt\u00B9", under({"_Lpt\u00B9"})},
      {"COM\u2074", under({"COM\u2074"})}, // superscript four is no port
      {"COM\u00B9\u00B9", under({"COM\u00B9\u00B9"})},
      {"CON\u00B9", under({"CON\u00B9"})},
      {"COM10.txt", under({"COM10.txt"})},
      {"COM0", under({"COM0"})},
      {"CONSOLE", under({"CONSOLE"})},
      {".con", under({".con"})},
      {"...", under({"_"})},
      {"a/.../b", under({"a", "_", "b"})},
      {"na\u00EFve/\u00DCn\u00EFc\u00F6d\u00E9.txt", under({"na\u00EFve", "\u00DCn\u00EFc\u00F6d\u00E9.txt"})},
      {"", refused},
      {"/a", refused},
      {"a/", refused},
      {"a//b", refused},
      {".", refused},
      {"..", refused},
      {"a/../b", refused},
      {"C:x", refused},
      {"a\\b", refused},
      {"a:b", refused},
      {"a\tb", refused},
      {"a\u0085b", refused},
      {"a\u202Eb", refused},
      {"a\u2069", refused},
      {"a\x7f", refused},
      {std::string("a\0b", 3), refused},
      {"na\xFFme", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::safe_output_path(out, c.name, cli::Replace::yes), c.path);
  }
}

TEST(SafeOutputPath, NamesThatWindowsMergesMeetOnePath) {
  // Compares the resulting paths without regard to case, so names that would meet in one Windows
  // file must give equal text.
  const auto lowered = [](std::string_view name) {
    const auto path = cli::safe_output_path("out", name, cli::Replace::yes);
    return path ? lower(path->string()) : std::string("(refused)");
  };
  EXPECT_EQ(lowered("notes."), lowered("Notes"));
  EXPECT_EQ(lowered("a?.txt"), lowered("a_.txt"));
  EXPECT_EQ(lowered("Dir /x"), lowered("dir/X"));
}

TEST(SafeOutputPath, WithoutReplaceOnlyTests) {
  // With Replace::no an accepted name comes back unchanged, device names and trailing dots
  // included, but the refusals still hold.
  const struct {
    std::string name;
    std::optional<fs::path> path;
  } cases[] = {
      {"a?.txt.", fs::path("out") / "a?.txt."},
      {"CON/x", fs::path("out") / "CON" / "x"},
      {"...", fs::path("out") / "..."},
      {"a:b", std::nullopt},
      {"a/../b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::safe_output_path("out", c.name, cli::Replace::no), c.path);
  }
}

TEST(SafeOutputPath, StaysUnderTheFolderAsGiven) {
  EXPECT_EQ(cli::safe_output_path("out/", "a", cli::Replace::yes), fs::path("out") / "a");
  // Paths compare element by element, so "./a/b" differs from "a/b": the leading "." must be kept.
  // An empty folder, in contrast, adds nothing in front of the name.
  EXPECT_EQ(cli::safe_output_path(".", "a/b", cli::Replace::yes), fs::path(".") / "a" / "b");
  EXPECT_EQ(cli::safe_output_path("/tmp/x", "a", cli::Replace::yes), fs::path("/tmp/x/a"));
  EXPECT_EQ(cli::safe_output_path("", "a", cli::Replace::yes), fs::path("a"));
}
