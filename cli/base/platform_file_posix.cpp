#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/platform_posix.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace velmorix::cli::platform {

using posix::system_error;

namespace {

// Flushes of one call that wait for the device at the same time.
constexpr std::size_t k_flushes_at_once = 16;

FileStatus status_from(const struct stat& st) {
  FileStatus status;
  if (S_ISDIR(st.st_mode)) {
    status.kind = FileStatus::Kind::folder;
  } else if (S_ISREG(st.st_mode)) {
    status.kind = FileStatus::Kind::file;
  }
  status.size = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec is never negative, so a negative tv_sec is a time before 1970.
  if (st.st_mtim.tv_sec >= 0) {
    const std::uint64_t ms =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    if (ms != 0) {
      status.modified_ms = ms;
    }
  }
  return status;
}

} // namespace

tl::expected<FileStatus, std::error_code> path_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return system_error(errno);
  }
  return status_from(st);
}

tl::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) {
    return tl::unexpected(error);
  }
  std::vector<FolderEntry> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      break;
    }
    TRY_ASSIGN(const auto status, path_status(it->path()));
    entries.push_back({it->path().filename().native(), status});
  }
  if (error) {
    return tl::unexpected(error);
  }
  return entries;
}

tl::expected<FileStatus, std::error_code> File::status() const {
  struct stat st {};
  if (::fstat(static_cast<int>(m_handle), &st) != 0) {
    return system_error(errno);
  }
  return status_from(st);
}

tl::expected<std::size_t, std::error_code> File::read_some(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(m_handle), into.data(), into.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return system_error(errno);
    }
  }
}

tl::expected<std::size_t, std::error_code> File::write_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t wrote = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0) {
      return system_error(errno);
    }
    if (wrote == 0) {
      return system_error(EIO);
    }
    return static_cast<std::size_t>(wrote);
  }
}

tl::expected<void, std::error_code> File::sync() {
  if (::fsync(static_cast<int>(m_handle)) != 0) {
    return system_error(errno);
  }
  return {};
}

tl::expected<void, SyncFailure> sync_files(std::span<File* const> files) {
  // Each file's data goes to the disk through its own handle, which reports that file's write errors and makes
  // no other program's writes wait. Their write-back is started together, so the device takes them in one
  // stream; then each is waited for and flushed, several at once, as one flush waits for the device and the
  // file system and the device take flushes that come together as one.
  for (File* file : files) {
    file->start_writeback();
  }
  std::vector<std::error_code> errors(files.size());
  std::atomic<std::size_t> next = 0;
  const auto flush_some = [&] {
    constexpr unsigned int write_and_wait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    for (std::size_t i; (i = next++) < files.size();) {
      const int fd = static_cast<int>(files[i]->m_handle);
      // What is no file (ESPIPE) or a file system without the call (EINVAL) is left to the flush alone. Any
      // other error is reported once on this handle: the flush after it would not see it again.
      if ((::sync_file_range(fd, 0, 0, write_and_wait) != 0 && errno != ESPIPE && errno != EINVAL) ||
          ::fdatasync(fd) != 0) {
        errors[i] = std::error_code(errno, std::system_category());
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t n = 1; n < std::min(files.size(), k_flushes_at_once); ++n) {
      helpers.emplace_back(flush_some);
    }
    flush_some();
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (errors[i]) {
      return tl::unexpected(SyncFailure{i, errors[i]});
    }
  }
  return {};
}

tl::expected<void, std::error_code> File::close() {
  const int fd = static_cast<int>(std::exchange(m_handle, k_closed));
  if (fd >= 0 && ::close(fd) != 0) {
    return system_error(errno);
  }
  return {};
}

tl::expected<void, std::error_code> File::set_uncached(bool on) {
  const int flags = ::fcntl(static_cast<int>(m_handle), F_GETFL);
  if (flags < 0 || ::fcntl(static_cast<int>(m_handle), F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
    return system_error(errno);
  }
  return {};
}

void File::start_writeback() { ::sync_file_range(static_cast<int>(m_handle), 0, 0, SYNC_FILE_RANGE_WRITE); }

tl::expected<File, std::error_code> create_new(const std::filesystem::path& path, Access access) {
  // O_EXCL: never write through a file or link that someone else put there.
  const mode_t mode = access == Access::owner_only ? 0600 : 0666;
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file.is_open()) {
    return system_error(errno);
  }
  // The mode given to open is cut by the umask; an owner's file must end up exactly 0600 either way.
  if (access == Access::owner_only && ::fchmod(static_cast<int>(file.m_handle), 0600) != 0) {
    return system_error(errno);
  }
  return file;
}

tl::expected<bool, std::error_code> File::is_at(const std::filesystem::path& path) const {
  struct stat mine {};
  struct stat there {};
  if (::fstat(static_cast<int>(m_handle), &mine) != 0) {
    return system_error(errno);
  }
  if (::lstat(path.c_str(), &there) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return system_error(errno);
  }
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

tl::expected<File, std::error_code> create_locked(const std::filesystem::path& path) {
  TRY_ASSIGN(auto file, create_new(path, Access::usual));
  while (::flock(static_cast<int>(file.m_handle), LOCK_EX | LOCK_NB) != 0) {
    // Between the making and the lock another process may open the new file, find it unlocked and clear it away;
    // it holds the lock while it does, and the name is no longer this file's.
    if (errno == EWOULDBLOCK) {
      return system_error(EEXIST);
    }
    if (errno != EINTR) {
      const int error = errno;
      // A file system that keeps no locks: no later run could tell the new file from a live one's, so it
      // would stand in each one's way.
      if (const auto here = file.is_at(path); here && *here) {
        (void)remove_file(path);
      }
      return system_error(error);
    }
  }
  TRY_ASSIGN(const bool here, file.is_at(path));
  if (!here) {
    return system_error(EEXIST);
  }
  return file;
}

tl::expected<Cleared, std::error_code> remove_unlocked(const std::filesystem::path& path) {
  const auto unlinked = [&]() -> tl::expected<Cleared, std::error_code> {
    if (::unlink(path.c_str()) == 0) {
      return Cleared::removed;
    }
    if (errno == ENOENT) {
      return Cleared::nothing_there;
    }
    return system_error(errno);
  };
  // A few rounds at most: each one means that another program changed the path meanwhile.
  for (int round = 0; round < 3; ++round) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) {
      if (errno == ENOENT) {
        return Cleared::nothing_there;
      }
      return system_error(errno);
    }
    if (!S_ISREG(seen.st_mode)) {
      return unlinked(); // a link, a pipe, a device: nothing of it is opened
    }
    // O_NONBLOCK and O_NOCTTY: a file swapped for a pipe or a terminal meanwhile neither holds the open nor
    // becomes this process's terminal.
    File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) {
      if (errno == ENOENT || errno == ELOOP) {
        continue;
      }
      return system_error(errno);
    }
    int locked = 0;
    do {
      locked = ::flock(static_cast<int>(file.m_handle), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) {
        return Cleared::locked;
      }
      return system_error(errno);
    }
    // With the lock ours no other run can take the name; the path must still be the file that was locked.
    TRY_ASSIGN(const bool here, file.is_at(path));
    if (here) {
      return unlinked();
    }
  }
  return system_error(EBUSY);
}

tl::expected<File, std::error_code> open_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a file swapped for a pipe from holding the open; regular files ignore it.
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) {
    return system_error(errno);
  }
  (void)::posix_fadvise(static_cast<int>(file.m_handle), 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

tl::expected<File, std::error_code> lock_file(const std::filesystem::path& path) {
  File file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.is_open()) {
    return system_error(errno);
  }
  while (::flock(static_cast<int>(file.m_handle), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return system_error(errno);
    }
  }
  return file;
}

tl::expected<void, std::error_code> move_no_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) {
    return system_error(error);
  }
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return system_error(errno);
  }
  ::unlink(from.c_str());
  return {};
}

} // namespace velmorix::cli::platform
