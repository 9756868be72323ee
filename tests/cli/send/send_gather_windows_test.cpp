// Gathering on Windows: the names a folder's listing gives are the names its files are read by.
#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/send/send_gather.hpp"

#include "tests/cli/base/trailing_names.hpp"
#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;

namespace {

std::string read_through(const fs::path& path) {
  auto file = cli::platform::open_for_reading(path);
  if (!file) {
    return "(not opened: " + file.error().message() + ")";
  }
  std::string out(64, '\0');
  const auto got = file->read_some(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  out.resize(got ? *got : 0);
  return out;
}

// Windows drops a name's trailing dots and spaces and opens "CON" as the console, unless the name is given in
// the verbatim form: each file of the listing must be read as itself, never as its sibling.
TEST(GatherOnWindows, EachFileIsReadByTheNameItsFolderListsIt) {
  const velmorix::test::ScratchFolder scratch("gather");
  const fs::path folder = cli::platform::verbatim_folder(scratch.path() / "docs");
  ASSERT_TRUE(cli::platform::make_folders(folder));
  const velmorix::test::TrailingNames trailing(folder);
  if (!trailing.written()) {
    GTEST_SKIP() << "this file system keeps no name that ends in a dot or a space";
  }
  const auto& cases = trailing.files();
  const auto files = cli::gather_files({scratch.path() / "docs"});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), std::size(cases));
  for (const auto& file : *files) {
    SCOPED_TRACE("\"" + file.name + "\"");
    const auto named =
        std::find_if(std::begin(cases), std::end(cases), [&](const auto& c) { return "docs/" + c.name == file.name; });
    ASSERT_NE(named, std::end(cases));
    EXPECT_EQ(read_through(file.path), named->bytes);
    EXPECT_EQ(file.size, named->bytes.size());
  }
}

} // namespace
