/*
 * Feeds read_secret and read_password_file exact bytes and checks the line they give back or the
 * text of the error. PipedStdin swaps descriptor 0 for a pipe, while the fixture writes numbered
 * files into a folder of its own. Two tests run the same bytes through both routes, so the two
 * must agree on where a line ends. They differ in reach: bad bytes after the first line fail on
 * standard input, which is taken to its end, but not in a password file.
 */
#include "cli/front/console_input.hpp"
#include "cli/service/api_error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

// The glibc text for EILSEQ. Other C libraries word that error differently, so the comparisons
// below hold for glibc only.
const std::string not_utf8 = "Invalid or incomplete multibyte or wide character";

// Standard input replaced by a pipe that carries `input` and then ends, for as long as this lives.
class PipedStdin {
public:
  explicit PipedStdin(std::string input) {
    std::signal(SIGPIPE, SIG_IGN); // a reader that stops early must fail the test, not end it
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // The copy must be taken before dup2 puts the pipe on descriptor 0, or the destructor would
    // have nothing to restore.
    m_saved = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    // A thread, so input longer than the pipe holds reaches the reader in pieces.
    m_writer = std::thread([fd = ends[1], input = std::move(input)] {
      // A write may take only part of the bytes, so each round goes on from `done`. Empty input
      // skips the loop and the reader meets the end at once.
      for (std::size_t done = 0; done < input.size();) {
        const ssize_t wrote = ::write(fd, input.data() + done, input.size() - done);
        if (wrote <= 0) {
          break;
        }
        done += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    });
  }
  ~PipedStdin() {
    ::dup2(m_saved, STDIN_FILENO);
    ::close(m_saved);
    // Joined only after descriptor 0 is restored. That closes the pipe's read end, so a writer
    // still blocked on a full pipe gets an error and ends; joining first could wait for ever.
    m_writer.join();
  }

private:
  int m_saved = -1;
  std::thread m_writer;
};

class ConsoleInput : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() / ("velmorix-console-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  fs::path file_with(const std::string& content) {
    // The counter gives each call a new name, so no case reads what an earlier one wrote.
    const fs::path path = m_folder / ("pw-" + std::to_string(m_files++) + ".txt");
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path m_folder;
  int m_files = 0;
};

TEST_F(ConsoleInput, GivesTheFirstLineOfPipedInputAndOfAPasswordFile) {
  // A line ends at the first LF, and one CR directly before it goes too: "\r\r\n" leaves one "\r",
  // while a CR without an LF after it is kept.
  const struct {
    std::string input;
    std::string line;
  } cases[] = {
      {"word\r\nmore\nlines\n", "word"},
      {"no line feed at all", "no line feed at all"},
      {"", ""},
      {"a lone CR at the end stays\r", "a lone CR at the end stays\r"},
      {"only the last CR goes\r\r\nnext", "only the last CR goes\r"},
      {"\nthe second line", ""},
      {"  spaces stay  \n", "  spaces stay  "},
      {"p\xC3\xA4sswort\tmit Tab\n", "p\xC3\xA4sswort\tmit Tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    {
      PipedStdin stdin_pipe(c.input);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      auto piped = read_secret(api_key_prompt);
      // Both captures end before the ASSERT below, which may leave the test early.
      const std::string out = ::testing::internal::GetCapturedStdout();
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(piped) << text(piped.error());
      EXPECT_EQ(piped->view(), c.line);
      EXPECT_EQ(out + err, ""); // no prompt without a terminal
    }
    auto from_file = read_password_file(file_with(c.input));
    ASSERT_TRUE(from_file) << text(from_file.error());
    EXPECT_EQ(from_file->view(), c.line);
  }
}

TEST_F(ConsoleInput, ReadsStandardInputToItsEnd) {
  // The input is 3000 + 1 + 20000 * 11 = 223001 bytes, more than a Linux pipe holds by default
  // (65536), so the writer can finish only if the reader goes on past the first line.
  const std::string first(3000, 'k');
  std::string rest;
  for (int i = 0; i < 20000; ++i) {
    rest += "more input\n";
  }
  PipedStdin stdin_pipe(first + "\n" + rest);
  auto secret = read_secret(link_password_prompt);
  ASSERT_TRUE(secret) << text(secret.error());
  EXPECT_EQ(secret->view(), first);
  char after = 0;
  // A read gives 0 only at the end of the pipe; any byte of `rest` left over would give 1.
  EXPECT_EQ(::read(STDIN_FILENO, &after, 1), 0);
}

TEST_F(ConsoleInput, AClosedStandardInputGivesTheEmptyText) {
  const int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  // A read from the closed descriptor would fail with EBADF, yet the result must be an empty
  // success. Descriptor 0 is put back before the assertions, which may return early.
  auto secret = read_secret(api_key_prompt);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(secret) << text(secret.error());
  EXPECT_EQ(secret->view(), "");
}

TEST_F(ConsoleInput, InputThatIsNotUtf8Fails) {
  const struct {
    std::string input;
    bool file_line_fine; // a password file is read no further than its first line
  } cases[] = {
      {"\xFF\n", false},
      {"first line fine\n\xC3", true}, // a cut character after the first line
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xC0\xAF", false},             // an overlong '/'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    {
      PipedStdin stdin_pipe(c.input);
      auto piped = read_secret(link_has_password_prompt);
      ASSERT_FALSE(piped);
      EXPECT_EQ(text(piped.error()), "Could not read standard input: " + not_utf8);
    }
    const fs::path path = file_with(c.input);
    auto from_file = read_password_file(path);
    if (c.file_line_fine) {
      ASSERT_TRUE(from_file) << text(from_file.error());
      EXPECT_EQ(from_file->view(), "first line fine");
    } else {
      ASSERT_FALSE(from_file);
      EXPECT_EQ(text(from_file.error()), path.string() + ": " + not_utf8);
    }
  }
}

TEST_F(ConsoleInput, APasswordFileThatCannotBeReadFailsWithItsPathAsWritten) {
  // 64 KiB is 65536 bytes, so this line is one byte too long.
  const fs::path long_line = file_with(std::string(65537, 'p') + "\n");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {"no-such-folder/pw.txt", "no-such-folder/pw.txt: No such file or directory"},
      {m_folder, m_folder.string() + ": Is a directory"},
      // Only the first line is wanted, so no more than a line is read, however long the file.
      {"/dev/zero", "/dev/zero: the first line is longer than 64 KiB."},
      {long_line, long_line.string() + ": the first line is longer than 64 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_password_file(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(text(read.error()), c.message);
  }
}

} // namespace
} // namespace velmorix::cli
