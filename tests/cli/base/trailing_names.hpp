// trailing_names: three files whose names differ only by a trailing dot or space, in a verbatim folder, for the
// Windows tests that each name reaches the system as it is given. Windows drops a name's trailing dots and
// spaces unless the name is given in the verbatim form.
#pragma once

#include "cli/base/platform.hpp"

#include "tests/core/test_bytes.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velmorix::test {

class TrailingNames {
public:
  struct File {
    std::string name;
    std::string bytes;
  };

  // Writes the files into `folder`, a verbatim folder that is there, until one cannot be written.
  explicit TrailingNames(std::filesystem::path folder) : m_folder(std::move(folder)) {
    for (const auto& file : m_files) {
      if (!cli::platform::write_new_file(m_folder / file.name, bytes_of(file.bytes))) {
        m_written = false;
        return;
      }
    }
  }
  // Removed by their verbatim names: a removal of the folder by its plain name would name "notes." as "notes".
  ~TrailingNames() {
    for (const auto& file : m_files) {
      (void)cli::platform::remove_file(m_folder / file.name);
    }
  }
  TrailingNames(const TrailingNames&) = delete;
  TrailingNames& operator=(const TrailingNames&) = delete;

  // False when the file system keeps no name that ends in a dot or a space.
  bool written() const { return m_written; }
  const std::vector<File>& files() const { return m_files; }

private:
  std::filesystem::path m_folder;
  const std::vector<File> m_files{{"notes", "plain"}, {"notes.", "dot"}, {"notes ", "space"}};
  bool m_written = true;
};

} // namespace velmorix::test
