/*
 * Moves a File by swapping its handle for k_closed, so that one owner closes it.
 */
#include "cli/base/platform_file.hpp"

#include "core/error.hpp"

#include <utility>

namespace velmorix::cli::platform {

File::File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, k_closed)) {}

File& File::operator=(File&& other) noexcept {
  // Self-assignment would otherwise close the handle being kept.
  if (this != &other) {
    (void)close();
    m_handle = std::exchange(other.m_handle, k_closed);
  }
  return *this;
}

File::~File() { (void)close(); }

tl::expected<void, std::error_code> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    TRY_ASSIGN(const auto wrote, write_some(bytes));
    // The loop ends because write_some takes at least 1: 10 bytes with 4 written leave 6.
    bytes = bytes.subspan(wrote);
  }
  return {};
}

} // namespace velmorix::cli::platform
