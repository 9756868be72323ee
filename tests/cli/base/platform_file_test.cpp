#include "cli/base/platform_file.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PlatformFile : public ::testing::Test {
protected:
  velmorix::test::ScratchFolder m_scratch{"file"};
  const fs::path m_root = m_scratch.path();
};

TEST_F(PlatformFile, WritesANewFileAndReadsItBackFrontToBack) {
  const fs::path path = m_root / "f";
  auto file = platform::create_new(path, platform::Access::usual);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write_all(bytes_of("hello, file")));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(read(path), "hello, file");

  auto again = platform::create_new(path, platform::Access::usual);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);

  auto reading = platform::open_for_reading(path);
  ASSERT_TRUE(reading) << reading.error().message();
  const auto status = reading->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, platform::FileStatus::Kind::file);
  EXPECT_EQ(status->size, 11u);
  std::string got;
  std::vector<std::uint8_t> piece(4);
  for (;;) {
    const auto n = reading->read_some(piece);
    ASSERT_TRUE(n);
    if (*n == 0) {
      break;
    }
    got.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, "hello, file");
}

TEST_F(PlatformFile, ReadsNoLinkAndSeesALinkAsALink) {
  std::ofstream(m_root / "target") << "x";
  fs::create_symlink(m_root / "target", m_root / "link");
  fs::create_directory(m_root / "folder");

  const auto opened = platform::open_for_reading(m_root / "link");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);

  const struct {
    const char* name;
    platform::FileStatus::Kind kind;
  } cases[] = {{"target", platform::FileStatus::Kind::file},
               {"link", platform::FileStatus::Kind::other},
               {"folder", platform::FileStatus::Kind::folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = platform::path_status(m_root / c.name);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, c.kind);
  }
  EXPECT_EQ(platform::path_status(m_root / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST_F(PlatformFile, MovesWithoutEverReplacingAFile) {
  std::ofstream(m_root / "part") << "new";
  ASSERT_TRUE(platform::move_no_replace(m_root / "part", m_root / "free"));
  EXPECT_EQ(read(m_root / "free"), "new");
  EXPECT_FALSE(fs::exists(m_root / "part"));

  std::ofstream(m_root / "part") << "newer";
  const auto moved = platform::move_no_replace(m_root / "part", m_root / "free");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::file_exists);
  EXPECT_EQ(read(m_root / "free"), "new");
  EXPECT_EQ(read(m_root / "part"), "newer");
}

TEST_F(PlatformFile, ALockFileIsMadeForItsOwnerAlone) {
  const fs::path path = m_root / "sent.lock";
  {
    const auto lock = platform::lock_file(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->is_open());
  }
  // Released with its handle: the next holder gets it at once.
  const auto again = platform::lock_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all & ~(fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::none);
}

} // namespace
} // namespace velmorix::cli
