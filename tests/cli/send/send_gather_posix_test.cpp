/*
 * Runs gather_files over trees that hold links, pipes, closed folders, overlong paths and chosen
 * file times, and compares names, paths, sizes and error texts. Each test builds its tree with the
 * fixture's helpers, then turns a failed gathering into its message with error_text. Where a test
 * depends on permissions, where_permissions_hold runs the gathering in a child without root's
 * rights and brings the text back through a pipe.
 */
#include "cli/send/send_gather.hpp"
#include "cli/service/api_error.hpp"

#include "tests/cli/send/gather_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;

namespace {

using velmorix::test::GatherTree;

// Opening a pipe for reading normally blocks until a writer comes, so code that opened this one to
// look at it would hang the test.
fs::path fifo(const fs::path& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// What `run` gives, run where permissions stop it: permissions do not stop root, so as root `run` runs in a
// child that first becomes the unprivileged user 65534, to whom the folder `root` is given.
std::string where_permissions_hold(const fs::path& root, const std::function<std::string()>& run) {
  if (::geteuid() != 0) {
    return run();
  }
  constexpr uid_t nobody = 65534;
  // Done while still root, since the child can no longer change owners. The walk below uses lchown
  // so that a link itself changes hands, not its target.
  EXPECT_EQ(::chown(root.c_str(), nobody, nobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  }
  int ends[2];
  if (::pipe(ends) != 0) {
    return "(no pipe)";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The order matters: groups and group id need root's rights, which setuid gives up for good.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
    const std::string out = dropped ? run() : "(the child could not become user 65534)";
    // A write may take only part of the text, so it is repeated from where the last one stopped.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t wrote = ::write(ends[1], out.data() + done, out.size() - done);
      if (wrote <= 0) {
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string out;
  char buffer[512];
  // The read ends when no write end is left open, which is why the parent closes its own first.
  // Reading comes before waitpid: a child whose text overfills the pipe would otherwise wait for a
  // reader while the parent waits for it.
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

} // namespace

// Byte order puts "B.txt" (0x42) before "a" (0x61), and the folder "a" before "a.txt" because a
// prefix comes first, so a/z.txt precedes a.txt. The four sizes differ, so a size given to the
// wrong file shows.
TEST_F(GatherTree, WalksFoldersDepthFirstInByteOrderAndSkipsWhatIsNoFile) {
  folder("docs");
  file("docs/b.txt", "bb");
  file("docs/a.txt", "a");
  file("docs/B.txt", "BBB");
  file("docs/a/z.txt", "zzzz");
  folder("docs/empty");
  link("docs/link-to-file", at("docs/a.txt"));
  link("docs/link-to-folder", at("docs/a"));
  link("docs/dangling", at("nowhere"));
  fifo(at("docs/pipe"));

  const auto gathered = cli::gather_files({at("docs")});
  ASSERT_TRUE(gathered) << error_text(gathered);
  EXPECT_EQ(names(*gathered), (std::vector<std::string>{"docs/B.txt", "docs/a/z.txt", "docs/a.txt", "docs/b.txt"}));
  const std::vector<fs::path> paths = {at("docs") / "B.txt", at("docs") / "a" / "z.txt", at("docs") / "a.txt",
                                       at("docs") / "b.txt"};
  const std::vector<std::uint64_t> sizes = {3, 4, 1, 2};
  for (std::size_t i = 0; i < gathered->size(); ++i) {
    SCOPED_TRACE((*gathered)[i].name);
    EXPECT_EQ((*gathered)[i].path, paths[i]);
    EXPECT_EQ((*gathered)[i].size, sizes[i]);
    EXPECT_TRUE((*gathered)[i].modified.has_value());
  }
}

TEST_F(GatherTree, NamesNotUtf8AreShownWithReplacementButReadFromTheirBytes) {
  // The byte 0xFF never occurs in valid UTF-8. The shown name gets U+FFFD in its place, while the
  // path must keep the byte or the file could not be found again.
  const fs::path odd = file("dir/na\xFFme", "x");
  const auto gathered = cli::gather_files({at("dir")});
  ASSERT_TRUE(gathered) << error_text(gathered);
  ASSERT_EQ(gathered->size(), 1u);
  EXPECT_EQ((*gathered)[0].name, "dir/na\uFFFDme");
  EXPECT_EQ((*gathered)[0].path, odd);
  EXPECT_EQ(cli::argument_name(odd), "na\uFFFDme");
}

TEST_F(GatherTree, RefusesArgumentsThatAreNoFileOrFolder) {
  const fs::path real = file("real.txt", "r");
  folder("real-folder");
  const fs::path missing = at("missing");
  // A regular file used as a folder: the system answers "Not a directory" here, not "No such file
  // or directory".
  const fs::path through_file = real / "x";
  const fs::path to_file = link("to-file", real);
  const fs::path to_folder = link("to-folder", at("real-folder"));
  const fs::path pipe = fifo(at("pipe"));
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {missing, missing.native() + ": No such file or directory"},
      {through_file, through_file.native() + ": Not a directory"},
      {to_file, to_file.native() + " is not a file or a folder."},
      {to_folder, to_folder.native() + " is not a file or a folder."},
      {pipe, pipe.native() + " is not a file or a folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A good argument first: the failure ends the whole gathering.
    EXPECT_EQ(error_text(cli::gather_files({real, c.path})), c.message);
  }
}

TEST_F(GatherTree, AFolderThatCannotBeListedEndsTheWalk) {
  file("top/a.txt");
  const fs::path closed = folder("top/closed");
  // Mode 0 shuts out the owner too, so it still holds after the child's user is given the folder.
  // The mode is put back after the walk so that the scratch folder can be removed.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  const std::string gathered =
      where_permissions_hold(m_root, [&] { return error_text(cli::gather_files({at("top")})); });
  ::chmod(closed.c_str(), 0700);
  EXPECT_EQ(gathered, closed.native() + ": Permission denied");
}

TEST_F(GatherTree, AnEntryThatCannotBeReadEndsTheWalkAndTheLimitComesFirst) {
  // Folders nested past the longest path the system takes: some entry's attributes cannot be read.
  const std::string piece(200, 'd');
  // "zz" sorts after the names f0000 to f1000 added later, so the walk reaches those files before
  // this deep chain.
  const fs::path top = folder("many/zz");
  // Going down by descriptor passes the system one 200-byte name at a time, so the limit on whole
  // paths does not stop the chain from being built.
  int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
  fs::path failing;
  for (fs::path deep = top; deep.native().size() < 5000; deep /= piece) {
    // Keeps the first folder whose own path still fits while its child's does not; PATH_MAX counts
    // the closing null, so a path of exactly that length is already too long. The error is
    // expected to name this folder, not the entry in it.
    if (failing.empty() && (deep / piece).native().size() >= PATH_MAX) {
      failing = deep;
    }
    ASSERT_EQ(::mkdirat(fd, piece.c_str(), 0700), 0);
    const int next = ::openat(fd, piece.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  EXPECT_EQ(error_text(cli::gather_files({at("many")})), failing.native() + ": File name too long");

  // The 1001st file stops the walk before the folder after it is looked at.
  char name[16];
  for (int i = 0; i < 1001; ++i) {
    std::snprintf(name, sizeof name, "many/f%04d", i);
    file(name);
  }
  EXPECT_EQ(error_text(cli::gather_files({at("many")})), "A link holds at most 1000 files.");
}

TEST_F(GatherTree, ModifiedIsMillisecondsRoundedDownAndAbsentBefore1970OrAtZero) {
  const struct {
    std::int64_t seconds;
    long nanoseconds;
    std::optional<std::uint64_t> modified;
  } cases[] = {
      {1700000000, 123456789, 1700000000123},
      {1, 999999999, 1999},
      {0, 999999, std::nullopt}, // rounds down to 0
      {0, 1000000, 1},
      {0, 0, std::nullopt},
      {-100, 500000000, std::nullopt},
  };
  const fs::path path = file("t.txt", "t");
  std::string not_kept; // the rows whose time this file system cannot hold, which only they skip
  for (const auto& c : cases) {
    const std::string row = std::to_string(c.seconds) + "." + std::to_string(c.nanoseconds);
    SCOPED_TRACE(row);
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The time is read back because a file system may store it more coarsely or in a smaller
    // range, and the expected value holds only for the exact time.
    if (st.st_mtim.tv_sec != c.seconds || st.st_mtim.tv_nsec != c.nanoseconds) {
      not_kept += (not_kept.empty() ? "" : ", ") + row;
      continue;
    }
    const auto gathered = cli::gather_files({path});
    ASSERT_TRUE(gathered) << error_text(gathered);
    EXPECT_EQ(gathered->front().modified, c.modified);
  }
  // GTEST_SKIP leaves the test body, so it has to wait until the loop has checked the remaining
  // rows.
  if (!not_kept.empty()) {
    GTEST_SKIP() << "every other row was checked; this file system does not keep the times " << not_kept;
  }
}
