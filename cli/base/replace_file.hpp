// replace_file: puts new content in place of a file whole, so a reader finds the old content or the new,
// never a part of either.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace velmorix::cli {

// Writes `bytes` to a new file "{temp_stem}.{}.new" beside `target` (8 random base64url characters), flushes
// it to the disk and renames it over `target`. On failure the temporary file is removed and the error of the
// write or the rename is the result; `target` is then as it was.
tl::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view temp_stem,
                                                 std::span<const std::uint8_t> bytes);

} // namespace velmorix::cli
