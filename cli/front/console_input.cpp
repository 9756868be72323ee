#include "cli/front/console_input.hpp"

#include "cli/base/platform.hpp"
#include "core/unicode.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace velmorix::cli {

namespace {

using platform::KeyStep;

constexpr std::uint8_t ctrl_d = 0x04;
constexpr std::uint8_t backspace = 0x08;
constexpr std::uint8_t ctrl_u = 0x15;
constexpr std::uint8_t ctrl_w = 0x17;
constexpr std::uint8_t escape = 0x1B;
constexpr std::uint8_t del = 0x7F;

// The same words a text file that is not UTF-8 fails with.
std::string not_utf8_text() { return std::make_error_code(std::errc::illegal_byte_sequence).message(); }

core::Secret secret_of(std::string_view text) {
  return core::Secret(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<core::Secret> read_hidden(std::string_view prompt) {
  // `typed` is sized before the first key and wiped on every path out, also at an interrupt.
  core::Secret typed(hidden_line_bytes);
  HiddenLine line(typed.bytes());
  auto read = platform::read_hidden_line(prompt, typed.bytes(), [&line](std::uint8_t byte) { return line.key(byte); });
  if (!read) {
    return fail("Could not read from the terminal: " + read.error());
  }
  if (!core::is_utf8(line.text())) {
    return fail("Could not read from the terminal: " + not_utf8_text());
  }
  return secret_of(line.text());
}

Result<core::Secret> read_piped() {
  auto input = platform::read_standard_input();
  if (!input) {
    return fail("Could not read standard input: " + input.error().message());
  }
  if (!core::is_utf8(input->view())) {
    return fail("Could not read standard input: " + not_utf8_text());
  }
  return secret_of(first_line(input->view()));
}

} // namespace

constexpr const char* k_shown_as_typed = "This terminal shows what is typed, so no key or password is read from it: "
                                         "give the key with --key-file or the password with --password-file.";

Result<core::Secret> read_secret(std::string_view prompt) {
  if (platform::stdin_is_terminal()) {
    return read_hidden(prompt);
  }
  // Read as piped input, the secret would stand on the screen as it is typed.
  if (platform::stdin_is_terminal_pipe()) {
    return fail(k_shown_as_typed);
  }
  return read_piped();
}

Result<core::Secret> read_password_file(const std::filesystem::path& path) {
  auto line = platform::read_line(path, platform::Line::first, platform::Opening::as_named);
  if (!line) {
    return tl::unexpected(file_read_error("", path, line.error()));
  }
  return std::move(*line);
}

KeyStep HiddenLine::key(std::uint8_t byte) {
  if (skip_escape(byte)) {
    return KeyStep::more;
  }
  switch (byte) {
  case '\r':
  case '\n':
    return KeyStep::done;
  case ctrl_d:
    return m_size == 0 ? KeyStep::end_of_file : KeyStep::more;
  case backspace:
  case del:
    erase_character();
    return KeyStep::more;
  case ctrl_u:
    m_size = 0;
    return KeyStep::more;
  case ctrl_w:
    erase_word();
    return KeyStep::more;
  case escape:
    m_escape = Escape::start;
    return KeyStep::more;
  default:
    break;
  }
  if (byte >= 0x20 && m_size < m_buffer.size()) {
    m_buffer[m_size++] = byte;
  }
  return KeyStep::more;
}

// True when the byte belongs to an escape sequence: ESC and one key (Alt), ESC [ parameters and a final
// byte (cursor and function keys, pasted-text marks), ESC O and one key. A control key ends a sequence and
// counts as itself.
bool HiddenLine::skip_escape(std::uint8_t byte) {
  const bool printable = byte >= 0x20 && byte < 0x7F;
  switch (m_escape) {
  case Escape::none:
    return false;
  case Escape::start:
    m_escape = byte == '[' ? Escape::csi : byte == 'O' ? Escape::ss3 : Escape::none;
    return printable;
  case Escape::csi:
    if (byte >= 0x20 && byte <= 0x3F) {
      return true;
    }
    m_escape = Escape::none;
    return printable;
  case Escape::ss3:
    m_escape = Escape::none;
    return printable;
  }
  return false;
}

void HiddenLine::erase_character() {
  // A UTF-8 character goes whole: its continuation bytes, then its first byte.
  while (m_size > 0 && (m_buffer[m_size - 1] & 0xC0) == 0x80) {
    --m_size;
  }
  if (m_size > 0) {
    --m_size;
  }
}

void HiddenLine::erase_word() {
  while (m_size > 0 && m_buffer[m_size - 1] == ' ') {
    --m_size;
  }
  while (m_size > 0 && m_buffer[m_size - 1] != ' ') {
    --m_size;
  }
}

} // namespace velmorix::cli
