// console_input: the secrets a user gives the program: typed hidden at a terminal, piped in, or in a file.
// Plain blocking routines for a command's own code; every buffer that held input is wiped on every path.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/platform_console.hpp"
#include "cli/service/key.hpp"
#include "core/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace velmorix::cli {

// The prompts the commands pass: `login`; `send` and `files share`, and `send`'s second; `get`.
inline constexpr std::string_view api_key_prompt = "API key (it is not shown): ";
inline constexpr std::string_view link_password_prompt = "Password for the link: ";
inline constexpr std::string_view password_again_prompt = "Once more: ";
inline constexpr std::string_view link_has_password_prompt = "This link has a password: ";

// At a terminal: writes `prompt` on the terminal and reads one line there without echo. Otherwise: shows no
// prompt, reads all of standard input and gives its first line. The text is UTF-8, without a line end.
// Fails with "Could not read from the terminal: {}" or "Could not read standard input: {}".
Result<core::Secret> read_secret(std::string_view prompt);

// The first line of the file (an empty file gives the empty text; spaces stay); nothing after it is read.
// Fails with "{}: {}", the path and the system's text, also for a first line that is not UTF-8, and with
// "{}: the first line is longer than 64 KiB.".
Result<core::Secret> read_password_file(const std::filesystem::path& path);

// The longest line a terminal takes, as the terminal's own line editing allows; further keys are dropped.
inline constexpr std::size_t hidden_line_bytes = 4096;

// The editing keys of a hidden line, over a buffer sized before typing starts: Enter (CR or LF) ends the line,
// Backspace removes the last character, Ctrl-U the whole line and Ctrl-W the last word; Ctrl-D on an empty
// line ends input; escape sequences (cursor keys) and other control characters are skipped.
class HiddenLine {
public:
  explicit HiddenLine(std::span<std::uint8_t> buffer) : m_buffer(buffer) {}
  // What the key makes of the line.
  platform::KeyStep key(std::uint8_t byte);
  // The line typed so far.
  std::string_view text() const { return {reinterpret_cast<const char*>(m_buffer.data()), m_size}; }

private:
  enum class Escape { none, start, csi, ss3 };
  bool skip_escape(std::uint8_t byte);
  void erase_character();
  void erase_word();

  std::span<std::uint8_t> m_buffer;
  std::size_t m_size = 0;
  Escape m_escape = Escape::none;
};

} // namespace velmorix::cli
