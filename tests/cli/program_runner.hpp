// program_runner: runs the real velmorix binary as a child process, as a user or a script would: this build's
// own, or the program VELMORIX_TEST_PROGRAM names (scripts/test-windows names velmorix.exe under Wine).
#pragma once

#include "tests/cli/whole_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmorix::test {

struct Ran {
  int status = -1; // the exit status; -1 when a signal ended the program
  std::string out;
  std::string err;
};

// Where standard output goes: to a file the test reads, to a device that is always full, or nowhere (closed).
enum class Output { captured, full, closed };

struct RunOptions {
  // Environment changes: a value sets the variable, none removes it. The rest is inherited.
  std::map<std::string, std::optional<std::string>> env{};
  std::optional<std::string> input{}; // standard input; none: /dev/null
  std::filesystem::path cwd{};
  Output output = Output::captured;
  // A limit on the files the program may hold open (soft and hard, as `ulimit -n` sets them); it then
  // inherits no descriptor but the standard streams.
  std::optional<unsigned> open_files{};
  // The system's answer to every flock of the program: this error, as on a file system that keeps no locks
  // (an NFS mount whose lock service is away gives ENOLCK). Linux programs only.
  std::optional<int> refused_locks{};
};

// Makes every later flock of this process, and of the programs it runs, fail with `error`.
inline bool refuse_locks(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The program the tests run.
inline std::string program_under_test() {
  const char* named = std::getenv("VELMORIX_TEST_PROGRAM");
  return named != nullptr && *named != '\0' ? named : VELMORIX_BINARY;
}

// Whether that is the Windows program under Wine, for the few tests of what only Linux does or what Wine
// cannot do; each skips with its reason.
inline bool testing_windows_program() { return program_under_test() != VELMORIX_BINARY; }

// The status of the launcher's own when Wine did not start the Windows program at all
// (tests/windows/wine_launcher.cpp); the Linux program never ends with it.
inline constexpr int k_not_started = 125;

// Whether some run of this test program ended so, or left empty the file that the launcher writes first
// (Wine then did not start the launcher at all, and ended with 1). The test program then ends with that
// status too (program_main.cpp), and scripts/test-windows runs the test once more instead of counting it failed.
inline std::atomic<bool>& program_not_started() {
  static std::atomic<bool> seen{false};
  return seen;
}

// The Windows program's output in the words the tests expect of the Linux one. It shows paths with "\" between
// their parts, and Linux paths on Wine's drive Z: ("Z:\tmp\x" is "/tmp/x"): each "\" becomes "/" and the
// drive goes, so a test that expects a "\" in the output puts its expectation through this too. The system's
// own words for an error are Wine's there; the few the tests meet become the Linux ones.
inline std::string as_linux_output(std::string text) {
  for (std::size_t at = text.find("Z:\\"); at != std::string::npos; at = text.find("Z:\\", at)) {
    text.erase(at, 2);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  static const std::pair<std::string_view, std::string_view> errors[] = {
      {": File not found\n", ": No such file or directory\n"}, {": Path not found\n", ": No such file or directory\n"},
      {": Directory name invalid\n", ": Not a directory\n"},   {": Disk full\n", ": No space left on device\n"},
      {": Invalid handle\n", ": Bad file descriptor\n"},
  };
  for (const auto& [wine, ours] : errors) {
    for (std::size_t at = text.find(wine); at != std::string::npos; at = text.find(wine, at)) {
      text.replace(at, wine.size(), ours);
    }
  }
  return text;
}

// A run started and not yet waited for.
struct Running {
  pid_t pid = -1;
  std::string stem; // of the files that hold its streams
};

inline Running start_velmorix(const std::vector<std::string>& args, const RunOptions& options = {}) {
  static int runs = 0;
  const auto stem = std::filesystem::path(::testing::TempDir()) /
                    ("velmorix_run_" + std::to_string(getpid()) + "_" + std::to_string(++runs));
  const auto in_path = stem.string() + ".in", out_path = stem.string() + ".out", err_path = stem.string() + ".err";
  const auto started_path = stem.string() + ".started";
  if (options.input) {
    std::ofstream(in_path, std::ios::binary) << *options.input;
  }
  if (testing_windows_program()) {
    std::ofstream{started_path};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(options.input ? in_path.c_str() : "/dev/null", O_RDONLY);
    dup2(in, 0);
    std::freopen(out_path.c_str(), "wb", stdout);
    std::freopen(err_path.c_str(), "wb", stderr);
    if (options.output == Output::full) {
      dup2(open("/dev/full", O_WRONLY), 1);
    } else if (options.output == Output::closed) {
      close(1);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (testing_windows_program()) {
      setenv("VELMORIX_LAUNCHER_STARTED", started_path.c_str(), 1);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      _exit(126);
    }
    if (options.open_files) {
      const rlimit limit{*options.open_files, *options.open_files};
      if (close_range(3, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        _exit(126);
      }
    }
    if (options.refused_locks && !refuse_locks(*options.refused_locks)) {
      _exit(126);
    }
    std::vector<std::string> words{program_under_test()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return {pid, stem.string()};
}

inline Ran wait_velmorix(const Running& running) {
  int wait_status = 0;
  waitpid(running.pid, &wait_status, 0);
  Ran ran;
  ran.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (testing_windows_program()) {
    std::error_code error;
    const bool launcher_started = std::filesystem::file_size(running.stem + ".started", error) != 0 && !error;
    if (ran.status == k_not_started || (ran.status != -1 && !launcher_started)) {
      program_not_started() = true;
    }
  }
  ran.out = read_whole(running.stem + ".out");
  ran.err = read_whole(running.stem + ".err");
  if (testing_windows_program()) {
    ran.out = as_linux_output(ran.out);
    ran.err = as_linux_output(ran.err);
  }
  for (const char* ending : {".in", ".out", ".err", ".started"}) {
    std::remove((running.stem + ending).c_str());
  }
  return ran;
}

inline Ran run_velmorix(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return wait_velmorix(start_velmorix(args, options));
}

} // namespace velmorix::test
