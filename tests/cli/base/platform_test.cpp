/*
 * Runs one table of file contents through platform::read_line and checks either the line that
 * comes back or the error code. Each row is written to the same scratch file, replacing the row
 * before it, and is then read in both opening modes, so a plain file must give the same answer
 * either way. Rows that expect an error leave the expected text empty, and it is not looked at.
 */
#include "cli/base/platform.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

class ReadLine : public ::testing::Test {
protected:
  // Binary mode keeps "\n" and "\r\n" as the table spells them; a text stream on Windows would
  // turn "\n" into "\r\n". The stream is a temporary, closed at the end of the statement, so the
  // bytes are written before the read starts.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  velmorix::test::ScratchFolder m_scratch{"line"};
  const fs::path m_root = m_scratch.path();
};

TEST_F(ReadLine, GivesTheLineThatCountsAndReadsNoFurther) {
  using platform::Line;
  // The limit counts the line without its end: k_longest_line bytes pass even with "\r\n" behind
  // them, and one byte more fails.
  const std::string longest(platform::k_longest_line, 'a');
  const std::string too_long = longest + "a";
  // The codes, not their texts: each system words them its own way.
  const auto not_utf8 = std::errc::illegal_byte_sequence;
  const auto too_long_error = std::errc::message_size;
  const struct {
    const char* what;
    std::string content;
    Line line;
    std::string expected;
    std::optional<std::errc> error; // none: `expected`
  } cases[] = {
      {"a line and more", "word\r\nmore\n", Line::first, "word", std::nullopt},
      {"no line end", "no feed", Line::first, "no feed", std::nullopt},
      {"nothing", "", Line::first, "", std::nullopt},
      {"a carriage return at the end stays", "lone\r", Line::first, "lone\r", std::nullopt},
      {"spaces stay", "  spaced  \nx", Line::first, "  spaced  ", std::nullopt},
      {"an empty first line", "\n\nkey\n", Line::first, "", std::nullopt},
      {"blank lines before the key's", "\n\nkey\n", Line::first_not_blank, "key", std::nullopt},
      {"white space of every kind", " \t\r\n \u00A0\u2028\n  key  \r\nrest", Line::first_not_blank, "  key  ",
       std::nullopt},
      {"only blank lines", "\n \n  ", Line::first_not_blank, "  ", std::nullopt},
      {"many blank lines", std::string(300000, '\n') + "key", Line::first_not_blank, "key", std::nullopt},
      {"not UTF-8", "caf\xE9\n", Line::first, "", not_utf8},
      {"not UTF-8 after the line", "ok\ncaf\xE9\n", Line::first, "ok", std::nullopt},
      {"the longest line", longest + "\nmore", Line::first, longest, std::nullopt},
      {"the longest line and a carriage return", longest + "\r\n", Line::first, longest, std::nullopt},
      {"the longest line at the end", longest, Line::first, longest, std::nullopt},
      {"one byte longer", too_long + "\n", Line::first, "", too_long_error},
      {"one byte longer at the end", too_long, Line::first, "", too_long_error},
      {"one byte longer after blank lines", "\n\n" + too_long + "\n", Line::first_not_blank, "", too_long_error},
      {"a blank line that is too long", std::string(platform::k_longest_line + 1, ' ') + "\nkey", Line::first_not_blank,
       "", too_long_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(m_root / "file", c.content);
    for (const auto opening : {platform::Opening::as_named, platform::Opening::own_file}) {
      const auto got = platform::read_line(m_root / "file", c.line, opening);
      if (!c.error) {
        ASSERT_TRUE(got) << got.error().message();
        // Comparing inside EXPECT_TRUE keeps a line of k_longest_line bytes out of the failure
        // message, which shows its size instead.
        EXPECT_TRUE(got->view() == c.expected) << got->view().size();
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *c.error) << got.error().message();
      }
    }
  }
}

} // namespace
} // namespace velmorix::cli
