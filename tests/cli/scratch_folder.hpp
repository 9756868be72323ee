// scratch_folder: a new, empty folder of one test's own, removed with all it holds when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmorix::test {

class ScratchFolder {
public:
  // "velmorix-{label}-" and six random characters, in the system's folder for temporary files.
  explicit ScratchFolder(std::string_view label) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velmorix-" + std::string(label) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no scratch folder could be made from " << pattern;
      std::abort(); // a test must never write where a folder of its own was meant
    }
    m_path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

} // namespace velmorix::test
