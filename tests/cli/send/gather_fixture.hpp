// gather_fixture: a scratch tree of files and folders for the tests of gathering, and what they read back.
#pragma once

#include "cli/send/send_gather.hpp"
#include "cli/service/api_error.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::test {

// GoogleTest builds a new fixture object for each test, so trees never mix between tests, and what
// a test made goes when m_scratch is destroyed.
class GatherTree : public ::testing::Test {
protected:
  std::filesystem::path at(const std::string& relative) const { return m_root / relative; }

  // Parent folders are made on the way, so file("docs/a/z.txt") needs no folder() call first; a
  // file already at that path is overwritten.
  std::filesystem::path file(const std::string& relative, std::string_view content = "") const {
    const std::filesystem::path path = at(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path folder(const std::string& relative) const {
    std::filesystem::create_directories(at(relative));
    return at(relative);
  }
  // Throws where no link can be made (Wine makes none).
  std::filesystem::path link(const std::string& relative, const std::filesystem::path& target) const {
    std::filesystem::create_symlink(target, at(relative));
    return at(relative);
  }

  static std::vector<std::string> names(const std::vector<cli::LocalFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
      out.push_back(f.name);
    }
    return out;
  }

  // Flattens both outcomes to a string, so a test that expects an error and gets files fails with
  // "(gathered)" against the message it wanted.
  static std::string error_text(const cli::Result<std::vector<cli::LocalFile>>& gathered) {
    return gathered ? std::string("(gathered)") : cli::text(gathered.error());
  }

  ScratchFolder m_scratch{"gather"};
  // Initialised from m_scratch, so it must stay declared after it.
  const std::filesystem::path m_root = m_scratch.path();
};

} // namespace velmorix::test
