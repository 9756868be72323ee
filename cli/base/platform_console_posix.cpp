#include "cli/base/platform_console.hpp"

#include "cli/base/platform.hpp"
#include "cli/base/platform_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace velmorix::cli::platform {

using posix::system_text;

namespace {

// What the interrupt handler needs: set before it is installed, only read while it is.
struct HiddenRead {
  int terminal = -1;
  termios saved{};
  std::uint8_t* typed = nullptr;
  std::size_t typed_size = 0;
  struct sigaction previous {};
};
HiddenRead g_read;
volatile std::sig_atomic_t g_interrupted = 0;

// Runs on whichever thread takes the signal, so it makes async-signal-safe calls only.
void on_interrupt(int signal_number) {
  const int saved_errno = errno;
  volatile std::uint8_t* typed = g_read.typed;
  for (std::size_t i = 0; i < g_read.typed_size; ++i) {
    typed[i] = 0;
  }
  ::tcsetattr(g_read.terminal, TCSANOW, &g_read.saved);
  ::sigaction(SIGINT, &g_read.previous, nullptr);
  g_interrupted = 1;
  // Blocked until this handler returns, then taken as the process would have taken it: normally its end.
  ::raise(signal_number);
  errno = saved_errno;
}

tl::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return tl::unexpected(system_text(wrote < 0 ? errno : EIO));
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

tl::expected<void, std::string> read_keys(int terminal, const std::function<KeyStep(std::uint8_t)>& key) {
  std::uint8_t byte = 0;
  tl::expected<void, std::string> outcome;
  for (;;) {
    const ssize_t got = ::read(terminal, &byte, 1);
    if (g_interrupted) {
      outcome = tl::unexpected(std::string("interrupted"));
      break;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      outcome = tl::unexpected(system_text(errno));
      break;
    }
    const KeyStep step = got == 0 ? KeyStep::end_of_file : key(byte);
    if (step == KeyStep::end_of_file) {
      outcome = tl::unexpected(std::string("unexpected end of file"));
      break;
    }
    if (step == KeyStep::done) {
      break;
    }
  }
  core::wipe(std::span(&byte, 1));
  return outcome;
}

} // namespace

tl::expected<core::Secret, std::error_code> read_standard_input() {
  auto input = posix::read_all(STDIN_FILENO);
  // A closed standard input is no input, like a missing handle: the empty text, not a failure.
  if (!input && input.error().value() == EBADF) {
    return core::Secret();
  }
  return input;
}

tl::expected<void, std::error_code> write_standard(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::output ? stdout : stderr;
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    error = errno;
  }
  if (std::fflush(file) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    return tl::unexpected(std::error_code(error, std::generic_category()));
  }
  return {};
}

tl::expected<void, std::string> read_hidden_line(std::string_view prompt, std::span<std::uint8_t> typed,
                                                 const std::function<KeyStep(std::uint8_t)>& key) {
  // The terminal itself, not standard output or standard error: those may be redirected to a file.
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    return tl::unexpected(system_text(errno));
  }
  termios saved{};
  if (::tcgetattr(terminal, &saved) != 0) {
    const int error = errno;
    ::close(terminal);
    return tl::unexpected(system_text(error));
  }

  g_read = HiddenRead{terminal, saved, typed.data(), typed.size(), {}};
  g_interrupted = 0;
  struct sigaction handler {};
  handler.sa_handler = on_interrupt;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0; // no SA_RESTART: a read in progress returns at the interrupt
  ::sigaction(SIGINT, &handler, &g_read.previous);

  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  hidden.c_cc[VMIN] = 1;
  hidden.c_cc[VTIME] = 0;
  tl::expected<void, std::string> outcome;
  // The mode changes before the prompt shows, so nothing typed after it appears is ever echoed; what was
  // typed before it, and shown, is dropped.
  if (::tcsetattr(terminal, TCSAFLUSH, &hidden) != 0) {
    outcome = tl::unexpected(system_text(errno));
  } else {
    outcome = write_all(terminal, prompt);
    if (outcome) {
      outcome = read_keys(terminal, key);
    }
    ::tcsetattr(terminal, TCSANOW, &saved);
    // Enter is not echoed either: end the prompt's line so what follows starts on a line of its own.
    [[maybe_unused]] const auto ended = write_all(terminal, "\n");
  }

  // The mode is back before the handler goes, so an interrupt in between still finds it restored.
  ::sigaction(SIGINT, &g_read.previous, nullptr);
  if (g_interrupted && outcome) {
    outcome = tl::unexpected(std::string("interrupted"));
  }
  g_read = HiddenRead{};
  ::close(terminal);
  return outcome;
}

} // namespace velmorix::cli::platform
