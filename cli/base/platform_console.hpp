// platform_console: the console devices and the standard streams, as the secret readers and the printers need them.
// The Linux forms: the controlling terminal (/dev/tty) stands for the console's input and output devices
// ("CONIN$" and "CONOUT$"), its termios settings for the console's input mode, SIGINT for the console's
// Ctrl-C event. Whether a stream is a terminal is in platform.hpp.
#pragma once

#include "core/secret.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velmorix::cli::platform {

// All of standard input up to its end, held as a secret since keys and passwords are piped in.
// Fails with the system's error.
tl::expected<core::Secret, std::error_code> read_standard_input();

enum class StandardStream { output, error };

// Writes all of `text` (UTF-8) to standard output or standard error and flushes it. At a Windows console the
// text is handed over as UTF-16, so the console shows it whatever its code page. Fails with the system's error.
tl::expected<void, std::error_code> write_standard(StandardStream stream, std::string_view text);

// What the line reader makes of one byte typed: wait for more, the line is complete, or input ends.
enum class KeyStep { more, done, end_of_file };

// Writes `prompt` to the terminal, then hands `key` every byte typed (UTF-8; a Windows console's UTF-16 is
// turned into it), with echo and the terminal's own line editing off, until it answers `done` or
// `end_of_file`; the terminal's mode is restored on every path, and the prompt's line ended when this returns.
// `typed` is the buffer that `key` fills: an interrupt (Ctrl-C) wipes it, restores the mode and raises the
// interrupt again (on Windows: passes the console's event on to the next handler), which ends the process
// unless it ignores interrupts. Fails with the system's text, "unexpected end of file" or "interrupted". One
// caller at a time.
tl::expected<void, std::string> read_hidden_line(std::string_view prompt, std::span<std::uint8_t> typed,
                                                 const std::function<KeyStep(std::uint8_t)>& key);

} // namespace velmorix::cli::platform
