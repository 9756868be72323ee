// part_files: the part files a download left below a folder, for the tests that no part file stays.
#pragma once

#include <filesystem>
#include <vector>

namespace velmorix::test {

// Every file and folder below `folder` named as a part file, in the order they are met; none when
// `folder` is not there.
inline std::vector<std::filesystem::path> part_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> parts;
  if (std::filesystem::exists(folder)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.path().string().ends_with(".velmorix-part")) {
        parts.push_back(entry.path());
      }
    }
  }
  return parts;
}

} // namespace velmorix::test
