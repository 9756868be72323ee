// Gathering on Windows: the names a folder's listing gives are the names its files are read by.
#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/send/send_gather.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;
using velmorix::test::bytes_of;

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
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {{"notes", "plain"}, {"notes.", "dot"}, {"notes ", "space"}};
  // Removed by their verbatim names: the scratch folder's own removal would name "notes." as "notes".
  const std::unique_ptr<const void, std::function<void(const void*)>> remove_them(&cases, [&](const void*) {
    for (const auto& c : cases) {
      (void)cli::platform::remove_file(folder / c.name);
    }
  });
  for (const auto& c : cases) {
    if (!cli::platform::write_new_file(folder / c.name, bytes_of(c.bytes))) {
      GTEST_SKIP() << "this file system keeps no name that ends in a dot or a space";
    }
  }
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
