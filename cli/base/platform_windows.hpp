// platform_windows: what the Windows sources of platform share: UTF-16 names, the system's errors, handles, the
// long form of paths, the access list of the user alone, and the decisions on what an open or a rename met.
// Included by those sources (and their tests) only.
#pragma once

#include "core/secret.hpp"

#include <tl/expected.hpp>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmorix::cli::platform::windows {

// UTF-8 to UTF-16. The three bytes UTF-8 would give a surrogate stand for that surrogate, so a name that
// `wtf8` made comes back whole; any other ill-formed byte becomes U+FFFD.
std::wstring wide(std::string_view text);

// UTF-16 to UTF-8, an unpaired surrogate as its three bytes (the inverse of `wide`).
std::string wtf8(std::wstring_view text);

// UTF-16 to UTF-8 text for the user, each unpaired surrogate as U+FFFD.
std::string utf8(std::wstring_view text);

// The name to hand the system's wide calls. A path too long for the old limit is made absolute and given the
// "\\?\" prefix that lifts the limit (such a name is taken as it is, so it is made whole first).
std::wstring system_name(const std::filesystem::path& path);

// The "\\?\" form of a folder's full path, which the system takes as it is: a name appended to it reaches the
// system unchanged, never stripped of trailing dots and spaces or read as a device. A device ("\\.\") and a
// path already in that form stay as they are; so does one the system cannot make whole.
std::filesystem::path verbatim(const std::filesystem::path& folder);

// The category of the system's error codes: their text comes from the system in UTF-16, in the user's language,
// and is given as UTF-8 (the C++ library's would come in the ANSI code page); codes compare with std::errc as
// the C++ library's system category has them.
const std::error_category& system_category();

// The system's text of `code` in `language` (0: the user's), as UTF-8 without the ".\r\n" at its end; empty when
// the system has none.
std::string system_message(DWORD code, LANGID language);

// The error the last failed call left, as the system's error.
std::error_code last_error();
std::error_code error_of(DWORD code);
tl::unexpected<std::error_code> failure(DWORD code);
tl::unexpected<std::error_code> last_failure();

// A handle that is closed when it dies; either of the system's two "no handle" values means none.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  Handle(Handle&& other) noexcept : m_handle(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool is_open() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return m_handle; }
  HANDLE release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }
  // Closes the one held, if any, and holds `handle`. A failure to close is lost: call `close` to see it.
  void reset(HANDLE handle = INVALID_HANDLE_VALUE);
  // Closes now. Fails with the system's error; the handle is closed either way.
  tl::expected<void, std::error_code> close();

private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// One ReadFile of at most `into.size()` bytes (the system takes at most 1 GiB at once): how many, 0 at the end
// (a pipe whose writer closed its end ends too). Fails with the system's error.
tl::expected<std::size_t, std::error_code> read_some(HANDLE handle, std::span<std::uint8_t> into);

// The security descriptor of a file or folder that only the user running the program may open: the user as its
// owner, and an access list that takes nothing from its folder's, with one entry that gives the user all rights
// (and, for a folder, passes itself on to what is made inside).
class OwnerOnly {
public:
  enum class For { file, folder };
  // Fails with the system's error when the user's identity cannot be read.
  static tl::expected<OwnerOnly, std::error_code> make(For what);
  // What the program hands to the calls that create its files and folders.
  SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

private:
  OwnerOnly() = default;
  std::unique_ptr<void, decltype(&LocalFree)> m_descriptor{nullptr, LocalFree};
  SECURITY_ATTRIBUTES m_attributes{};
};

// The two halves of a UTF-16 surrogate pair.
inline bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether a reparse point with this tag is a symbolic link or a junction: a name surrogate.
inline bool is_name_surrogate(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

// What a handle opened on a name itself (a link there not followed) holds, for reading its bytes: a file, read
// through that handle; a file behind another reparse point (a cloud placeholder, a deduplicated or compressed
// file), whose bytes only the system's filter gives, so it is opened again without taking the name itself; a
// link or junction; a folder; or no file on a disk (a device or a pipe).
enum class Opened { file, filtered_file, link, folder, not_on_disk };
Opened what_was_opened(DWORD file_type, DWORD attributes, DWORD reparse_tag);

// Why a file of the program's own (the key, sent.json) is not read when its open met `opened`: a link is never
// followed, and a folder, a device or a pipe is no file of ours; the errors are the Linux half's (ELOOP, EISDIR,
// EINVAL). None for a file, read as it was opened or through its filter.
std::optional<std::error_code> own_file_refusal(Opened opened);

// What the handle opened on a name itself holds, as `what_was_opened` tells it. Fails with the system's error.
tl::expected<Opened, std::error_code> what_was_opened(HANDLE handle);

// Which file a handle holds: its volume and its id there.
struct FileIdentity {
  std::uint64_t volume = 0;
  FILE_ID_128 id{};
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && std::memcmp(id.Identifier, other.id.Identifier, sizeof id.Identifier) == 0;
  }
};

// The identity of the file `handle` holds. Fails with the system's error.
tl::expected<FileIdentity, std::error_code> identity_of(HANDLE handle);

// The file at `path` opened again for reading, through the reparse point's filter, and checked to be the file
// that `first` holds (the same volume and file id), so that a swap between the two opens is refused (ENOENT)
// rather than read. Fails with the system's error.
tl::expected<Handle, std::error_code> reopen_through_filter(const std::filesystem::path& path, HANDLE first);

// Tries a step that another program may hold up until it succeeds: a step that fails with access denied or a
// sharing violation (a scanner or an indexer holding the file for a moment) is tried again after a pause (a
// sleep, unless `pause` is given), the waits growing to about 2 s in all; any other failure, and the last one,
// is the result.
using HeldStep = std::function<tl::expected<void, std::error_code>()>;
using Pause = std::function<void(std::chrono::milliseconds)>;
tl::expected<void, std::error_code> retry_while_held(const HeldStep& step, const Pause& pause = {});

// Whether the system or the file system does not know an information class set by handle with POSIX semantics,
// the rename's or the delete's (before Windows 10 1607, FAT, many network shares): the other way is then taken.
bool refuses_the_class(const std::error_code& error);

// Whether a file's own (long) name is the name it was reached by, letter case aside: not when the name was the
// short alias the system made for another name ("LONGFI~1.TXT" for "longfilename.txt").
bool is_own_name(std::wstring_view reached_by, std::wstring_view own_name);

// Whether a pipe of this name is the input of a terminal that shows what is typed: mintty, as Git Bash and
// MSYS2 run it, names it "\msys-…-ptyN-from-master" or "\cygwin-…-ptyN-from-master", with "-nat" after it
// where the program is not one of the runtime's own.
bool is_terminal_pipe_name(std::wstring_view name);

// Everything the handle gives until its end, in a buffer that is wiped when it dies.
tl::expected<core::Secret, std::error_code> read_all(HANDLE handle);

// Milliseconds since 1970 of a time in 100-nanosecond units since 1601; none before 1970 and at 0.
std::optional<std::uint64_t> unix_milliseconds(FILETIME time);

} // namespace velmorix::cli::platform::windows
