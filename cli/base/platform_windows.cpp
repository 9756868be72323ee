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
#include <utility>
#include <vector>

namespace velmorix::cli::platform {

namespace windows {

namespace {

// One step of UTF-8 decoding that also takes the three-byte form of a surrogate; 0 for an ill-formed start.
std::size_t decode(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
    code_point = lead & 0x07u;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      return 0;
    }
    const unsigned char next = byte(k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
      return 0;
    }
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return need + 1;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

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
  for_each_code_point(text, unpaired, [&out](char32_t code_point) { append_utf8(out, code_point); });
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
    std::string bytes; // at most four bytes: held inside the string itself, never on the heap
    append_utf8(bytes, code_point);
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
    core::wipe(bytes);
    at += bytes.size();
  });
}

// The length CreateDirectoryW takes without the long form: the old limit of 260 less room for a short name.
constexpr std::size_t k_short_limit = 248;

} // namespace

std::wstring wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = decode(text, i, code_point);
    if (length == 0) {
      out += L'\uFFFD';
      ++i;
      continue;
    }
    i += length;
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
  const DWORD need = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (need == 0 || need < k_short_limit) {
    return name;
  }
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(name.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) {
    return name;
  }
  full.resize(got);
  if (full.starts_with(L"\\\\.\\")) {
    return full; // a device: no long form
  }
  if (full.starts_with(L"\\\\")) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

tl::unexpected<std::error_code> failure(DWORD code) {
  return tl::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
}

tl::unexpected<std::error_code> last_failure() { return tl::unexpected(last_error()); }

tl::expected<OwnerOnly, std::error_code> OwnerOnly::make(For what) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return last_failure();
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  const bool read = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!read) {
    return failure(error);
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return last_failure();
  }
  // P: nothing comes from the folder's list; OICI: what is made in a folder takes the same list.
  const std::wstring list = std::wstring(L"D:P(A;") + (what == For::folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  LocalFree(sid);
  OwnerOnly owner;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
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
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data() + filled, want, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) {
        break; // the writer closed its end
      }
      return last_failure();
    }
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

// A handle closed when it goes out of scope.
struct ReadHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit ReadHandle(HANDLE opened) : handle(opened) {}
  ReadHandle(ReadHandle&& other) noexcept : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ReadHandle& operator=(ReadHandle&&) = delete;
  ~ReadHandle() {
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
  }
};

// The file opened for reading as `opening` says. Others may read, write and delete it meanwhile.
tl::expected<ReadHandle, std::error_code> open_to_read(const std::filesystem::path& path, Opening opening) {
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (opening == Opening::as_named) {
    ReadHandle file(CreateFileW(system_name(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.handle == INVALID_HANDLE_VALUE) {
      return last_failure();
    }
    return file;
  }
  // The name itself, a link or a folder too, so that what it is can be seen and refused.
  ReadHandle file(CreateFileW(system_name(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) {
    return last_failure();
  }
  if (GetFileType(file.handle) != FILE_TYPE_DISK) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument)); // a device or a pipe
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file.handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return last_failure();
  }
  if (is_name_surrogate(tag.FileAttributes, tag.ReparseTag)) {
    return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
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

std::string path_text(const std::filesystem::path& path) { return utf8(path.native()); }

tl::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder) {
  TRY_ASSIGN(auto owner, OwnerOnly::make(OwnerOnly::For::folder));
  return make_folders_with(folder, owner.attributes());
}

tl::expected<void, std::error_code> make_folders(const std::filesystem::path& folder) {
  return make_folders_with(folder, nullptr);
}

tl::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (!MoveFileExW(system_name(from).c_str(), system_name(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_failure();
  }
  return {};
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
  auto content = windows::read_all(file.handle);
  return content; // read-only: nothing is lost when closing fails
}

tl::expected<core::Secret, std::error_code> read_line(const std::filesystem::path& path, Line line, Opening opening) {
  TRY_ASSIGN(const auto file, open_to_read(path, opening));
  return line::line_of(
      [&file](std::span<std::uint8_t> into) -> tl::expected<std::size_t, std::error_code> {
        DWORD got = 0;
        if (!ReadFile(file.handle, into.data(), static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30)), &got,
                      nullptr)) {
          if (GetLastError() == ERROR_BROKEN_PIPE) {
            return 0; // the writer closed its end
          }
          return last_failure();
        }
        return got;
      },
      line);
}

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

} // namespace velmorix::cli::platform
