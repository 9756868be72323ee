#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/platform_windows.hpp"

#include "core/error.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace velmorix::cli::platform {

using namespace windows;

namespace {

// Others may read, write and delete a file while this program has it open, as the user's other tools expect.
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t native_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

FileStatus status_from(DWORD attributes, DWORD reparse_tag, std::uint64_t size, FILETIME written) {
  FileStatus status;
  if (is_name_surrogate(attributes, reparse_tag)) {
    status.kind = FileStatus::Kind::other; // a symbolic link or a junction
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = FileStatus::Kind::folder;
  } else {
    status.kind = FileStatus::Kind::file;
  }
  status.size = status.kind == FileStatus::Kind::file ? size : 0;
  status.modified_ms = unix_milliseconds(written);
  return status;
}

tl::expected<FileStatus, std::error_code> status_of(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return FileStatus{}; // a device (CON, NUL, a serial port) is no file
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return last_failure();
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return last_failure();
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return status_from(info.dwFileAttributes, tag.ReparseTag, size, info.ftLastWriteTime);
}

// The whole range, without waiting for another holder; the lock goes with the handle.
bool lock_whole(HANDLE handle) {
  OVERLAPPED from_the_start{};
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &from_the_start) != 0;
}

} // namespace

tl::expected<FileStatus, std::error_code> path_status(const std::filesystem::path& path) {
  // Backup semantics open a folder too; reading attributes alone never meets another opener's share mode.
  const Handle opened(CreateFileW(system_name(path).c_str(), FILE_READ_ATTRIBUTES, k_share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened.is_open()) {
    return last_failure();
  }
  return status_of(opened.get());
}

tl::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(system_name(folder / L"*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A drive's root with nothing on it has not even "." and "..".
    if (error == ERROR_FILE_NOT_FOUND) {
      return std::vector<FolderEntry>{};
    }
    return failure(error);
  }
  std::vector<FolderEntry> entries;
  DWORD error = ERROR_SUCCESS;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    // The tag of a reparse point comes with the listing.
    const std::uint64_t size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    entries.push_back(
        {wtf8(name), status_from(found.dwFileAttributes, found.dwReserved0, size, found.ftLastWriteTime)});
  } while (FindNextFileW(search, &found));
  error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    return failure(error);
  }
  return entries;
}

tl::expected<FileStatus, std::error_code> File::status() const { return status_of(handle_of(m_handle)); }

tl::expected<std::size_t, std::error_code> File::read_some(std::span<std::uint8_t> into) {
  return windows::read_some(handle_of(m_handle), into);
}

tl::expected<std::size_t, std::error_code> File::write_some(std::span<const std::uint8_t> bytes) {
  const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  DWORD wrote = 0;
  if (!WriteFile(handle_of(m_handle), bytes.data(), want, &wrote, nullptr)) {
    return last_failure();
  }
  if (wrote == 0 && want != 0) {
    return tl::unexpected(std::make_error_code(std::errc::io_error));
  }
  return wrote;
}

tl::expected<void, std::error_code> File::sync() {
  if (!FlushFileBuffers(handle_of(m_handle))) {
    return last_failure();
  }
  return {};
}

tl::expected<void, SyncFailure> sync_files(std::span<File* const> files) {
  // Windows flushes a file and the device for it in one call, and has no call for a whole volume that an
  // unprivileged program may make: each file is flushed on its own.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!FlushFileBuffers(handle_of(files[i]->m_handle))) {
      return tl::unexpected(SyncFailure{i, last_error()});
    }
  }
  return {};
}

tl::expected<void, std::error_code> File::close() {
  return Handle(handle_of(std::exchange(m_handle, k_closed))).close();
}

tl::expected<void, std::error_code> File::set_uncached(bool on) {
  // FILE_FLAG_NO_BUFFERING is chosen when a file is opened and cannot be changed on an open handle.
  if (on) {
    return failure(ERROR_NOT_SUPPORTED);
  }
  return {};
}

void File::start_writeback() {}

tl::expected<File, std::error_code> create_new(const std::filesystem::path& path, Access access) {
  std::optional<OwnerOnly> owner;
  if (access == Access::owner_only) {
    TRY_ASSIGN(auto made, OwnerOnly::make(OwnerOnly::For::file));
    owner = std::move(made);
  }
  // CREATE_NEW: never write through a file or link that someone else put there.
  const HANDLE handle = CreateFileW(system_name(path).c_str(), GENERIC_WRITE, k_share_all,
                                    owner ? owner->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return last_failure();
  }
  return File(native_of(handle));
}

tl::expected<bool, std::error_code> File::is_at(const std::filesystem::path& path) const {
  const Handle there(CreateFileW(system_name(path).c_str(), FILE_READ_ATTRIBUTES, k_share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!there.is_open()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return false;
    }
    return failure(error);
  }
  TRY_ASSIGN(const auto mine, identity_of(handle_of(m_handle)));
  TRY_ASSIGN(const auto theirs, identity_of(there.get()));
  return mine == theirs;
}

tl::expected<File, std::error_code> create_locked(const std::filesystem::path& path) {
  TRY_ASSIGN(auto file, create_new(path, Access::usual));
  // Between the making and the lock another process may open the new file, find it unlocked and clear it away;
  // it holds the lock while it does, and the name is no longer this file's.
  if (!lock_whole(handle_of(file.m_handle))) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION) {
      return failure(ERROR_FILE_EXISTS);
    }
    // A file system that keeps no locks: no later run could tell the new file from a live one's, so it
    // would stand in each one's way.
    if (const auto here = file.is_at(path); here && *here) {
      (void)remove_file(path);
    }
    return failure(error);
  }
  TRY_ASSIGN(const bool here, file.is_at(path));
  if (!here) {
    return failure(ERROR_FILE_EXISTS);
  }
  return file;
}

tl::expected<Cleared, std::error_code> remove_unlocked(const std::filesystem::path& path) {
  // Opened as the link itself when it is one, and with the right to delete: what is removed is what was looked
  // at, through this handle.
  File file(native_of(CreateFileW(system_name(path).c_str(), GENERIC_READ | DELETE, k_share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!file.is_open()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return Cleared::nothing_there;
    }
    return failure(error);
  }
  const HANDLE handle = handle_of(file.m_handle);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return last_failure();
  }
  if (!is_name_surrogate(tag.FileAttributes, tag.ReparseTag) && !lock_whole(handle)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) {
      return Cleared::locked;
    }
    return last_failure();
  }
  // The name goes at once, also while a scanner still has the file open; the other way keeps it until the last
  // handle is closed, and the part file made next is refused meanwhile. FileDispositionInfoEx with its flags
  // delete and POSIX semantics, which mingw-w64's headers name for no _WIN32_WINNT value.
  constexpr auto k_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  DWORD at_once = 0x1 | 0x2;
  if (!SetFileInformationByHandle(handle, k_disposition_info_ex, &at_once, sizeof at_once)) {
    if (const auto error = last_error(); !refuses_the_class(error)) {
      return tl::unexpected(error);
    }
    // Gone once this handle, the last one of this program, is closed.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
      return last_failure();
    }
  }
  if (const auto closed = file.close(); !closed) {
    return tl::unexpected(closed.error());
  }
  return Cleared::removed;
}

tl::expected<File, std::error_code> open_for_reading(const std::filesystem::path& path) {
  // Opened as the name itself, so a link is seen and refused here rather than followed.
  Handle file(CreateFileW(system_name(path).c_str(), GENERIC_READ, k_share_all, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open()) {
    return last_failure();
  }
  TRY_ASSIGN(const auto opened, what_was_opened(file.get()));
  if (opened == Opened::link) {
    return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if (opened == Opened::filtered_file) {
    // Read through this handle, a cloud placeholder or a compressed file would give its stub's bytes.
    TRY_ASSIGN(auto through, reopen_through_filter(path, file.get()));
    return File(native_of(through.release()));
  }
  return File(native_of(file.release()));
}

tl::expected<File, std::error_code> lock_file(const std::filesystem::path& path) {
  TRY_ASSIGN(auto owner, OwnerOnly::make(OwnerOnly::For::file));
  File file(
      native_of(CreateFileW(system_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, k_share_all, owner.attributes(),
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!file.is_open()) {
    return last_failure();
  }
  // The whole range, waiting for another holder; the lock goes with the handle.
  OVERLAPPED from_the_start{};
  if (!LockFileEx(handle_of(file.m_handle), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from_the_start)) {
    return last_failure();
  }
  return file;
}

tl::expected<void, std::error_code> move_no_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING a name that is taken fails the move (ERROR_ALREADY_EXISTS).
  return retry_while_held([&]() -> tl::expected<void, std::error_code> {
    if (!MoveFileExW(system_name(from).c_str(), system_name(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
      return last_failure();
    }
    return {};
  });
}

} // namespace velmorix::cli::platform
