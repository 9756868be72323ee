/*
 * Creates, writes, flushes and closes in turn, each step only if the last succeeded; an early
 * return leaves closing to File's destructor.
 */
#include "cli/base/platform.hpp"

#include "core/error.hpp"

namespace velmorix::cli::platform {

tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  TRY_ASSIGN(auto file, create_new(path, Access::owner_only));
  TRY(file.write_all(bytes));
  TRY(file.sync());
  return file.close();
}

} // namespace velmorix::cli::platform
