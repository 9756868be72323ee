// platform_posix: what the Linux sources of platform share: the system's errors and reading a descriptor to
// its end. Included by those sources only.
#pragma once

#include "core/secret.hpp"

#include <tl/expected.hpp>

#include <string>
#include <system_error>

namespace velmorix::cli::platform::posix {

// The system's error `code` (an errno value) as a failure.
inline tl::unexpected<std::error_code> system_error(int code) {
  return tl::unexpected(std::error_code(code, std::system_category()));
}

// The system's text of `code`.
inline std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Everything `fd` gives until its end, in a buffer that is wiped when it dies.
tl::expected<core::Secret, std::error_code> read_all(int fd);

} // namespace velmorix::cli::platform::posix
