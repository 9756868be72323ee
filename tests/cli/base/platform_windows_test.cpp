// The Windows half of platform: names through the wide calls (drive letters, "\", device names, long and
// non-ASCII names, unpaired surrogates), APPDATA alone, the access list of the user alone, the lock, and
// reparse points as far as the system lets a test make them.
#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/platform_roots.hpp"
#include "cli/base/platform_windows.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/test_environment.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

// Wine's ntdll has an export that Windows' has not.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class WindowsNames : public ::testing::Test {
protected:
  // The scratch folder as UTF-8 text, with "\" between its parts.
  std::string root_text() const { return platform::path_text(m_root); }
  velmorix::test::ScratchFolder m_scratch{"windows"};
  const fs::path m_root = m_scratch.path();
};

TEST_F(WindowsNames, EverySpellingOfADrivePathFindsTheSameFile) {
  ASSERT_TRUE(platform::make_folders(m_root / "a" / "b"));
  ASSERT_TRUE(platform::write_new_file(m_root / "a" / "b" / "f.txt", bytes_of("four")));
  const std::string root = root_text();
  ASSERT_GE(root.size(), 3u);
  // The spellings below rest on this form: character 0 is taken as the drive letter, and the root
  // must already have backslashes for the prefixed spelling.
  ASSERT_EQ(root.substr(1, 2), ":\\") << root;
  std::string forward = root;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::string lower_drive = root;
  lower_drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_drive[0])));
  const std::string spellings[] = {
      root + "\\a\\b\\f.txt",
      forward + "/a/b/f.txt",
      root + "/a\\b/f.txt",
      lower_drive + "\\a\\b\\f.txt",
      root + "\\a\\.\\b\\..\\b\\f.txt",
      root + "\\A\\B\\F.TXT", // letter case is ignored
      "\\\\?\\" + root + "\\a\\b\\f.txt",
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const auto status = platform::path_status(platform::path_from_text(spelling));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->kind, platform::FileStatus::Kind::file);
    EXPECT_EQ(status->size, 4u);
    const auto read = platform::read_file(platform::path_from_text(spelling), platform::Opening::own_file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->view(), "four");
  }
}

TEST_F(WindowsNames, ADeviceNameIsNoFileInAnyFolder) {
  for (const char* name : {"NUL", "nul", "CON", "NUL.txt"}) {
    SCOPED_TRACE(name);
    // Either answer will do here, an error or kind other; what must not come back is a plain file
    // or a folder.
    const auto status = platform::path_status(m_root / name);
    if (status) {
      EXPECT_EQ(status->kind, platform::FileStatus::Kind::other);
    }
    // A file of the data folder is never read from a device.
    const auto read = platform::read_file(m_root / name, platform::Opening::own_file);
    EXPECT_FALSE(read);
  }
  // No file of that name is made beside the others either.
  const auto listed = platform::list_folder(m_root);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// U+212B has U+00C5 as its normal form, so a normalisation in the wide calls or the listing would
// change the last name and fail the comparison with the listed one.
TEST_F(WindowsNames, NamesBeyondAsciiGoThroughTheWideCallsWhole) {
  const struct {
    std::string name;  // as UTF-8
    std::string shown; // as path_text shows it
  } cases[] = {
      {"Gr\u00FC\u00DFe.txt", "Gr\u00FC\u00DFe.txt"},
      {"\u65E5\u672C\u8A9E", "\u65E5\u672C\u8A9E"},
      {"\U0001F600 smile", "\U0001F600 smile"},                   // a surrogate pair in UTF-16
      {"\u00C5ngstr\u00F6m \u212B", "\u00C5ngstr\u00F6m \u212B"}, // no normalisation on the way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const fs::path path = m_root / platform::path_from_text(c.name);
    EXPECT_EQ(platform::path_bytes(path.filename()), c.name);
    EXPECT_EQ(platform::path_text(path.filename()), c.shown);
    ASSERT_TRUE(platform::write_new_file(path, bytes_of(c.name)));
    const auto read = platform::read_file(path, platform::Opening::own_file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->view(), c.name);
    const auto listed = platform::list_folder(m_root);
    ASSERT_TRUE(listed);
    // Each pass removes its file at the end, because the next one expects a single entry in the
    // folder.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, c.name);
    EXPECT_EQ(platform::path_from_text(listed->front().name), path.filename());
    EXPECT_EQ(platform::remove_file(path), true);
  }
}

TEST_F(WindowsNames, ALoneSurrogateInANameComesBackWhole) {
  // Names Windows allows and UTF-8 cannot hold: kept as the three bytes UTF-8 would give the surrogate.
  const struct {
    std::string name;
    std::wstring wide;
    std::string shown; // for the user: each lone surrogate as U+FFFD
  } cases[] = {
      {"lone \xED\xA0\x80 high", L"lone \xD800 high", "lone \uFFFD high"},
      {"lone \xED\xB0\x80", L"lone \xDC00", "lone \uFFFD"},
      {"\xED\xB0\x80\xED\xA0\x80", L"\xDC00\xD800", "\uFFFD\uFFFD"}, // the wrong order is two lone ones
  };
  // This half only converts between the forms and touches no disk, so it comes before the skip and
  // runs under Wine too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ED A0 80 becomes the single unit D800 and turns back into the same three bytes, while the
    // text for display loses it for good: U+FFFD does not tell which surrogate it stood for.
    const fs::path path = platform::path_from_text(c.name);
    EXPECT_EQ(path.native(), c.wide);
    EXPECT_EQ(platform::path_bytes(path), c.name);
    EXPECT_EQ(platform::path_text(path), c.shown);
  }
  if (under_wine()) {
    GTEST_SKIP() << "Wine keeps names as UTF-8 on the Linux disk, where a lone surrogate cannot stand";
  }
  // Now the names go to the disk and back. The exact bytes in the listing are what lets a caller
  // open such a file again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = m_root / platform::path_from_text(c.name);
    ASSERT_TRUE(platform::write_new_file(path, bytes_of("x")));
    const auto listed = platform::list_folder(m_root);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, c.name);
    EXPECT_EQ(platform::remove_file(path), true);
  }
}

TEST_F(WindowsNames, PathsPastTheOldLengthLimitWork) {
  // About 600 characters: past MAX_PATH (260), each part well inside the 255 a name may have.
  fs::path deep = m_root;
  // Each pass adds at least 90 letters and a separator, so the folders alone come to more than 6 x
  // 91 = 546 characters and are past the limit before the file name of 204 is added.
  for (int i = 0; i < 6; ++i) {
    deep /= std::string(90, static_cast<char>('a' + i)) + "\u00E9";
  }
  const fs::path file = deep / (std::string(200, 'f') + ".txt");
  ASSERT_GT(file.native().size(), 600u);
  ASSERT_TRUE(platform::make_private_folder(deep));
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("deep")));
  const auto status = platform::path_status(file);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->size, 4u);
  const auto line = platform::read_line(file, platform::Line::first, platform::Opening::own_file);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->view(), "deep");
  const fs::path moved = deep / (std::string(200, 'm') + ".txt");
  ASSERT_TRUE(platform::move_no_replace(file, moved));
  // The old name is filled again so that both names exist: move_no_replace must then refuse, and
  // rename_replacing must succeed, on the same pair.
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("again")));
  EXPECT_EQ(platform::move_no_replace(file, moved).error(), std::errc::file_exists);
  ASSERT_TRUE(platform::rename_replacing(file, moved));
  const auto listed = platform::list_folder(deep);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, std::string(200, 'm') + ".txt");
  // Five bytes is the length of "again"; the four of "deep" would mean that the older file had
  // stayed.
  EXPECT_EQ(listed->front().status.size, 5u);
  EXPECT_EQ(platform::remove_file(moved), true);
  EXPECT_EQ(platform::remove_file(moved), false);
}

TEST(WindowsConfigFolder, IsAppDataAloneWithNoOtherFallback) {
  const struct {
    const char* appdata;
    std::optional<std::string> folder;
  } cases[] = {
      {"C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming"},
      {"D:/roaming/\u00FC", "D:/roaming/\u00FC"},
      {"\\\\server\\share\\roaming", "\\\\server\\share\\roaming"},
      {"", std::nullopt},
      {"roaming", std::nullopt},   // relative
      {"\\roaming", std::nullopt}, // the current drive's root: relative to the drive
      {"C:roaming", std::nullopt}, // relative to the drive's current folder
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appdata ? c.appdata : "(unset)");
    test::Environment environment;
    environment.set("APPDATA", c.appdata);
    // This and HOME are absolute paths that could serve as a fallback, so an empty result shows
    // that neither is used.
    environment.set("XDG_CONFIG_HOME", "C:\\xdg");
    environment.set("HOME", "C:\\home");
    const auto folder = platform::config_folder();
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(platform::path_text(*folder), *c.folder);
    }
  }
}

TEST(WindowsEnvironment, ValuesComeBackAsUtf8) {
  test::Environment environment;
  for (const std::string value : {"plain", "Gr\u00FC\u00DFe \U0001F600", ""}) {
    SCOPED_TRACE(value);
    environment.set("VELMORIX_TEST_VALUE", value.c_str());
    // For the empty value this needs an optional that holds an empty string; the last check, after
    // the variable is removed, needs one that holds nothing.
    EXPECT_EQ(platform::environment("VELMORIX_TEST_VALUE"), value);
    const auto secret = platform::environment_secret("VELMORIX_TEST_VALUE");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->view(), value);
  }
  environment.set("VELMORIX_TEST_VALUE", nullptr);
  EXPECT_EQ(platform::environment("VELMORIX_TEST_VALUE"), std::nullopt);
}

// The access list of a file or folder: whether it takes nothing from its folder, and the SID of each entry
// that allows, with its inheritance flags.
struct AccessList {
  bool protected_list = false;
  std::vector<std::pair<std::string, BYTE>> allowed;
};

// Gives nothing only when the list cannot be read. Entries of types other than plain allow are
// left out, so a test that counts entries counts grants alone.
std::optional<AccessList> access_list(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // dacl points into descriptor, so descriptor is the only one to free, and only after the loop.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  AccessList list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // The protected bit is what stops entries of the parent folder from being inherited.
  list.protected_list = (control & SE_DACL_PROTECTED) != 0;
  // A null list means access for everybody in Windows, not for nobody. Here it leaves allowed
  // empty, so a test that expects one entry still fails.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      wchar_t* sid = nullptr;
      ConvertSidToStringSidW(&allowed->SidStart, &sid);
      list.allowed.emplace_back(platform::path_text(sid), allowed->Header.AceFlags);
      LocalFree(sid);
    }
  }
  LocalFree(descriptor);
  return list;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  // The first call has no room and only reports the size; the second fills the buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  wchar_t* sid = nullptr;
  // User.Sid points into buffer, which must therefore live until the text is made.
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid);
  std::string text = platform::path_text(sid);
  LocalFree(sid);
  return text;
}

TEST(WindowsOwnerOnly, TheAccessListNamesTheUserAloneAndTakesNothingFromItsFolder) {
  const std::string user = current_user_sid();
  // In the list, P marks it protected, A allows, FA is full file access, and OICI hands the entry
  // down to files and folders inside. Only the folder's entry needs that, since a file has nothing
  // beneath it.
  const struct {
    platform::windows::OwnerOnly::For what;
    std::string list;
  } cases[] = {
      {platform::windows::OwnerOnly::For::file, "D:P(A;;FA;;;" + user + ")"},
      {platform::windows::OwnerOnly::For::folder, "D:P(A;OICI;FA;;;" + user + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto owner = platform::windows::OwnerOnly::make(c.what);
    ASSERT_TRUE(owner) << owner.error().message();
    wchar_t* text = nullptr;
    // The descriptor is turned into text and compared whole, so an extra entry fails as surely as
    // a missing one. The text comes from the system's local heap, hence LocalFree.
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        owner->attributes()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(platform::path_text(text), c.list);
    LocalFree(text);
  }
}

TEST_F(WindowsNames, TheKeysFilesAndFoldersAreForTheUserAlone) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine 8 keeps no access list given at creation; it shows one made from the Linux mode";
  }
  const fs::path folder = m_root / "Velmorix";
  ASSERT_TRUE(platform::make_private_folder(folder));
  ASSERT_TRUE(platform::write_new_file(folder / "key", bytes_of("k")));
  // The result is a temporary, so it is gone at the end of the statement, while the file stays and
  // its list is read below.
  ASSERT_TRUE(platform::lock_file(folder / "sent.lock"));
  const struct {
    fs::path path;
    BYTE inherits;
  } cases[] = {
      {folder, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
      {folder / "key", 0},
      {folder / "sent.lock", 0},
  };
  const std::string user = current_user_sid();
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::path_text(c.path));
    const auto list = access_list(c.path);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->protected_list);
    ASSERT_EQ(list->allowed.size(), 1u);
    EXPECT_EQ(list->allowed[0].first, user);
    EXPECT_EQ(list->allowed[0].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), c.inherits);
  }
}

TEST_F(WindowsNames, ASecondLockWaitsForTheFirstToBeLetGo) {
  const fs::path path = m_root / "sent.lock";
  auto first = platform::lock_file(path);
  ASSERT_TRUE(first) << first.error().message();
  std::atomic<bool> released = false;
  std::atomic<bool> second_saw_release = false;
  // The second thread should hold the lock only once the first has closed it. If lock_file
  // returned without waiting, released could still be false, and the flag would record that.
  std::thread second([&] {
    const auto lock = platform::lock_file(path);
    second_saw_release = lock.has_value() && released.load();
  });
  // Set before close, not after: otherwise the other thread could take the lock in between and
  // still read false.
  released = true;
  ASSERT_TRUE(first->close());
  second.join();
  EXPECT_TRUE(second_saw_release);
}

TEST_F(WindowsNames, OthersMayReadAndDeleteAFileOpenForWriting) {
  const fs::path path = m_root / "shared";
  auto writing = platform::create_new(path, platform::Access::usual);
  ASSERT_TRUE(writing) << writing.error().message();
  ASSERT_TRUE(writing->write_all(bytes_of("data")));
  // writing stays open from here to the end, so each later call has to accept an open writer and
  // be accepted by it.
  auto reading = platform::open_for_reading(path);
  ASSERT_TRUE(reading) << reading.error().message();
  const auto read = platform::read_file(path, platform::Opening::as_named);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->view(), "data");
  // Both handles are still open. Windows allows the removal only if each of them was opened with
  // sharing for deletion.
  EXPECT_EQ(platform::remove_file(path), true);
}

TEST_F(WindowsNames, AFolderOrALinkIsNoFileOfTheDataFolder) {
  ASSERT_TRUE(platform::make_folders(m_root / "folder"));
  EXPECT_EQ(platform::read_file(m_root / "folder", platform::Opening::own_file).error(), std::errc::is_a_directory);
  ASSERT_TRUE(platform::write_new_file(m_root / "target", bytes_of("t")));
  // Success is not taken at its word: path_status has to find the link too.
  if (!CreateSymbolicLinkW((m_root / "link").c_str(), (m_root / "target").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !platform::path_status(m_root / "link")) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine 8 reports one made and makes none)";
  }
  const auto status = platform::path_status(m_root / "link");
  // The target is an ordinary file, so kind other means that the link itself was looked at and not
  // what it leads to.
  EXPECT_EQ(status->kind, platform::FileStatus::Kind::other);
  EXPECT_EQ(platform::read_file(m_root / "link", platform::Opening::own_file).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::open_for_reading(m_root / "link").error(), std::errc::too_many_symbolic_link_levels);
}

TEST_F(WindowsNames, TrustedRootsComeFromTheRootStoreOrFromFoldersSeparatedBySemicolons) {
  test::Environment environment;
  // With neither variable set, the certificates come from the system's root store.
  environment.set("SSL_CERT_FILE", nullptr);
  environment.set("SSL_CERT_DIR", nullptr);
  const auto store = platform::load_trusted_roots();
  ASSERT_TRUE(store) << store.error();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----\n";
  ASSERT_TRUE(store->starts_with(begin));
  // Cut just behind the first end line, line feed included, so the piece is a whole certificate
  // that can stand as a file of its own.
  const std::string first = store->substr(0, store->find(end) + end.size());

  // One certificate of the store in the second of two folders, the first empty.
  ASSERT_TRUE(platform::make_folders(m_root / "empty"));
  ASSERT_TRUE(platform::make_folders(m_root / "certs"));
  ASSERT_TRUE(platform::write_new_file(m_root / "certs" / "one.pem", bytes_of(first)));
  // Windows paths have a colon after the drive letter, so a semicolon separates the folders.
  const std::string folders = root_text() + "\\empty;" + root_text() + "\\certs";
  environment.set("SSL_CERT_DIR", folders.c_str());
  const auto named = platform::load_trusted_roots();
  ASSERT_TRUE(named) << named.error();
  // Equality shows three things at once: the empty folder is no error, the second folder is
  // reached, and the store's other certificates are not added when folders are named.
  EXPECT_EQ(*named, first);
}

} // namespace
} // namespace velmorix::cli
