#include "cli/base/platform_console.hpp"
#include "cli/base/platform_windows.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace velmorix::cli::platform {

using namespace windows;

namespace {

std::string system_text(DWORD code) { return error_of(code).message(); }

// What the console's control handler needs: set before it is installed, read under the lock while it is.
struct HiddenRead {
  HANDLE input = INVALID_HANDLE_VALUE;
  DWORD saved_mode = 0;
  std::uint8_t* typed = nullptr;
  std::size_t typed_size = 0;
};
std::mutex g_lock;
HiddenRead g_read;
std::atomic<bool> g_interrupted{false};

// Runs on a thread the system starts for the event, while the reading thread waits in ReadConsoleW.
BOOL WINAPI on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  {
    const std::lock_guard lock(g_lock);
    if (g_read.typed != nullptr) {
      SecureZeroMemory(g_read.typed, g_read.typed_size);
      SetConsoleMode(g_read.input, g_read.saved_mode);
    }
    g_interrupted = true;
  }
  // Not handled here: the next handler, normally the system's own, ends the process as Ctrl-C would have.
  return FALSE;
}

// Writes the text to a console as UTF-16, in pieces the console takes. A piece that writes nothing fails
// (ERROR_WRITE_FAULT when the console gives no reason), or the loop would not end.
bool write_units(HANDLE console, std::string_view text) {
  const std::wstring units = wide(text);
  std::wstring_view rest = units;
  while (!rest.empty()) {
    DWORD wrote = 0;
    if (!WriteConsoleW(console, rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384)), &wrote,
                       nullptr)) {
      return false;
    }
    if (wrote == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    rest.remove_prefix(wrote);
  }
  return true;
}

// Writes to the console device itself, never to a redirected standard stream.
tl::expected<void, std::string> write_console(std::string_view text) {
  Handle output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                            nullptr));
  if (!output.is_open()) {
    return tl::unexpected(system_text(GetLastError()));
  }
  tl::expected<void, std::string> outcome;
  if (!write_units(output.get(), text)) {
    outcome = tl::unexpected(system_text(GetLastError()));
  }
  FlushFileBuffers(output.get());
  return outcome;
}

// Hands `key` the UTF-8 bytes of each character typed; a surrogate without its other half counts as U+FFFD.
// The units and bytes go through buffers of fixed size here, wiped at the end.
tl::expected<void, std::string> read_keys(HANDLE input, const std::function<KeyStep(std::uint8_t)>& key) {
  wchar_t unit = 0;
  wchar_t pending = 0; // a high surrogate waiting for its low half
  std::uint8_t bytes[4] = {};
  std::optional<KeyStep> last;
  const auto feed = [&](char32_t code_point) {
    const std::size_t count = core::encode_utf8(code_point, bytes);
    for (std::size_t i = 0; i < count; ++i) {
      const KeyStep step = key(bytes[i]);
      if (step != KeyStep::more) {
        last = step;
        return;
      }
    }
  };
  tl::expected<void, std::string> outcome;
  while (!last) {
    DWORD got = 0;
    const bool read = ReadConsoleW(input, &unit, 1, &got, nullptr) != 0;
    if (g_interrupted) {
      outcome = tl::unexpected(std::string("interrupted"));
      break;
    }
    if (!read) {
      outcome = tl::unexpected(system_text(GetLastError()));
      break;
    }
    if (got == 0) {
      continue;
    }
    if (pending != 0 && is_low_surrogate(unit)) {
      feed(0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (static_cast<char32_t>(unit) - 0xDC00));
      pending = 0;
      continue;
    }
    if (pending != 0) {
      pending = 0;
      feed(U'\uFFFD');
      if (last) {
        break;
      }
    }
    if (is_high_surrogate(unit)) {
      pending = unit;
    } else {
      feed(is_low_surrogate(unit) ? U'\uFFFD' : static_cast<char32_t>(unit));
    }
  }
  if (last == KeyStep::end_of_file) {
    outcome = tl::unexpected(std::string("unexpected end of file"));
  }
  SecureZeroMemory(&unit, sizeof unit);
  SecureZeroMemory(&pending, sizeof pending);
  SecureZeroMemory(bytes, sizeof bytes);
  return outcome;
}

} // namespace

tl::expected<core::Secret, std::error_code> read_standard_input() {
  // A missing standard input is no input, like a closed one on Linux: the empty text, not a failure.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    return core::Secret();
  }
  return windows::read_all(input);
}

tl::expected<void, std::error_code> write_standard(StandardStream stream, std::string_view text) {
  const HANDLE handle = GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return failure(ERROR_INVALID_HANDLE);
  }
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // The console's code page is left as the user set it: the console takes UTF-16 whatever it is.
    if (!write_units(handle, text)) {
      return last_failure();
    }
    return {};
  }
  while (!text.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30)), &wrote,
                   nullptr)) {
      return last_failure();
    }
    if (wrote == 0) {
      return tl::unexpected(std::make_error_code(std::errc::io_error));
    }
    text.remove_prefix(wrote);
  }
  return {};
}

tl::expected<void, std::string> read_hidden_line(std::string_view prompt, std::span<std::uint8_t> typed,
                                                 const std::function<KeyStep(std::uint8_t)>& key) {
  // The console itself, not standard input: that is known to be the console, but it may be another handle.
  const Handle console(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  if (!console.is_open()) {
    return tl::unexpected(system_text(GetLastError()));
  }
  const HANDLE input = console.get();
  DWORD saved = 0;
  if (!GetConsoleMode(input, &saved)) {
    return tl::unexpected(system_text(GetLastError()));
  }
  {
    const std::lock_guard lock(g_lock);
    g_read = HiddenRead{input, saved, typed.data(), typed.size()};
  }
  g_interrupted = false;
  SetConsoleCtrlHandler(on_control, TRUE);

  // Ctrl-C stays an event (processed input), for the handler above; echo and line input go.
  const DWORD hidden = saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT);
  tl::expected<void, std::string> outcome;
  // The mode changes before the prompt shows, so nothing typed after it appears is ever echoed; what was
  // typed before it, and shown, is dropped.
  if (!SetConsoleMode(input, hidden | ENABLE_PROCESSED_INPUT)) {
    outcome = tl::unexpected(system_text(GetLastError()));
  } else {
    FlushConsoleInputBuffer(input);
    outcome = write_console(prompt);
    if (outcome) {
      outcome = read_keys(input, key);
    }
    SetConsoleMode(input, saved);
    // Enter is not echoed either: end the prompt's line so what follows starts on a line of its own.
    [[maybe_unused]] const auto ended = write_console("\n");
  }

  // The mode is back before the handler goes, so an event in between still finds it restored.
  SetConsoleCtrlHandler(on_control, FALSE);
  {
    const std::lock_guard lock(g_lock);
    g_read = HiddenRead{};
  }
  if (g_interrupted && outcome) {
    outcome = tl::unexpected(std::string("interrupted"));
  }
  return outcome;
}

} // namespace velmorix::cli::platform
