// replace_file: puts new content in place of a file whole, so a reader finds the old content or the new,
// never a part of either.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace velmorix::cli {

// What becomes of the new file when it was written but could not take the target's place: removed, or kept,
// for content of which it holds the only copy (the owner token of a link just made).
enum class IfNotReplaced { remove, keep };

// Why the target was not replaced: the error of the write or the rename, and the new file when it was kept.
struct NotReplaced {
  std::error_code error;
  std::optional<std::filesystem::path> kept;
};

// Writes `bytes` to a new file "{temp_stem}.{}.new" beside `target` (8 random base64url characters), flushes
// it to the disk and renames it over `target`. On failure the temporary file is removed (or, when the rename
// failed, kept as `if_not_replaced` says); `target` is then as it was.
tl::expected<void, NotReplaced> replace_file(const std::filesystem::path& target, std::string_view temp_stem,
                                             std::span<const std::uint8_t> bytes,
                                             IfNotReplaced if_not_replaced = IfNotReplaced::remove);

} // namespace velmorix::cli
