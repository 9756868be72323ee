#include "cli/base/platform_posix.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/platform_line.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velmorix::cli::platform {

using posix::system_error;

namespace {

// An environment value that names a folder: set, not empty, absolute. A relative one would put the key in
// whatever folder the command happens to run in.
std::optional<std::filesystem::path> absolute_folder_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) {
    return std::nullopt;
  }
  return folder;
}

// Makes the missing folders from the top down; each new one for its owner alone.
tl::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      return system_error(ENOTDIR);
    }
    return {};
  }
  if (errno != ENOENT) {
    return system_error(errno);
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    auto made = make_private_folders(parent);
    if (!made) {
      return made;
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return errno == EEXIST ? tl::expected<void, std::error_code>() : system_error(errno);
  }
  // The umask may have taken the owner's own rights, and the next folder down must be made inside.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return system_error(errno);
  }
  return {};
}

// The file opened for reading as `opening` says; -1 with errno set when it cannot be.
int open_to_read(const std::filesystem::path& path, Opening opening) {
  if (opening == Opening::as_named) {
    return ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
  // O_NONBLOCK: a pipe put in place of the file cannot hold the open; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  int refused = 0;
  if (::fstat(fd, &info) != 0) {
    refused = errno;
  } else if (S_ISDIR(info.st_mode)) {
    refused = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    refused = EINVAL; // a device or a pipe could give bytes without end, or none ever
  }
  if (refused != 0) {
    ::close(fd);
    errno = refused;
    return -1;
  }
  return fd;
}

} // namespace

void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number: this one, as those below it are open by now.
    const int opened = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void set_up_standard_streams() {
  // Linux writes bytes as they are. A reader that closed its end early is no reason to die mid-write; writes
  // then fail and are reported.
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    out.emplace_back(argv[i]);
  }
  return out;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<core::Secret> environment_secret(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return core::Secret(std::span(reinterpret_cast<const std::uint8_t*>(value), std::strlen(value)));
}

void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_bytes(const std::filesystem::path& path) { return path.native(); }

LetterCase file_name_letter_case() { return LetterCase::told_apart; }

void raise_open_file_limit() {
  struct rlimit limit {};
  // The hard limit never passes the kernel's own (fs.nr_open), so the soft one can always be raised to it.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1024; // the usual default
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

void return_large_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  // Smaller buffers, made and dropped for every request, stay with the process: handing their pages back
  // and faulting them in again costs more than keeping a few MiB.
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    core::invariant(got > 0, "the operating system gives no random bytes");
    done += static_cast<std::size_t>(got);
  }
}

tl::expected<core::Secret, std::error_code> posix::read_all(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return system_error(errno);
  }
  // One byte over the size, so a file read whole is seen to end without a second buffer.
  std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 256;
  core::Secret buffer(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      buffer = buffer.doubled(filled); // the old one is wiped as it goes
    }
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return system_error(errno);
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return core::Secret(buffer.bytes().first(filled));
}

std::optional<std::filesystem::path> config_folder() {
  if (auto folder = absolute_folder_from("APPDATA")) {
    return folder;
  }
  if (auto folder = absolute_folder_from("XDG_CONFIG_HOME")) {
    return folder;
  }
  if (auto home = absolute_folder_from("HOME")) {
    return *home / ".config";
  }
  return std::nullopt;
}

std::filesystem::path verbatim_folder(const std::filesystem::path& folder) { return folder; }

std::string system_error_text(long code) { return posix::system_text(static_cast<int>(code)); }

std::string path_text(const std::filesystem::path& path) {
  const std::string_view raw = path.native();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const core::Utf8Step step = core::utf8_step(raw, i);
    if (step.well_formed) {
      text.append(raw.substr(i, step.length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return text;
}

tl::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder) {
  auto made = make_private_folders(folder);
  if (!made) {
    return made;
  }
  // The folder holds the key in plain form: a folder that others may enter or list is closed to them.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return system_error(errno);
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return system_error(errno);
  }
  return {};
}

tl::expected<void, std::error_code> make_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return tl::unexpected(error);
  }
  return {};
}

tl::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return system_error(errno);
  }
  return {};
}

tl::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return system_error(errno);
}

tl::expected<core::Secret, std::error_code> read_file(const std::filesystem::path& path, Opening opening) {
  const int fd = open_to_read(path, opening);
  if (fd < 0) {
    return system_error(errno);
  }
  auto content = posix::read_all(fd);
  ::close(fd); // read-only: nothing is lost when closing fails
  return content;
}

tl::expected<core::Secret, std::error_code> read_line(const std::filesystem::path& path, Line line, Opening opening) {
  const int fd = open_to_read(path, opening);
  if (fd < 0) {
    return system_error(errno);
  }
  auto read = line::line_of(
      [fd](std::span<std::uint8_t> into) -> tl::expected<std::size_t, std::error_code> {
        for (;;) {
          const ssize_t got = ::read(fd, into.data(), into.size());
          if (got >= 0) {
            return static_cast<std::size_t>(got);
          }
          if (errno != EINTR) {
            return system_error(errno);
          }
        }
      },
      line);
  ::close(fd);
  return read;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdin_is_terminal_pipe() { return false; }

} // namespace velmorix::cli::platform
