/*
 * Writes the content under a random name beside the target and renames that file over it, so the
 * target's own name is touched only by the last step.
 */
#include "cli/base/replace_file.hpp"

#include "cli/base/platform.hpp"
#include "core/text.hpp"

#include <array>
#include <string>

namespace velmorix::cli {

namespace {

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view temp_stem) {
  std::array<std::uint8_t, 6> random{}; // not secret: only a name
  platform::random_bytes(random);
  std::string name(temp_stem);
  name += '.';
  name += core::base64url(random);
  name += ".new";
  // The target's own folder, since a rename cannot move a file to another volume in one step.
  return target.parent_path() / name;
}

} // namespace

tl::expected<void, NotReplaced> replace_file(const std::filesystem::path& target, std::string_view temp_stem,
                                             std::span<const std::uint8_t> bytes, IfNotReplaced if_not_replaced) {
  const std::filesystem::path temporary = temporary_path(target, temp_stem);
  const auto written = platform::write_new_file(temporary, bytes);
  if (!written && written.error() == std::errc::file_exists) {
    return tl::unexpected(NotReplaced{written.error(), std::nullopt}); // that file is another writer's: leave it alone
  }
  // A write that failed midway may have left part of the file; the removal's result is dropped so
  // the caller gets the write's error.
  if (!written) {
    (void)platform::remove_file(temporary);
    return tl::unexpected(NotReplaced{written.error(), std::nullopt});
  }
  // Rename last: a crash before this line leaves the old file whole.
  const auto renamed = platform::rename_replacing(temporary, target);
  if (!renamed) {
    // The content is whole here, so the caller may keep it and is told its path.
    if (if_not_replaced == IfNotReplaced::keep) {
      return tl::unexpected(NotReplaced{renamed.error(), temporary});
    }
    (void)platform::remove_file(temporary);
    return tl::unexpected(NotReplaced{renamed.error(), std::nullopt});
  }
  return {};
}

} // namespace velmorix::cli
