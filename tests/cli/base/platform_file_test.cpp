/*
 * Runs the platform file calls against real files in a scratch folder: making, reading, flushing,
 * locking, moving and removing them. Standard streams and std::filesystem play the other program
 * that leaves files behind or looks at the outcome. The calls return either a value or an error,
 * so a test asserts success before it uses the value. A lock lives as long as its File handle,
 * which makes the lifetime of local variables part of several tests. Rows that Windows or Wine
 * answers differently are relaxed or left out where they occur.
 */
#include "cli/base/platform_file.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/test_system.hpp"
#include "tests/cli/whole_file.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

using test::bytes_of;
using test::read_whole;

class PlatformFile : public ::testing::Test {
protected:
  velmorix::test::ScratchFolder m_scratch{"file"};
  // Must stay below m_scratch: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  const fs::path m_root = m_scratch.path();
};

TEST_F(PlatformFile, WritesANewFileAndReadsItBackFrontToBack) {
  const fs::path path = m_root / "f";
  auto file = platform::create_new(path, platform::Access::usual);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write_all(bytes_of("hello, file")));
  // The flush needs the open handle, so it comes before close.
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(read_whole(path), "hello, file");

  // The name is taken now, so creating it anew has to fail instead of emptying the file.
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
  // A buffer smaller than the file forces several reads: 11 bytes need at least three of them.
  std::vector<std::uint8_t> piece(4);
  for (;;) {
    const auto n = reading->read_some(piece);
    ASSERT_TRUE(n);
    // A read of zero bytes is the end of the file, not an error.
    if (*n == 0) {
      break;
    }
    // Append only what was read: after a short last read the rest of the buffer still holds bytes
    // of the read before.
    got.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, "hello, file");
}

TEST_F(PlatformFile, FlushesFilesTogetherAndNamesTheFirstThatCannotBeFlushed) {
  // 'f' a written file, 'g' one in another folder, 'c' a handle already closed, 'n' the null device, whose
  // flush the system refuses while flushing its file system would succeed.
  fs::create_directory(m_root / "other");
  // `failing` is the position in the list, counted from 0. The bad handle stands first, in the
  // middle and last, with good files around it, so the index cannot be right by chance.
  const struct {
    const char* files;
    std::optional<std::size_t> failing;
    std::errc error;
  } cases[] = {{"f", std::nullopt, {}},
               {"ffgf", std::nullopt, {}},
               {"ffcf", 2, std::errc::bad_file_descriptor},
               {"cff", 0, std::errc::bad_file_descriptor},
               {"fnf", 1, std::errc::invalid_argument},
               {"ffn", 2, std::errc::invalid_argument}};
  // Counts on across the rows, because create_new refuses a name that an earlier row has used.
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    std::vector<platform::File> files;
    for (const char kind : std::string_view(c.files)) {
      if (kind == 'n') {
        auto null = platform::open_for_reading("/dev/null");
        ASSERT_TRUE(null) << null.error().message();
        files.push_back(std::move(*null));
        continue;
      }
      // Appending an empty path adds no folder, so files of the other kinds land directly in the
      // root.
      const fs::path path = m_root / (kind == 'g' ? "other" : "") / std::to_string(made++);
      auto file = platform::create_new(path, platform::Access::usual);
      ASSERT_TRUE(file) << file.error().message();
      ASSERT_TRUE(file->write_all(bytes_of(std::string(70000, kind))));
      if (kind == 'c') {
        // The closed File still goes into the list, so that the flush meets a handle that is no
        // longer open.
        ASSERT_TRUE(file->close());
      }
      files.push_back(std::move(*file));
    }
    // Pointers are taken only once the vector is complete; a later push_back could move the files
    // and leave the pointers dangling.
    std::vector<platform::File*> handles;
    for (auto& file : files) {
      handles.push_back(&file);
    }
    const auto synced = platform::sync_files(handles);
    if (!c.failing) {
      EXPECT_TRUE(synced) << synced.error().error.message();
      continue;
    }
    ASSERT_FALSE(synced);
    // The index is checked on each system, the error code only where the systems agree.
    EXPECT_EQ(synced.error().index, *c.failing);
    // Windows refuses to flush a device opened for reading with an error of its own (access denied).
    if (!velmorix::test::k_windows || c.error != std::errc::invalid_argument) {
      EXPECT_EQ(synced.error().error, c.error);
    }
  }
}

TEST_F(PlatformFile, ReadsNoLinkAndSeesALinkAsALink) {
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the next line runs.
  std::ofstream(m_root / "target") << "x";
  std::error_code linked;
  // The overload with an error code does not throw, so a system without links leads to a skip and
  // not to a failure.
  fs::create_symlink(m_root / "target", m_root / "link", linked);
  if (linked) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine makes none): " << linked.message();
  }
  fs::create_directory(m_root / "folder");

  const auto opened = platform::open_for_reading(m_root / "link");
  ASSERT_FALSE(opened);
  // Opening refuses the link itself, although its target is a readable file.
  EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);

  // The status describes what stands at the path: the link counts as `other`, not as the file it
  // points to.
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
  EXPECT_EQ(read_whole(m_root / "free"), "new");
  EXPECT_FALSE(fs::exists(m_root / "part"));

  // The second move aims at a name that is taken. Both files must come through unharmed, the
  // source included, so that the caller can try another name.
  std::ofstream(m_root / "part") << "newer";
  const auto moved = platform::move_no_replace(m_root / "part", m_root / "free");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::file_exists);
  EXPECT_EQ(read_whole(m_root / "free"), "new");
  EXPECT_EQ(read_whole(m_root / "part"), "newer");
}

TEST_F(PlatformFile, ALockFileIsMadeForItsOwnerAlone) {
  const fs::path path = m_root / "sent.lock";
  {
    // The lock is held until the end of this block. Without the block the second call below would
    // meet a lock still held by the same test.
    const auto lock = platform::lock_file(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->is_open());
  }
  // Released with its handle: the next holder gets it at once.
  const auto again = platform::lock_file(path);
  ASSERT_TRUE(again);
  if (velmorix::test::k_windows) {
    return; // an access list, not mode bits: its own test checks it
  }
  // Clears the two bits that the owner may have and expects nothing to be left: 0600 passes, while
  // 0644 would leave 0044.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all & ~(fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::none);
}

TEST_F(PlatformFile, OnlyWhatNoLiveHolderLocksIsClearedAway) {
  std::ofstream(m_root / "elsewhere") << "someone's";
  fs::create_directory(m_root / "folder");
  // Each row leaves something at the path, or nothing; `holder` keeps a lock while the path is cleared.
  const struct {
    const char* what;
    // Returns the handle that keeps the lock, or nothing when no one holds the file. The caller
    // must keep the result for as long as the lock is to last.
    std::function<std::optional<platform::File>(const fs::path&)> leave;
    platform::Cleared cleared;
    bool stays;
  } cases[] = {
      {"nothing", [](const fs::path&) { return std::nullopt; }, platform::Cleared::nothing_there, false},
      {"a file nobody holds",
       [](const fs::path& path) {
         std::ofstream(path) << "left by a run that was ended";
         return std::nullopt;
       },
       platform::Cleared::removed, false},
      {"a file made locked, closed again",
       [](const fs::path& path) {
         (void)platform::create_locked(path);
         // The handle made above was a temporary and is closed by now, so the file is left behind
         // unlocked.
         return std::nullopt;
       },
       platform::Cleared::removed, false},
      {"a file a live run made locked",
       [](const fs::path& path) {
         auto made = platform::create_locked(path);
         // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a lambda that
         // returns one does not allow.
         EXPECT_TRUE(made) << made.error().message();
         return made ? std::optional(std::move(*made)) : std::nullopt;
       },
       platform::Cleared::locked, true},
      {"a file another lock holds",
       [](const fs::path& path) {
         auto held = platform::lock_file(path);
         EXPECT_TRUE(held) << held.error().message();
         return held ? std::optional(std::move(*held)) : std::nullopt;
       },
       platform::Cleared::locked, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = m_root / std::to_string(++n);
    // A named variable, so that a lock lives through the checks below. It is released at the end
    // of the round.
    const auto holder = c.leave(path);
    const auto cleared = platform::remove_unlocked(path);
    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_EQ(*cleared, c.cleared);
    // Checked apart from the answer: a held file must still be there, and not merely be reported
    // as locked.
    EXPECT_EQ(fs::exists(path), c.stays);
    if (c.stays) {
      // Nor may a new file be made in its place while it is held.
      const auto made = platform::create_locked(path);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), std::errc::file_exists);
    }
  }
  // A folder is an error, not one of the Cleared answers, and it stays in place.
  EXPECT_FALSE(platform::remove_unlocked(m_root / "folder"));
  EXPECT_TRUE(fs::is_directory(m_root / "folder"));

  // One link leads to a real file and one to nothing. Both rounds use the name "link", so the
  // first must have removed it before the second can make its own.
  for (const char* link : {"elsewhere", "nowhere"}) {
    SCOPED_TRACE(link);
    std::error_code linked;
    fs::create_symlink(m_root / link, m_root / "link", linked);
    if (linked) {
      std::cout << "skipped the link rows: no symbolic link can be made here (Wine makes none)\n";
      // Leaves the loop instead of skipping the test, so the checks after it still run.
      break;
    }
    EXPECT_EQ(platform::remove_unlocked(m_root / "link"), platform::Cleared::removed);
    // symlink_status looks at the link itself. A plain exists() would follow it and report a
    // leftover dangling link as missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "link")));
  }
  // Only the link was to go: its target keeps its content, and the missing target was not created.
  EXPECT_EQ(read_whole(m_root / "elsewhere"), "someone's");
  EXPECT_FALSE(fs::exists(m_root / "nowhere"));
}

TEST_F(PlatformFile, AnOpenFileTellsWhetherAPathStillNamesIt) {
  const fs::path path = m_root / "part";
  auto file = platform::create_locked(path);
  ASSERT_TRUE(file) << file.error().message();
  std::ofstream(m_root / "other") << "x";
  // An error fails the test and also counts as false, so the checks below can use a plain bool.
  const auto is_at = [&](const char* name) {
    const auto here = file->is_at(m_root / name);
    EXPECT_TRUE(here) << here.error().message();
    return here && *here;
  };
  EXPECT_TRUE(is_at("part"));
  EXPECT_FALSE(is_at("other"));
  // A path with nothing at it is an ordinary "no", not an error.
  EXPECT_FALSE(is_at("missing"));
  fs::rename(path, m_root / "moved");
  // Under Wine the handle of a file renamed since it was opened tells volume serial 0: real Windows alone
  // shows this row.
  if (!velmorix::test::k_windows) {
    EXPECT_TRUE(is_at("moved"));
  }
  EXPECT_FALSE(is_at("part"));
  // A new file under the old name is a different file, so comparing names would not be enough to
  // give the right answer.
  std::ofstream(path) << "another program's";
  EXPECT_FALSE(is_at("part"));
  std::error_code linked;
  fs::create_symlink(m_root / "moved", m_root / "link", linked);
  if (!linked) {
    EXPECT_FALSE(is_at("link")); // looked at itself, not followed
  }
}

} // namespace
} // namespace velmorix::cli
