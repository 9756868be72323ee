// The hidden prompt at a real terminal: tmux runs a shell in a pane, types into it and shows the screen.
// The shell is dash, which has no line editor of its own: what the pane shows is what the terminal echoes.
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The standard output of a program that ran to success; nothing when it could not start or failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char chunk[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

// What the hidden-input tests type to see the terminal's modes: each is shown as itself or with a '-' when off.
const std::string show_modes = "stty -a | tr ' ' '\\n' | grep -x -E -e '-?(isig|icanon|iexten|echo)'";
const std::string modes_on = "isig\nicanon\niexten\necho";

class HiddenPrompt : public ::testing::Test {
protected:
  void SetUp() override {
    if (!run({"tmux", "-V"})) {
      GTEST_SKIP() << "tmux is not installed";
    }
    static int sessions = 0;
    m_socket = "velmorix-tty-" + std::to_string(::getpid()) + "-" + std::to_string(sessions++);
    m_folder = fs::temp_directory_path() / m_socket;
    fs::create_directories(m_folder);
    // A bare environment: the probe as $P, and a prompt that is only "$ ".
    const std::string shell = "env -i PATH=/usr/bin:/bin HOME='" + m_folder.string() +
                              "' LC_ALL=C.UTF-8 TERM=screen PS1='$ ' P='" VELMORIX_PROMPT_PROBE "' /bin/sh";
    m_started = tmux({"-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "40", "-s", "t", "-c",
                      m_folder.string(), shell})
                    .has_value();
    ASSERT_TRUE(m_started) << "tmux could not start a session";
    wait_for("$");
  }

  void TearDown() override {
    if (m_started) {
      tmux({"kill-server"});
    }
    if (!m_folder.empty()) {
      fs::remove_all(m_folder);
    }
  }

  std::optional<std::string> tmux(std::vector<std::string> args) {
    // A server of its own (-L), whatever tmux the tests themselves may run in.
    std::vector<std::string> all{"env", "-u", "TMUX", "LC_ALL=C.UTF-8", "tmux", "-L", m_socket};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }
  void type(const std::string& text) { ASSERT_TRUE(tmux({"send-keys", "-t", "t", "-l", text})); }
  void press(const std::string& key) { ASSERT_TRUE(tmux({"send-keys", "-t", "t", key})); }

  // The pane's lines as shown, without the empty lines below them.
  std::string pane() {
    std::string shown = tmux({"capture-pane", "-p", "-t", "t"}).value_or("");
    while (!shown.empty() && shown.back() == '\n') {
      shown.pop_back();
    }
    return shown;
  }

  // Waits, for a bounded time, until the pane shows exactly `expected`.
  void wait_for(const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string shown = pane();
    while (shown != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      shown = pane();
    }
    ASSERT_EQ(shown, expected);
  }

  // Waits, for a bounded time, until the pane shows `part` somewhere.
  void wait_for_part(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string shown = pane();
    while (shown.find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      shown = pane();
    }
    ASSERT_NE(shown.find(part), std::string::npos) << shown;
  }

  std::string m_socket;
  fs::path m_folder;
  bool m_started = false;
};

TEST_F(HiddenPrompt, ShowsNothingTypedAndReadsTheEditedLine) {
  type("$P");
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for("$ $P\nSecret please:"));
  type("wrong");
  press("C-u");
  type("pass word");
  press("C-w");
  type("phras\xC3\xA9");
  press("BSpace");
  type("e");
  press("Left");
  press("Enter");
  const std::string read = "$ $P\nSecret please:\ngot [pass phrase]\n$";
  ASSERT_NO_FATAL_FAILURE(wait_for(read));
  type(show_modes);
  press("Enter");
  wait_for(read + " " + show_modes + "\n" + modes_on + "\n$");
}

TEST_F(HiddenPrompt, CtrlCEndsTheProgramByTheInterruptAndTheTerminalEchoesAgain) {
  type("$P");
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for("$ $P\nSecret please:"));
  type("half typed");
  press("C-c");
  ASSERT_NO_FATAL_FAILURE(wait_for("$ $P\nSecret please:\n$"));
  // 130: the shell saw the program end by SIGINT; the command line shows because echo is back.
  const std::string check = "echo \"status $?\"; " + show_modes;
  type(check);
  press("Enter");
  wait_for("$ $P\nSecret please:\n$ " + check + "\nstatus 130\n" + modes_on + "\n$");
}

TEST_F(HiddenPrompt, WhereInterruptsAreIgnoredCtrlCEndsTheReadOnly) {
  const std::string command = "(trap '' INT; $P; echo \"status $?\")";
  type(command);
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for("$ " + command + "\nSecret please:"));
  type("half typed");
  press("C-c");
  const std::string ended =
      "$ " + command + "\nSecret please:\nerror: Could not read from the terminal: interrupted\nstatus 1\n$";
  ASSERT_NO_FATAL_FAILURE(wait_for(ended));
  type(show_modes);
  press("Enter");
  wait_for(ended + " " + show_modes + "\n" + modes_on + "\n$");
}

TEST_F(HiddenPrompt, ThePromptGoesToTheTerminalWhenOutputIsRedirected) {
  type("$P >out.txt 2>&1");
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for("$ $P >out.txt 2>&1\nSecret please:"));
  press("C-d");
  ASSERT_NO_FATAL_FAILURE(wait_for("$ $P >out.txt 2>&1\nSecret please:\n$"));
  type("echo \"status $?\"; cat out.txt");
  press("Enter");
  wait_for("$ $P >out.txt 2>&1\nSecret please:\n$ echo \"status $?\"; cat out.txt\nstatus 1\n"
           "error: Could not read from the terminal: unexpected end of file\n$");
}

TEST_F(HiddenPrompt, PipedInputShowsNoPrompt) {
  type("printf 'piped\\r\\nsecond' | $P");
  press("Enter");
  wait_for("$ printf 'piped\\r\\nsecond' | $P\ngot [piped]\n$");
}

TEST_F(HiddenPrompt, LoginTakesTheKeyFromTheHiddenPrompt) {
  const auto p = velmorix::test::provision();
  velmorix::test::TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());
  const std::string command = "APPDATA=" + m_folder.string() + " " VELMORIX_BINARY " login --server " + service.base();
  type(command);
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for_part("API key (it is not shown):"));
  type(p.api_key);
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for_part("Signed in with the key \"test key 1\""));
  EXPECT_EQ(pane().find(p.api_key.substr(4, 20)), std::string::npos); // never echoed
  std::ifstream kept(m_folder / "Velmorix" / "key");
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, p.api_key);
}

TEST_F(HiddenPrompt, TheSendProgressLineEndsAtOneHundredPercent) {
  const auto p = velmorix::test::provision();
  velmorix::test::TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());
  {
    std::ofstream big(m_folder / "big.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'v');
    for (int i = 0; i < 24; ++i) {
      big << chunk;
    }
  }
  const std::string command = "APPDATA=" + m_folder.string() + " VELMORIX_KEY=" + p.api_key +
                              " " VELMORIX_BINARY " send --no-note --server " + service.base() + " big.bin >link.txt";
  type(command);
  press("Enter");
  ASSERT_NO_FATAL_FAILURE(wait_for_part("Sending 100%  25.2 MB of 25.2 MB"));
  ASSERT_NO_FATAL_FAILURE(wait_for_part("\n$"));
  EXPECT_EQ(pane().find("Sending   0%"), std::string::npos) << "the final line is drawn over the first ones";
}

} // namespace
