// Starts a Windows program under Wine as the Linux tests start the Linux one: `wine_launcher PROGRAM ARGS...`.
// Wine gives every process an APPDATA of its own prefix, whatever the Unix environment holds, and a process
// started by a Windows process sees what that process set. So this sets APPDATA from VELMORIX_WINE_APPDATA
// (removes it when that is not set), starts PROGRAM with the same standard handles and the arguments as they
// came, waits for it and ends with its exit code; PROGRAM ends with the launcher. A Unix path ("/tmp/x") becomes Wine's
// drive Z: ("Z:\tmp\x"). `wine_launcher --as-is PROGRAM ARGS...` leaves the environment as Wine made it (the unit
// tests run so).
// When PROGRAM could not be started at all, the launcher ends with a status of its own, 125, which no program
// under test gives: scripts/test-windows runs a test that ended so once more, and no other failing test.
// Now and then Wine does not start the launcher itself: Wine then ends with 1 and says nothing. So, first of
// all, the launcher writes to the file that VELMORIX_LAUNCHER_STARTED names, when it is set, and whoever
// started it counts a run that left that file empty as not started (tests/windows/run_launcher.sh,
// tests/cli/program_runner.hpp). The variable goes from the environment that PROGRAM gets.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The program was not started (the program_runner of the tests and scripts/ctest-report know this number).
constexpr int k_not_started = 125;

std::wstring windows_path(std::wstring value) {
  if (value.empty() || value.front() != L'/') {
    return value;
  }
  for (auto& c : value) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  return L"Z:" + value;
}

// One argument quoted so that CommandLineToArgvW, and the C library's start-up, read it back unchanged.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::optional<std::wstring> variable(const wchar_t* name) {
  SetLastError(ERROR_SUCCESS);
  const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
  if (need == 0) {
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
  }
  std::wstring value(need, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), need));
  return value;
}

// The child, not this launcher, takes Ctrl-C: this one waits for it to end either way.
BOOL WINAPI keep_waiting(DWORD) { return TRUE; }

// Tells whoever started the launcher that Wine did start it.
void mark_started() {
  const auto marker = variable(L"VELMORIX_LAUNCHER_STARTED");
  if (!marker) {
    return;
  }
  SetEnvironmentVariableW(L"VELMORIX_LAUNCHER_STARTED", nullptr);
  const HANDLE file = CreateFileW(windows_path(*marker).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return; // left empty: the run counts as not started
  }
  DWORD wrote = 0;
  WriteFile(file, "started\n", 8, &wrote, nullptr);
  CloseHandle(file);
}

int not_started(const char* step) {
  std::fprintf(stderr, "wine_launcher: the program was not started (%s failed: error %lu)\n", step, GetLastError());
  return k_not_started;
}

} // namespace

int main() {
  mark_started();
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool as_is = words != nullptr && count > 1 && std::wstring_view(words[1]) == L"--as-is";
  const int first = as_is ? 2 : 1;
  if (words == nullptr || count <= first) {
    return not_started("reading the command line");
  }
  if (!as_is) {
    const auto appdata = variable(L"VELMORIX_WINE_APPDATA");
    SetEnvironmentVariableW(L"APPDATA", appdata ? windows_path(*appdata).c_str() : nullptr);
  }
  const std::wstring program = windows_path(words[first]);
  std::wstring command_line = quoted(program);
  for (int i = first + 1; i < count; ++i) {
    command_line += L' ';
    command_line += quoted(words[i]);
  }
  SetConsoleCtrlHandler(keep_waiting, TRUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // The child goes with this launcher, also when a test kills it: its job ends when the last handle to it
  // closes, which the system does for a launcher that was killed.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return not_started("making its job");
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process)) {
    return not_started("CreateProcessW");
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    const int status = not_started("AssignProcessToJobObject");
    TerminateProcess(process.hProcess, static_cast<UINT>(status));
    return status;
  }
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
