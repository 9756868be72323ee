// platform_windows: what the Windows sources of platform share: UTF-16 names, the system's errors, the long
// form of paths and the access list of the user alone. Included by those sources only.
#pragma once

#include "core/secret.hpp"

#include <tl/expected.hpp>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The error the last failed call left, as the system's error.
std::error_code last_error();
tl::unexpected<std::error_code> failure(DWORD code);
tl::unexpected<std::error_code> last_failure();

// The security attributes of a file or folder that only the user running the program may open: an access
// list that takes nothing from its folder's, with one entry that gives the user all rights (and, for a folder,
// passes itself on to what is made inside).
class OwnerOnly {
public:
  enum class For { file, folder };
  // Fails with the system's error when the user's identity cannot be read.
  static tl::expected<OwnerOnly, std::error_code> make(For what);
  SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

private:
  OwnerOnly() = default;
  std::unique_ptr<void, decltype(&LocalFree)> m_descriptor{nullptr, LocalFree};
  SECURITY_ATTRIBUTES m_attributes{};
};

// Whether a reparse point with this tag is a symbolic link or a junction: a name surrogate.
inline bool is_name_surrogate(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

// Everything the handle gives until its end, in a buffer that is wiped when it dies.
tl::expected<core::Secret, std::error_code> read_all(HANDLE handle);

// Milliseconds since 1970 of a time in 100-nanosecond units since 1601; none before 1970 and at 0.
std::optional<std::uint64_t> unix_milliseconds(FILETIME time);

} // namespace velmorix::cli::platform::windows
