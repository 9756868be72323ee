#include "cli/base/platform_file.hpp"

#include <utility>

namespace velmorix::cli::platform {

File::File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, k_closed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    m_handle = std::exchange(other.m_handle, k_closed);
  }
  return *this;
}

File::~File() { (void)close(); }

} // namespace velmorix::cli::platform
