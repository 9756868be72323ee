// Starts a Windows program under Wine as the Linux tests start the Linux one: `wine_launcher PROGRAM ARGS...`.
// Wine gives every process an APPDATA of its own prefix, whatever the Unix environment holds, and a process
// started by a Windows process sees what that process set. So this sets APPDATA from VELMORIX_WINE_APPDATA
// (removes it when that is not set), starts PROGRAM with the same standard handles and the arguments as they
// came, waits for it and ends with its exit code; PROGRAM ends with the launcher. A Unix path ("/tmp/x") becomes Wine's
// drive Z: ("Z:\tmp\x").
#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>

namespace {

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

} // namespace

int main() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr || count < 2) {
    return 125;
  }
  if (const auto appdata = variable(L"VELMORIX_WINE_APPDATA")) {
    SetEnvironmentVariableW(L"APPDATA", windows_path(*appdata).c_str());
  } else {
    SetEnvironmentVariableW(L"APPDATA", nullptr);
  }
  const std::wstring program = windows_path(words[1]);
  std::wstring command_line = quoted(program);
  for (int i = 2; i < count; ++i) {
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
    return 125;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process)) {
    return 126;
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    TerminateProcess(process.hProcess, 125);
    return 125;
  }
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
