// scratch_folder: a new, empty folder of a test's own, or of a helper's such as the test service, removed with
// all it holds when it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace velmorix::test {

class ScratchFolder {
public:
  // "velmorix-{label}-" and six random characters, in the system's folder for temporary files, for its owner.
  explicit ScratchFolder(std::string_view label) {
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "velmorix-" + std::string(label) + "-";
      for (int i = 0; i < 6; ++i) {
        name += letters[pick(random)];
      }
      const auto path = std::filesystem::temp_directory_path() / name;
      std::error_code error;
      // Made here, or there already and someone else's: only a folder this call made is taken.
      if (std::filesystem::create_directory(path, error)) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        m_path = path;
        return;
      }
      if (error) {
        break;
      }
    }
    ADD_FAILURE() << "no scratch folder could be made in " << std::filesystem::temp_directory_path();
    std::abort(); // a test must never write where a folder of its own was meant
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
