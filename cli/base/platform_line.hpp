// platform_line: the line of a key or password file that read_line gives, the same on every system from what
// the system's own reads give. Included by the sources of platform only.
#pragma once

#include "cli/base/platform.hpp"
#include "core/secret.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

namespace velmorix::cli::platform::line {

// One read of the open file into the buffer: how many bytes, 0 at its end; fails with the system's error.
using ReadSome = std::function<tl::expected<std::size_t, std::error_code>(std::span<std::uint8_t>)>;

// The line that `which` names, as read_line gives it, from what `read_some` gives.
tl::expected<core::Secret, std::error_code> line_of(const ReadSome& read_some, Line which);

} // namespace velmorix::cli::platform::line
