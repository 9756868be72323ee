// platform_file: the one handle of an open file, and the file calls that go with it.
// Part of platform: the only module besides it that makes file calls of the operating system.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace velmorix::cli::platform {

// What a write past the system's cache needs: its file offset, its length and its buffer's address are
// multiples of this.
inline constexpr std::size_t k_uncached_alignment = 4096;

// What the system says of a file, a folder or anything else at a path.
struct FileStatus {
  enum class Kind { file, folder, other } kind = Kind::other;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms; // milliseconds since 1970; none for 0 or a time before 1970
};

// The status of the path itself: a link is seen as a link and never followed; it, and a device, is `other`.
// On Windows a link is a reparse point whose tag is a name surrogate (a symbolic link or a junction); any other
// reparse point is the file or folder it says it is. Fails with the system's error.
tl::expected<FileStatus, std::error_code> path_status(const std::filesystem::path& path);

// One entry of a folder: its name as `path_bytes` gives it, and its status as `path_status` gives it.
struct FolderEntry {
  std::string name;
  FileStatus status;
};

// Every entry of the folder ("." and ".." are none), in the system's order; on Windows the statuses come from
// the listing itself. Fails with the system's error, when opening the folder or reading any entry.
tl::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

// Who may read and write a new file: its owner alone (0600, whatever the umask), or as the umask allows.
enum class Access { owner_only, usual };

// What `remove_unlocked` found at a path.
enum class Cleared { nothing_there, removed, locked };

class File;

// Where flushing a list of files failed: the first file that could not be flushed, by its place in the list,
// and the system's error.
struct SyncFailure {
  std::size_t index = 0;
  std::error_code error;
};

// Flushes what was written to each of `files` to the disk, each through its own handle and no other file with
// them: their write-back is started together and up to 16 are flushed at once (on Windows one after another).
// Fails at the first file that could not be flushed; those before it are on the disk.
tl::expected<void, SyncFailure> sync_files(std::span<File* const> files);

// An open file, closed when it dies (a failure to close is then lost: call `close` to see it).
class File {
public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return m_handle != k_closed; }
  // The open file's status. Fails with the system's error.
  tl::expected<FileStatus, std::error_code> status() const;
  // At most `into.size()` bytes from where reading stands: how many, 0 at the end. Fails with the system's error.
  tl::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into);
  // One write of at most `bytes.size()` bytes: how many went, at least 1. Fails with the system's error (EIO
  // when nothing went); EINVAL from a write past the cache means the device does not take its alignment.
  tl::expected<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> bytes);
  // Every byte of `bytes`, however many writes it takes. Fails with the system's error.
  tl::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Flushes what was written to the disk. Fails with the system's error.
  tl::expected<void, std::error_code> sync();
  // Closes now. Fails with the system's error; the file is closed either way.
  tl::expected<void, std::error_code> close();
  // Turns writing past the system's cache on or off. Fails with the system's error when it refuses; Windows
  // takes that only when a file is opened, so there turning it on always fails.
  tl::expected<void, std::error_code> set_uncached(bool on);
  // Starts writing the changed data to disk without waiting for it, so that the flush that ends the file
  // finds little left to do. Only a hint: nothing fails (and nothing is done on Windows).
  void start_writeback();
  // Whether `path`, looked at itself (a link is not followed), names this open file: the same device and inode,
  // on Windows the same volume and file id. False when nothing is there. Fails with the system's error.
  tl::expected<bool, std::error_code> is_at(const std::filesystem::path& path) const;

private:
  // A descriptor on Linux, a HANDLE on Windows; both systems keep -1 out of their valid values.
  using Native = std::intptr_t;
  static constexpr Native k_closed = -1;
  explicit File(Native handle) : m_handle(handle) {}
  friend tl::expected<File, std::error_code> create_new(const std::filesystem::path&, Access);
  friend tl::expected<File, std::error_code> open_for_reading(const std::filesystem::path&);
  friend tl::expected<File, std::error_code> lock_file(const std::filesystem::path&);
  friend tl::expected<File, std::error_code> create_locked(const std::filesystem::path&);
  friend tl::expected<Cleared, std::error_code> remove_unlocked(const std::filesystem::path&);
  friend tl::expected<void, SyncFailure> sync_files(std::span<File* const>);
  Native m_handle = k_closed;
};

// A new file for writing, only if nothing of that name exists (a link there counts, and is not followed). On
// Windows others may read, write and delete it while it is open. Fails with the system's error, EEXIST when
// the name is taken.
tl::expected<File, std::error_code> create_new(const std::filesystem::path& path, Access access);

// As `create_new` with Access::usual, and locked as it is made: an exclusive lock on its handle, held until the
// File dies (flock on Linux, LockFileEx on Windows), which `remove_unlocked` respects. Fails with the system's
// error, EEXIST also when another process cleared the name away before the lock held (the name is not ours); a
// file that the system would not lock for another reason is removed again.
tl::expected<File, std::error_code> create_locked(const std::filesystem::path& path);

// Removes what stands at `path` unless a running process holds it locked as `create_locked` locks: a link itself,
// never what it points to; a pipe or a device without opening it; a file only once its lock, tried without
// waiting, is ours. Fails with the system's error; a folder is never removed.
tl::expected<Cleared, std::error_code> remove_unlocked(const std::filesystem::path& path);

// A file to read front to back. No link is followed (ELOOP for a link); a file swapped for a pipe does not hold
// the open. On Windows others may read, write and delete it meanwhile. Fails with the system's error.
tl::expected<File, std::error_code> open_for_reading(const std::filesystem::path& path);

// The lock file at `path`, made for its owner alone when missing, held locked until the File dies; waits for
// another holder (flock on Linux, LockFileEx on Windows). Fails with the system's error.
tl::expected<File, std::error_code> lock_file(const std::filesystem::path& path);

// Moves `from` to `to` in one step, never replacing a file there. Fails with the system's error, EEXIST when
// `to` is taken.
tl::expected<void, std::error_code> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace velmorix::cli::platform
