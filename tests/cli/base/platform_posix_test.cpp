/*
 * Checks the platform calls on a POSIX system with raw system calls as the witness: folder and
 * file modes, links, pipes, devices, terminals and the page cache. Most suites are aliases of one
 * fixture, TempFolder, so each test gets a scratch folder of its own while the report names the
 * call under test. Expected errors are compared by code or by the system's message text. Cases
 * that could block for ever are arranged so that a wrong call fails visibly where possible. Tests
 * that change the process's umask or its standard streams put them back before they end.
 */
#include "cli/base/platform.hpp"

#include "tests/cli/test_environment.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/whole_file.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::read_whole;

// Gives each test an empty folder, with helpers that go round the platform layer: one leaves a
// file as another program might, the other reads the mode bits that the system really stored.
class TempFolder : public ::testing::Test {
protected:
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type,
    // so the result compares directly with a value such as 0700.
    return info.st_mode & 07777;
  }
  velmorix::test::ScratchFolder m_scratch{"platform"};
  const fs::path m_root = m_scratch.path();
};

// Restores the umask, so a test can show that modes do not rest on it.
struct Umask {
  // umask() sets the new mask and returns the one before it, which the destructor puts back. The
  // mask belongs to the whole process, so the object has to go out of scope before other code
  // relies on the usual one.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(ConfigFolder, FallsBackFromAppDataToXdgToHome) {
  // A null pointer stands for a variable that is not set. The first absolute path wins, in the
  // order of the columns, and only HOME gets "/.config" added: a relative "config" in the second
  // column falls through to "/h/.config". When HOME is not absolute either, there is no folder at
  // all.
  const struct {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> folder;
  } cases[] = {
      {"/a/roaming", "/x", "/h", "/a/roaming"},
      {"", "/x", "/h", "/x"},        // empty counts as not set
      {"roaming", "/x", "/h", "/x"}, // relative counts as not set
      {nullptr, "/x", "/h", "/x"},
      {nullptr, "config", "/h", "/h/.config"},
      {nullptr, "", "/h", "/h/.config"},
      {nullptr, nullptr, "/h", "/h/.config"},
      {nullptr, nullptr, "home", std::nullopt},
      {nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each null pointer is replaced by a text, because a string cannot be made from one.
    SCOPED_TRACE(std::string(c.appdata ? c.appdata : "(unset)") + " " + (c.xdg ? c.xdg : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    test::Environment environment;
    environment.set("APPDATA", c.appdata);
    environment.set("XDG_CONFIG_HOME", c.xdg);
    environment.set("HOME", c.home);
    const auto folder = platform::config_folder();
    // An ASSERT, since the comparison below reads the expected value and needs both sides to be
    // present.
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

TEST(PathText, ShowsEachIllFormedPartAsOneReplacementCharacter) {
  // One mark stands for the longest beginning of a valid character, otherwise for a single byte.
  // E2 82 could have gone on to a third byte, so the two share one mark. C0 can start no
  // character, nor can A0 follow ED or 90 follow F4, so in those rows each byte gets its own.
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"/home/ä/\xF0\x9F\x98\x80", "/home/ä/\xF0\x9F\x98\x80"},
      {"a\xFF!", "a\xEF\xBF\xBD!"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                                           // cut short at the end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                                           // cut short before ASCII
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(platform::path_text(fs::path(c.raw)), c.shown);
  }
}

using MakePrivateFolder = TempFolder;

TEST_F(MakePrivateFolder, MakesMissingParentsForTheOwnerAloneWhateverTheUmask) {
  // The second mask takes the write bit from the owner too: a folder asked for with 0700 would
  // come out as 0500. Its mode must then be set explicitly, and before the next level is made,
  // since an ordinary user cannot create anything in a folder without write permission.
  for (const mode_t mask : {0000, 0277}) {
    SCOPED_TRACE(mask);
    // Needs a name: a temporary would restore the old mask at the end of this statement.
    Umask umask(mask);
    const fs::path top = m_root / std::to_string(mask);
    const fs::path folder = top / "b" / "Velmorix";
    ASSERT_TRUE(platform::make_private_folder(folder));
    EXPECT_EQ(mode_of(top), 0700u);
    EXPECT_EQ(mode_of(top / "b"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
  }
}

TEST_F(MakePrivateFolder, ClosesAFolderThatOthersMayEnter) {
  const fs::path folder = m_root / "Velmorix";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir's mode is filtered by the umask and chmod's is not, so this line makes sure that the
  // folder really starts open to others.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // The folder exists already, which counts as success, but its mode is tightened all the same.
  ASSERT_TRUE(platform::make_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(MakePrivateFolder, FailsWhenAFileStandsInTheWay) {
  write(m_root / "file", "x");
  const auto made = platform::make_private_folder(m_root / "file" / "Velmorix");
  ASSERT_FALSE(made);
  // The parent exists but is a file, so the failure has to be told as such and not taken for a
  // folder already made.
  EXPECT_EQ(made.error().value(), ENOTDIR);
  EXPECT_EQ(made.error().message(), "Not a directory");
}

using WriteNewFile = TempFolder;

TEST_F(WriteNewFile, WritesAFileForTheOwnerAloneWhateverTheUmask) {
  // Under the mask 0277 a file asked for with 0600 would come out as 0400, so the expected mode
  // shows that it does not rest on the mask.
  for (const mode_t mask : {0000, 0277}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    const fs::path path = m_root / ("key." + std::to_string(mask) + ".new");
    ASSERT_TRUE(platform::write_new_file(path, bytes_of("vlk_x\n")));
    EXPECT_EQ(read_whole(path), "vlk_x\n");
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST_F(WriteNewFile, NeverWritesThroughWhatIsAlreadyThere) {
  const fs::path existing = m_root / "existing";
  write(existing, "old");
  const fs::path link = m_root / "link";
  ASSERT_EQ(::symlink((m_root / "target").c_str(), link.c_str()), 0); // dangling: would create the target

  // A link counts as something already there even when it points at nothing, so both paths give
  // the same error.
  for (const fs::path& path : {existing, link}) {
    SCOPED_TRACE(path.string());
    const auto written = platform::write_new_file(path, bytes_of("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::file_exists);
  }
  EXPECT_EQ(read_whole(existing), "old");
  // Shows that the dangling link was not followed: writing through it would have created this
  // file.
  EXPECT_FALSE(fs::exists(m_root / "target"));
}

using RemoveFile = TempFolder;

TEST_F(RemoveFile, TellsRemovedFromMissingAndNeverRemovesAFolder) {
  write(m_root / "file", "x");
  ASSERT_EQ(::mkdir((m_root / "folder").c_str(), 0700), 0);

  // The result has two layers: whether the call worked, and whether there was a file to remove.
  // The same call repeated gives success with false, so a missing file is no error.
  const auto removed = platform::remove_file(m_root / "file");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  const auto missing = platform::remove_file(m_root / "file");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  const auto folder = platform::remove_file(m_root / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(m_root / "folder"));
}

TEST_F(RemoveFile, APipeIsClearedAwayWithoutBeingOpened) {
  // Opening a pipe that no one writes to would wait for a writer.
  const fs::path pipe = m_root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Runs in a thread of its own so that the wait can be given up. The future's destructor waits
  // for that thread, so leaving the test early is possible only once the thread can finish.
  auto cleared = std::async(std::launch::async, [&] { return platform::remove_unlocked(pipe); });
  if (cleared.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A writer lets the waiting open go, so the test fails instead of hanging.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ADD_FAILURE() << "the pipe was opened and waited for";
    // The writer stays open until the thread is through, so that the waiting open has its other
    // end.
    cleared.wait();
    if (writer >= 0) {
      ::close(writer);
    }
    return;
  }
  EXPECT_EQ(cleared.get(), platform::Cleared::removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
}

using SyncFiles = TempFolder;

// The pages of a file that are changed and not yet written back, through cachestat (Linux 6.5); none where
// the system has no such call.
std::optional<std::uint64_t> dirty_pages(int fd) {
  struct {
    std::uint64_t offset = 0, length = 0; // to the end
  } range;
  // The kernel fills this struct by position, so the order and the width of the fields matter, not
  // their names.
  struct {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } state{};
  constexpr long k_cachestat = 451;
  // Any failure gives an empty optional, which the caller takes as a system that cannot tell.
  if (::syscall(k_cachestat, fd, &range, &state, 0) != 0) {
    return std::nullopt;
  }
  return state.dirty;
}

TEST_F(SyncFiles, FlushesTheFilesGivenAndNoOtherFileOfTheFileSystem) {
  // Another program's file, written and not flushed: flushing the download's files must leave it to the
  // system's own write-back. The system may start that at any moment, so a clean result counts only once
  // it is seen before and after the flush.
  const int other = ::open((m_root / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  const std::string page(4096, 'o');
  bool other_left_dirty = false;
  // Tries up to three times, because the system's own write-back may clean the file during a
  // round. One round that finds it dirty both before and after is proof enough.
  for (int attempt = 0; attempt < 3 && !other_left_dirty; ++attempt) {
    // Writes 64 pages, or 256 KiB, at the end of the file in each round, so a file cleaned in the
    // round before has changed pages again.
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(::write(other, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    }
    const auto before = dirty_pages(other);
    // The descriptor is closed first, because the skip returns from the test.
    if (!before) {
      ::close(other);
      GTEST_SKIP() << "this system has no cachestat to see a file's changed pages";
    }
    std::vector<platform::File> files;
    std::vector<platform::File*> handles;
    for (int i = 0; i < 3; ++i) {
      auto file =
          platform::create_new(m_root / ("own" + std::to_string(attempt) + std::to_string(i)), platform::Access::usual);
      ASSERT_TRUE(file) << file.error().message();
      ASSERT_TRUE(file->write_all(bytes_of(std::string(70000, 'x'))));
      files.push_back(std::move(*file));
    }
    for (auto& file : files) {
      handles.push_back(&file);
    }
    ASSERT_TRUE(platform::sync_files(handles));
    // Zero before the flush proves nothing about the flush, so such a round does not count. A
    // flush of the whole file system would leave zero after it.
    other_left_dirty = *before > 0 && dirty_pages(other).value_or(0) > 0;
  }
  ::close(other);
  EXPECT_TRUE(other_left_dirty);
}

using RenameReplacing = TempFolder;

TEST_F(RenameReplacing, PutsTheNewFileInPlaceOfTheOld) {
  write(m_root / "new", "new");
  write(m_root / "key", "old");
  // Unlike move_no_replace, this call is meant to overwrite: the old content is gone, and the
  // source name with it.
  ASSERT_TRUE(platform::rename_replacing(m_root / "new", m_root / "key"));
  EXPECT_EQ(read_whole(m_root / "key"), "new");
  EXPECT_FALSE(fs::exists(m_root / "new"));
}

using ReadFile = TempFolder;

TEST_F(ReadFile, ReadsTheWholeFileOrTheSystemsError) {
  // Long enough that a single small read would not bring the whole file.
  const std::string long_text(100000, 'k');
  write(m_root / "long", long_text);
  ASSERT_EQ(::mkdir((m_root / "folder").c_str(), 0700), 0);

  // On a regular file both ways of opening give the same content; they part only over links and
  // special files.
  for (const auto opening : {platform::Opening::as_named, platform::Opening::own_file}) {
    const auto whole = platform::read_file(m_root / "long", opening);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), long_text);
  }

  const struct {
    const char* name;
    const char* error;
  } failures[] = {
      {"folder", "Is a directory"},
      {"missing", "No such file or directory"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const auto read = platform::read_file(m_root / c.name, platform::Opening::as_named);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

TEST_F(ReadFile, ReadsAStreamOfNoKnownSizeToItsEnd) {
  int ends[2];
  // The pipe reports no useful size, so the reader has to go on until the end of the stream. That
  // end comes only because the writing side is closed before the read.
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text(5000, 'p'); // fits in the pipe, longer than the first buffer
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  // The path names the open descriptor, so the reading end has to stay open until the call
  // returns.
  const auto read = platform::read_file("/proc/self/fd/" + std::to_string(ends[0]), platform::Opening::as_named);
  ::close(ends[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), text);
}

TEST_F(ReadFile, OwnFilesAreOnlyRegularFilesAndNeverFollowedOrWaitedFor) {
  write(m_root / "real", "[]");
  fs::create_symlink(m_root / "real", m_root / "link");
  fs::create_symlink("/dev/zero", m_root / "zeros");
  ASSERT_EQ(::mkfifo((m_root / "fifo").c_str(), 0600), 0); // no writer: an open that waits would wait for ever
  ASSERT_EQ(::mkdir((m_root / "folder").c_str(), 0700), 0);
  // A link is refused whatever it leads to, so the link to the device gives the link's error, not
  // the device's. The device itself and the pipe are refused for not being regular files.
  const struct {
    fs::path path;
    const char* error;
  } cases[] = {
      {m_root / "link", "Too many levels of symbolic links"},
      {m_root / "zeros", "Too many levels of symbolic links"},
      {m_root / "fifo", "Invalid argument"},
      {"/dev/zero", "Invalid argument"},
      {m_root / "folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto whole = platform::read_file(c.path, platform::Opening::own_file);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), c.error);
    // The same paths go through read_line, which must refuse them with the same errors.
    const auto line = platform::read_line(c.path, platform::Line::first_not_blank, platform::Opening::own_file);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), c.error);
  }
  // As the user names it, a link is followed.
  const auto named = platform::read_line(m_root / "link", platform::Line::first, platform::Opening::as_named);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->view(), "[]");
}

// The table of lines is the portable tests'; a device and a pipe are Linux's.
TEST(ReadLineOfAStream, StopsAtTheLineOfAnEndlessFileOrStream) {
  // The device yields zero bytes without end and no line break, so only a bound on the length of a
  // line lets this call return.
  const auto zeros = platform::read_line("/dev/zero", platform::Line::first, platform::Opening::as_named);
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().message(), "Message too long");

  // The writing end stays open: reading to the end would wait for ever.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The empty line and the line of blanks are passed over, and the text after the wanted line must
  // not end up in the answer.
  const std::string text = "\n  \npassword\nmore to come";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const auto read = platform::read_line("/proc/self/fd/" + std::to_string(ends[0]), platform::Line::first_not_blank,
                                        platform::Opening::as_named);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->view(), "password");
}

// Points standard input and standard error in turn at a terminal, at a pipe and at nothing, and
// asks the platform call each time. The terminal is a pseudo-terminal made for the test, so the
// result does not depend on how the tests are started.
TEST(Terminal, TellsATerminalFromAPipe) {
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  // The other side of the pair can be opened only after it has been granted and unlocked.
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int terminal = ::open(::ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);

  const struct {
    int stream;
    bool (*is_terminal)();
  } streams[] = {{STDIN_FILENO, platform::stdin_is_terminal}, {STDERR_FILENO, platform::stderr_is_terminal}};
  for (const auto& s : streams) {
    SCOPED_TRACE(s.stream);
    // Keeps a second descriptor for the original stream, from which it is restored once the three
    // answers are in.
    const int saved = ::dup(s.stream);
    ::dup2(terminal, s.stream);
    // The answers are stored and checked after the stream is back, so no check runs while it is
    // redirected or closed.
    const bool at_terminal = s.is_terminal();
    ::dup2(s.stream == STDIN_FILENO ? ends[0] : ends[1], s.stream);
    // Standard input has been given the reading end and standard error the writing end, as each
    // would have in a real pipeline.
    const bool at_pipe = s.is_terminal();
    ::close(s.stream);
    // A closed stream has to count as no terminal, without an error.
    const bool when_closed = s.is_terminal();
    ::dup2(saved, s.stream);
    ::close(saved);
    EXPECT_TRUE(at_terminal);
    EXPECT_FALSE(at_pipe);
    EXPECT_FALSE(when_closed);
  }
  for (int fd : {pty, terminal, ends[0], ends[1]}) {
    ::close(fd);
  }
}

} // namespace
} // namespace velmorix::cli
