#include "cli/base/platform_windows.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/platform_line.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velmorix::cli::platform {

namespace windows {

namespace {

enum class Unpaired { keep, replace };

// Calls `each` with every code point of `text`, an unpaired surrogate as itself or as U+FFFD.
template <class Each> void for_each_code_point(std::wstring_view text, Unpaired unpaired, Each each) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      each(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      each(unpaired == Unpaired::keep ? static_cast<char32_t>(unit) : U'\uFFFD');
    } else {
      each(static_cast<char32_t>(unit));
    }
  }
}

std::string from_utf16(std::wstring_view text, Unpaired unpaired) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, unpaired, [&out](char32_t code_point) { core::append_utf8(out, code_point); });
  return out;
}

// The UTF-8 length of `text`, unpaired surrogates kept, and its bytes written into `out` of that length.
std::size_t utf8_length(std::wstring_view text) {
  std::size_t length = 0;
  for_each_code_point(text, Unpaired::keep, [&length](char32_t code_point) {
    length += code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  });
  return length;
}
void encode_utf8(std::wstring_view text, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  for_each_code_point(text, Unpaired::keep, [&](char32_t code_point) {
    std::uint8_t bytes[4] = {}; // wiped below: the text may be a secret
    const std::size_t length = core::encode_utf8(code_point, bytes);
    std::memcpy(out.data() + at, bytes, length);
    core::wipe(std::span(bytes));
    at += length;
  });
}

// The length CreateDirectoryW takes without the long form: the old limit of 260 less room for a short name.
constexpr std::size_t k_short_limit = 248;

// `name` made whole, a relative one with the current folder in front, when that is at least `shortest`
// characters long; nothing when it is shorter or the system cannot make it whole.
std::optional<std::wstring> full_name(const std::wstring& name, std::size_t shortest) {
  const DWORD need = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (need == 0 || need < shortest) {
    return std::nullopt;
  }
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(name.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) {
    return std::nullopt;
  }
  full.resize(got);
  return full;
}

// The "\\?\" form of a whole name; a device's name has none and stays as it is.
std::wstring verbatim_form(std::wstring full) {
  if (full.starts_with(L"\\\\.\\")) {
    return full;
  }
  if (full.starts_with(L"\\\\")) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

} // namespace

std::wstring wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Step step = core::utf8_step(text, i, core::Surrogates::kept);
    if (!step.well_formed) {
      out += L'\uFFFD'; // for each byte of it
      ++i;
      continue;
    }
    i += step.length;
    const char32_t code_point = step.code_point;
    if (code_point >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code_point);
    }
  }
  return out;
}

std::string wtf8(std::wstring_view text) { return from_utf16(text, Unpaired::keep); }

std::string utf8(std::wstring_view text) { return from_utf16(text, Unpaired::replace); }

std::wstring system_name(const std::filesystem::path& path) {
  const std::wstring& name = path.native();
  if (name.starts_with(L"\\\\?\\")) {
    return name;
  }
  // A relative name counts with the current folder in front of it.
  auto full = full_name(name, k_short_limit);
  return full ? verbatim_form(std::move(*full)) : name;
}

std::filesystem::path verbatim(const std::filesystem::path& folder) {
  const std::wstring& name = folder.native();
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) {
    return folder;
  }
  auto full = full_name(name, 0);
  return full ? std::filesystem::path(verbatim_form(std::move(*full))) : folder;
}

namespace {

class SystemCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    std::string text = system_message(static_cast<DWORD>(code), 0);
    if (text.empty()) {
      return "error " + std::to_string(static_cast<DWORD>(code));
    }
    return text;
  }
  // The C++ library's category knows which codes are which std::errc.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

} // namespace

const std::error_category& system_category() {
  static const SystemCategory category;
  return category;
}

std::string system_message(DWORD code, LANGID language) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    return {};
  }
  std::wstring_view message(text, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  if (message.ends_with(L'.')) {
    message.remove_suffix(1); // the text goes inside a sentence of the program's own
  }
  std::string out = utf8(message);
  LocalFree(text);
  return out;
}

std::error_code error_of(DWORD code) { return std::error_code(static_cast<int>(code), system_category()); }

std::error_code last_error() { return error_of(GetLastError()); }

tl::unexpected<std::error_code> failure(DWORD code) { return tl::unexpected(error_of(code)); }

tl::unexpected<std::error_code> last_failure() { return tl::unexpected(last_error()); }

void Handle::reset(HANDLE handle) {
  if (is_open()) {
    CloseHandle(m_handle);
  }
  m_handle = handle;
}

tl::expected<void, std::error_code> Handle::close() {
  const HANDLE handle = release();
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) {
    return last_failure();
  }
  return {};
}

tl::expected<std::size_t, std::error_code> read_some(HANDLE handle, std::span<std::uint8_t> into) {
  const auto want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handle, into.data(), want, &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) {
      return 0; // the writer closed its end
    }
    return last_failure();
  }
  return got;
}

Opened what_was_opened(DWORD file_type, DWORD attributes, DWORD reparse_tag) {
  if (file_type != FILE_TYPE_DISK) {
    return Opened::not_on_disk;
  }
  if (is_name_surrogate(attributes, reparse_tag)) {
    return Opened::link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Opened::folder;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Opened::filtered_file;
  }
  return Opened::file;
}

std::optional<std::error_code> own_file_refusal(Opened opened) {
  switch (opened) {
  case Opened::file:
  case Opened::filtered_file:
    return std::nullopt;
  case Opened::link:
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  case Opened::folder:
    return std::make_error_code(std::errc::is_a_directory);
  case Opened::not_on_disk:
    break;
  }
  return std::make_error_code(std::errc::invalid_argument); // a device or a pipe
}

tl::expected<Opened, std::error_code> what_was_opened(HANDLE handle) {
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    return what_was_opened(type, 0, 0);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return last_failure();
  }
  return what_was_opened(type, tag.FileAttributes, tag.ReparseTag);
}

tl::expected<FileIdentity, std::error_code> identity_of(HANDLE handle) {
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
    return FileIdentity{info.VolumeSerialNumber, info.FileId};
  }
  // Before Windows 8, and on some file systems, only the 64-bit id.
  BY_HANDLE_FILE_INFORMATION by_handle{};
  if (!GetFileInformationByHandle(handle, &by_handle)) {
    return last_failure();
  }
  FileIdentity identity;
  identity.volume = by_handle.dwVolumeSerialNumber;
  const std::uint64_t index = (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  std::memcpy(identity.id.Identifier, &index, sizeof index);
  return identity;
}

tl::expected<Handle, std::error_code> reopen_through_filter(const std::filesystem::path& path, HANDLE first) {
  Handle second(CreateFileW(system_name(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!second.is_open()) {
    return last_failure();
  }
  TRY_ASSIGN(const auto was, identity_of(first));
  TRY_ASSIGN(const auto is, identity_of(second.get()));
  if (!(was == is)) {
    // Another file took the name between the two opens: it may be a link, and is not the file looked at.
    return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return second;
}

tl::expected<void, std::error_code> retry_while_held(const HeldStep& step, const Pause& pause) {
  using std::chrono::milliseconds;
  constexpr milliseconds k_longest_wait{2000};
  milliseconds waited{0};
  milliseconds wait{10};
  for (;;) {
    auto done = step();
    if (done) {
      return done;
    }
    const int code = done.error().category() == system_category() ? done.error().value() : 0;
    const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!held || waited >= k_longest_wait) {
      return done;
    }
    const milliseconds now = std::min(wait, k_longest_wait - waited);
    if (pause) {
      pause(now);
    } else {
      Sleep(static_cast<DWORD>(now.count()));
    }
    waited += now;
    wait = std::min(wait * 2, milliseconds{500});
  }
}

bool refuses_the_class(const std::error_code& error) {
  if (error.category() != system_category()) {
    return false;
  }
  switch (error.value()) {
  case ERROR_INVALID_PARAMETER:
  case ERROR_NOT_SUPPORTED:
  case ERROR_INVALID_FUNCTION:
  case ERROR_CALL_NOT_IMPLEMENTED:
    return true;
  default:
    return false;
  }
}

bool is_own_name(std::wstring_view reached_by, std::wstring_view own_name) {
  return CompareStringOrdinal(reached_by.data(), static_cast<int>(reached_by.size()), own_name.data(),
                              static_cast<int>(own_name.size()), TRUE) == CSTR_EQUAL;
}

bool is_terminal_pipe_name(std::wstring_view name) {
  if (!name.starts_with(L"\\msys-") && !name.starts_with(L"\\cygwin-")) {
    return false;
  }
  // Newer runtimes give a program that is not theirs a pipe of its own, "-nat" after the name.
  if (name.ends_with(L"-nat")) {
    name.remove_suffix(4);
  }
  constexpr std::wstring_view end = L"-from-master";
  if (!name.ends_with(end)) {
    return false;
  }
  // "-ptyN" just before the end, N one or more digits.
  std::wstring_view rest = name.substr(0, name.size() - end.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[rest.size() - 1 - digits] >= L'0' && rest[rest.size() - 1 - digits] <= L'9') {
    ++digits;
  }
  rest.remove_suffix(digits);
  return digits > 0 && rest.ends_with(L"-pty");
}

tl::expected<OwnerOnly, std::error_code> OwnerOnly::make(For what) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    return last_failure();
  }
  const Handle token(opened);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return last_failure();
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return last_failure();
  }
  // O: the user, also when an administrator's files would otherwise belong to the Administrators group.
  // P: nothing comes from the folder's list; OICI: what is made in a folder takes the same list.
  const std::wstring user = sid;
  LocalFree(sid);
  const std::wstring text = L"O:" + user + L"D:P(A;" + (what == For::folder ? L"OICI" : L"") + L";FA;;;" + user + L")";
  OwnerOnly owner;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return last_failure();
  }
  owner.m_descriptor.reset(descriptor);
  owner.m_attributes.nLength = sizeof owner.m_attributes;
  owner.m_attributes.lpSecurityDescriptor = descriptor;
  owner.m_attributes.bInheritHandle = FALSE;
  return owner;
}

std::optional<std::uint64_t> unix_milliseconds(FILETIME time) {
  constexpr std::uint64_t k_1970 = 116444736000000000; // 1970-01-01 in 100-nanosecond units since 1601
  const std::uint64_t t = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (t < k_1970) {
    return std::nullopt;
  }
  const std::uint64_t since = t - k_1970;
  const std::uint64_t ms = since / 10000000 * 1000 + since % 10000000 / 10000;
  if (ms == 0) {
    return std::nullopt;
  }
  return ms;
}

tl::expected<core::Secret, std::error_code> read_all(HANDLE handle) {
  LARGE_INTEGER size{};
  std::size_t capacity = 256;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    // One byte over the size, so a file read whole is seen to end without a second buffer.
    capacity = static_cast<std::size_t>(size.QuadPart) + 1;
  }
  core::Secret buffer(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      buffer = buffer.doubled(filled); // the old one is wiped as it goes
    }
    TRY_ASSIGN(const auto got, read_some(handle, buffer.bytes().subspan(filled)));
    if (got == 0) {
      break;
    }
    filled += got;
  }
  return core::Secret(buffer.bytes().first(filled));
}

} // namespace windows

using namespace windows;

namespace {

// The file opened for reading as `opening` says. Others may read, write and delete it meanwhile.
tl::expected<Handle, std::error_code> open_to_read(const std::filesystem::path& path, Opening opening) {
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (opening == Opening::as_named) {
    Handle file(CreateFileW(system_name(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) {
      return last_failure();
    }
    return file;
  }
  // The name itself, a link or a folder too, so that what it is can be seen and refused.
  Handle file(CreateFileW(system_name(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.is_open()) {
    return last_failure();
  }
  TRY_ASSIGN(const auto opened, what_was_opened(file.get()));
  if (const auto refused = own_file_refusal(opened)) {
    return tl::unexpected(*refused);
  }
  if (opened == Opened::filtered_file) {
    return reopen_through_filter(path, file.get());
  }
  return file;
}

// Makes the missing folders from the top down, each with `access` when it is given.
tl::expected<void, std::error_code> make_folders_with(const std::filesystem::path& folder,
                                                      SECURITY_ATTRIBUTES* access) {
  const std::wstring name = system_name(folder);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return failure(ERROR_DIRECTORY);
    }
    return {};
  }
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return failure(error);
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    TRY(make_folders_with(parent, access));
  }
  if (!CreateDirectoryW(name.c_str(), access)) {
    const DWORD made_error = GetLastError();
    if (made_error != ERROR_ALREADY_EXISTS) {
      return failure(made_error);
    }
  }
  return {};
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng is the system's own generator from Windows 10 on; older systems (and Wine) lack it.
ProcessPrngFunction process_prng() {
  static const ProcessPrngFunction function = [] {
    const HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      return ProcessPrngFunction{};
    }
    // Through void(*)(): the one function type a FARPROC may be cast from without a warning.
    return reinterpret_cast<ProcessPrngFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ProcessPrng")));
  }();
  return function;
}

// MoveFileExW with `flags`.
tl::expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                              DWORD flags) {
  if (!MoveFileExW(system_name(from).c_str(), system_name(to).c_str(), flags)) {
    return last_failure();
  }
  return {};
}

// Puts `from` in place of `to` with POSIX semantics: the old file's name goes at once even while another program
// has it open with delete sharing (a scanner, an indexer), where MoveFileExW would fail.
tl::expected<void, std::error_code> rename_by_handle(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  Handle file(CreateFileW(system_name(from).c_str(), DELETE | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open()) {
    return last_failure();
  }
  // The full name in the system's own form: "\??\" where the long form has "\\?\".
  std::wstring target = verbatim(to).native();
  if (target.starts_with(L"\\\\?\\")) {
    target[1] = L'?';
  }
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  // FileRenameInfoEx, which mingw-w64's headers name for no _WIN32_WINNT value.
  constexpr auto k_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  // No flush after it: every file moved so was flushed by its writer, and move_no_replace, which moves a file to
  // a free name, flushes nothing either.
  if (!SetFileInformationByHandle(file.get(), k_rename_info_ex, info, static_cast<DWORD>(buffer.size()))) {
    return last_failure();
  }
  return {};
}

// The own (long) name of the file or folder at `path`, however it was named; none when nothing is there or its
// name cannot be read.
std::optional<std::wstring> own_name_of(const std::filesystem::path& path) {
  const Handle file(CreateFileW(system_name(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open()) {
    return std::nullopt;
  }
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (got == 0) {
      return std::nullopt;
    }
    if (got < name.size()) {
      name.resize(got);
      break;
    }
    name.resize(got);
  }
  const std::size_t last = name.find_last_of(L'\\');
  return last == std::wstring::npos ? name : name.substr(last + 1);
}

} // namespace

// A handle the system gives a file or socket never takes a standard stream's place.
void fill_closed_standard_streams() {}

void set_up_standard_streams() {
  for (std::FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0) {
      (void)_setmode(fd, _O_BINARY);
    }
  }
}

std::vector<std::string> arguments(int, char**) {
  // The C library's argv is in the code page of the moment; the system keeps the command line in UTF-16.
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  core::invariant(words != nullptr, "the system gives the program's command line");
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) {
    out.push_back(wtf8(words[i]));
  }
  LocalFree(words);
  return out;
}

std::optional<std::string> environment(const char* name) {
  const std::wstring key = wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string(); // set, and empty
    }
    if (got < value.size()) {
      value.resize(got);
      return wtf8(value);
    }
    value.resize(got); // the size asked for, its terminating zero included
  }
}

std::optional<core::Secret> environment_secret(const char* name) {
  const std::wstring key = wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD need = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (need == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return core::Secret();
  }
  for (;;) {
    // Fixed sizes throughout, so no buffer is left unwiped by growing.
    core::Secret units(need * sizeof(wchar_t));
    auto* text = reinterpret_cast<wchar_t*>(units.data());
    const DWORD got = GetEnvironmentVariableW(key.c_str(), text, need);
    if (got == 0) {
      return core::Secret();
    }
    if (got >= need) {
      need = got; // it grew in between
      continue;
    }
    const std::wstring_view value(text, got);
    const std::size_t length = utf8_length(value);
    core::Secret out(length);
    encode_utf8(value, out.bytes());
    return out;
  }
}

void set_environment(const char* name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(wide(text)); }

std::string path_bytes(const std::filesystem::path& path) { return wtf8(path.native()); }

LetterCase file_name_letter_case() { return LetterCase::ignored; }

void raise_open_file_limit() {}

// A process may hold millions of handles; this bound only keeps the windows of a download a sensible size.
std::size_t open_file_limit() { return 1u << 16; }

void return_large_buffers() {} // the Windows heap hands large blocks back to the system by itself

void random_bytes(std::span<std::uint8_t> out) {
  if (const auto prng = process_prng()) {
    // Documented never to fail.
    core::invariant(prng(out.data(), out.size()) != FALSE, "the operating system gives no random bytes");
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const auto length = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, length, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    core::invariant(status >= 0, "the operating system gives no random bytes");
    done += length;
  }
}

std::optional<std::filesystem::path> config_folder() {
  // APPDATA alone: the profile's folder for the data of programs that go with the user.
  const auto value = environment("APPDATA");
  if (!value || value->empty()) {
    return std::nullopt;
  }
  std::filesystem::path folder = path_from_text(*value);
  // A relative one would put the key in whatever folder the command happens to run in. A share's name
  // ("\\server\share", as a redirected profile has it) is absolute too, which the C++ library does not see.
  const std::wstring& name = folder.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool share = name.size() > 2 && separator(name[0]) && separator(name[1]);
  if (!folder.is_absolute() && !share) {
    return std::nullopt;
  }
  return folder;
}

std::string path_text(const std::filesystem::path& path) {
  std::wstring_view name = path.native();
  // The long form is for the system; the user named the path without it.
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    return "\\\\" + utf8(name.substr(8));
  }
  if (name.starts_with(L"\\\\?\\") && name.size() >= 6 && name[5] == L':') {
    name.remove_prefix(4);
  }
  return utf8(name);
}

std::filesystem::path verbatim_folder(const std::filesystem::path& folder) { return verbatim(folder); }

std::string system_error_text(long code) { return error_of(static_cast<DWORD>(code)).message(); }

tl::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder) {
  TRY_ASSIGN(auto owner, OwnerOnly::make(OwnerOnly::For::folder));
  return make_folders_with(folder, owner.attributes());
}

tl::expected<void, std::error_code> make_folders(const std::filesystem::path& folder) {
  return make_folders_with(folder, nullptr);
}

tl::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  // The name written may be the short alias of another file ("LONGFI~1.TXT"): replacing it would replace that
  // file, which the user never named.
  if (const auto own = own_name_of(to); own && !is_own_name(to.filename().native(), *own)) {
    return failure(ERROR_FILE_EXISTS);
  }
  return retry_while_held([&]() -> tl::expected<void, std::error_code> {
    auto renamed = rename_by_handle(from, to);
    if (!renamed && windows::refuses_the_class(renamed.error())) {
      renamed = move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    return renamed;
  });
}

tl::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(system_name(path).c_str())) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return false;
  }
  return failure(error);
}

tl::expected<core::Secret, std::error_code> read_file(const std::filesystem::path& path, Opening opening) {
  TRY_ASSIGN(const auto file, open_to_read(path, opening));
  return windows::read_all(file.get()); // read-only: nothing is lost when closing fails
}

tl::expected<core::Secret, std::error_code> read_line(const std::filesystem::path& path, Line line, Opening opening) {
  TRY_ASSIGN(const auto file, open_to_read(path, opening));
  return line::line_of([&file](std::span<std::uint8_t> into) { return windows::read_some(file.get(), into); }, line);
}

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

bool stdin_is_terminal_pipe() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_PIPE) {
    return false;
  }
  // The name's length in bytes, then the name; room for a long one.
  std::vector<std::uint8_t> buffer(sizeof(FILE_NAME_INFO) + 1024 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(input, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  return is_terminal_pipe_name(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

} // namespace velmorix::cli::platform
