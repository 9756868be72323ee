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
  return target.parent_path() / name;
}

} // namespace

tl::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view temp_stem,
                                                 std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temporary = temporary_path(target, temp_stem);
  auto done = platform::write_new_file(temporary, bytes);
  if (!done && done.error() == std::errc::file_exists) {
    return done; // that file is another writer's: leave it alone
  }
  if (done) {
    // Rename last: a crash before this line leaves the old file whole.
    done = platform::rename_replacing(temporary, target);
  }
  if (!done) {
    (void)platform::remove_file(temporary);
  }
  return done;
}

} // namespace velmorix::cli
