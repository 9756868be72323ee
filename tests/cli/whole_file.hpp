// whole_file: what a file holds, read whole, for tests that check what a run left on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velmorix::test {

// Every byte of the file at `path`, as it stands; empty when it cannot be opened.
inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace velmorix::test
