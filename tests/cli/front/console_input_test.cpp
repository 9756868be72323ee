/*
 * Hands HiddenLine one byte at a time, as a terminal would, and checks the edited line and the
 * step that ended it. The line works in the bytes of a core::Secret, whose size limits how much it
 * can hold.
 */
#include "cli/front/console_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorix::cli {
namespace {

using platform::KeyStep;

TEST(HiddenLine, EditsTheLineAsTheKeysSay) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x7F"
  // followed directly by "d" would be read as one escape.
  const struct {
    const char* name;
    std::string keys;
    KeyStep last;
    std::string line;
  } cases[] = {
      {"Enter as CR", "secret\r", KeyStep::done, "secret"},
      {"Enter as LF", "secret\n", KeyStep::done, "secret"},
      {"Backspace and Delete",
       "abc\x7F\x7F"
       "d\x08"
       "e\r",
       KeyStep::done, "ae"},
      {"Backspace takes a whole character", "caf\xC3\xA9\x7F\r", KeyStep::done, "caf"},
      {"Backspace on an empty line",
       "\x7F"
       "a\r",
       KeyStep::done, "a"},
      {"Ctrl-U", "wrong\x15right\r", KeyStep::done, "right"},
      {"Ctrl-W and the spaces before it", "pass word  \x17phrase\r", KeyStep::done, "pass phrase"},
      {"Ctrl-W twice", "one two\x17\x17three\r", KeyStep::done, "three"},
      {"cursor keys", "a\x1B[Db\x1B[1;5C\x1BOAc\r", KeyStep::done, "abc"},
      {"pasted text marks", "\x1B[200~pasted\x1B[201~\r", KeyStep::done, "pasted"},
      {"Alt and a key", "a\x1Bxb\r", KeyStep::done, "ab"},
      {"Enter right after ESC", "a\x1B\r", KeyStep::done, "a"},
      {"other control keys",
       "a\x01\x02\t\x1F"
       "b\r",
       KeyStep::done, "ab"},
      {"Ctrl-D on an empty line", "\x04", KeyStep::end_of_file, ""},
      {"Ctrl-D on a line emptied again", "ab\x15\x04", KeyStep::end_of_file, ""},
      {"Ctrl-D within a line",
       "a\x04"
       "b\r",
       KeyStep::done, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Secret buffer(hidden_line_bytes);
    HiddenLine line(buffer.bytes());
    KeyStep step = KeyStep::more;
    std::size_t taken = 0;
    while (step == KeyStep::more && taken < c.keys.size()) {
      step = line.key(static_cast<std::uint8_t>(c.keys[taken++]));
    }
    EXPECT_EQ(step, c.last);
    // The loop stops at the first step other than `more`, so equal counts show that no earlier key
    // ended the line. In "ab\x15\x04" Ctrl-U empties the line first, which is why Ctrl-D then
    // gives end_of_file.
    EXPECT_EQ(taken, c.keys.size());
    EXPECT_EQ(line.text(), c.line);
  }
}

TEST(HiddenLine, DropsKeysBeyondItsBuffer) {
  core::Secret buffer(4);
  HiddenLine line(buffer.bytes());
  for (const char key : std::string("abcdef")) {
    EXPECT_EQ(line.key(static_cast<std::uint8_t>(key)), KeyStep::more);
  }
  // The four bytes hold "abcd"; "e" and "f" were dropped and not counted. One Backspace therefore
  // removes "d", and "z" takes its place.
  EXPECT_EQ(line.key('\x7F'), KeyStep::more);
  EXPECT_EQ(line.key('z'), KeyStep::more);
  EXPECT_EQ(line.key('\r'), KeyStep::done);
  EXPECT_EQ(line.text(), "abcz");
}

} // namespace
} // namespace velmorix::cli
