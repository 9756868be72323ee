// The Windows half of platform: names through the wide calls (drive letters, "\", device names, long and
// non-ASCII names, unpaired surrogates), APPDATA alone, the access list of the user alone, the lock, and
// reparse points as far as the system lets a test make them.
#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/platform_roots.hpp"
#include "cli/base/platform_roots_windows.hpp"
#include "cli/base/platform_windows.hpp"

#include "tests/cli/base/trailing_names.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/test_environment.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;
namespace win = platform::windows;
using test::bytes_of;

// Wine's ntdll has an export that Windows' has not.
bool under_wine() {
  // GetModuleHandleW adds no reference to the module, so there is nothing to release. Tests ask
  // this where Wine's file system or access lists behave differently, and then skip or check less.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WindowsNames : public ::testing::Test {
protected:
  // The scratch folder as UTF-8 text, with "\" between its parts.
  std::string root_text() const { return platform::path_text(m_root); }
  // Declared ahead of m_root because members are initialised in order of declaration and m_root
  // takes its path from here. Each test gets a fixture object of its own, which is why tests can
  // count the exact entries in the folder.
  velmorix::test::ScratchFolder m_scratch{"windows"};
  const fs::path m_root = m_scratch.path();
};

TEST_F(WindowsNames, EverySpellingOfADrivePathFindsTheSameFile) {
  ASSERT_TRUE(platform::make_folders(m_root / "a" / "b"));
  ASSERT_TRUE(platform::write_new_file(m_root / "a" / "b" / "f.txt", bytes_of("four")));
  const std::string root = root_text();
  ASSERT_GE(root.size(), 3u);
  // The spellings below suit a path such as "C:\x": the first letter is changed as a drive letter,
  // and "\\?\" is put straight in front. A scratch folder on a network share has another form and
  // stops the test here.
  ASSERT_EQ(root.substr(1, 2), ":\\") << root;
  std::string forward = root;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::string lower_drive = root;
  // std::tolower needs a value that fits unsigned char, and a plain char may be negative, hence
  // the inner cast. "C:\x" becomes "c:\x".
  lower_drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_drive[0])));
  // The system takes a path behind "\\?\" literally, with no handling of "/", "." or "..", so that
  // spelling has backslashes throughout and no dot parts.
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
  // The status may fail or succeed for these names, and both are accepted; what may not happen is
  // that a success calls the name a file. The read has to fail in either case, with the extension
  // in "NUL.txt" and in either letter case.
  for (const char* name : {"NUL", "nul", "CON", "NUL.txt"}) {
    SCOPED_TRACE(name);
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
  // Each name makes a full round trip: text to path, path to a file on disk, and the folder's
  // listing back to the same path. U+00C5 and U+212B stand in one name because normalisation would
  // turn the second into the first, and the comparison of bytes would then fail.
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
    // Holds because each pass removes its file at the end; a file left by the pass before would
    // make this two.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, c.name);
    EXPECT_EQ(platform::path_from_text(listed->front().name), path.filename());
    EXPECT_EQ(platform::remove_file(path), true);
  }
}

TEST_F(WindowsNames, ALoneSurrogateInANameComesBackWhole) {
  // Names Windows allows and UTF-8 cannot hold: kept as the three bytes UTF-8 would give the surrogate.
  const struct {
    // The bytes follow UTF-8's three-byte pattern. 0xD800 splits into 0xD, 0x20 and 0x00, which
    // gives ED A0 80; 0xDC00 splits into 0xD, 0x30 and 0x00, which gives ED B0 80. A high
    // surrogate followed by a low one would be a pair and one character, so the last row puts the
    // low one first.
    std::string name;
    std::wstring wide;
    std::string shown; // for the user: each lone surrogate as U+FFFD
  } cases[] = {
      {"lone \xED\xA0\x80 high", L"lone \xD800 high", "lone \uFFFD high"},
      {"lone \xED\xB0\x80", L"lone \xDC00", "lone \uFFFD"},
      {"\xED\xB0\x80\xED\xA0\x80", L"\xDC00\xD800", "\uFFFD\uFFFD"}, // the wrong order is two lone ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = platform::path_from_text(c.name);
    EXPECT_EQ(path.native(), c.wide);
    EXPECT_EQ(platform::path_bytes(path), c.name);
    EXPECT_EQ(platform::path_text(path), c.shown);
  }
  // The loop above converts names in memory and touches no disk, so it runs under Wine too. The
  // loop below needs a file system that stores UTF-16 names as given.
  if (under_wine()) {
    GTEST_SKIP() << "Wine keeps names as UTF-8 on the Linux disk, where a lone surrogate cannot stand";
  }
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
  // Each part adds at least 92 characters with its separator, so six add 552, and the file name
  // below adds 205 more. That puts the file at least 757 characters beyond the root, which the
  // check on native().size() confirms before any call is tried.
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
  // The order matters for the checks below. The first move frees the name, a second file of 5
  // bytes takes it, the move that may not replace is refused, and the one that may replace then
  // wins. A size of 5 in the listing is "again", where the 4 of "deep" would mean that the old
  // file had stayed.
  ASSERT_TRUE(platform::move_no_replace(file, moved));
  ASSERT_TRUE(platform::write_new_file(file, bytes_of("again")));
  EXPECT_EQ(platform::move_no_replace(file, moved).error(), std::errc::file_exists);
  ASSERT_TRUE(platform::rename_replacing(file, moved));
  const auto listed = platform::list_folder(deep);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, std::string(200, 'm') + ".txt");
  EXPECT_EQ(listed->front().status.size, 5u);
  EXPECT_EQ(platform::remove_file(moved), true);
  // A file that is already gone is an answer, false, and not an error, so callers can remove
  // without looking first.
  EXPECT_EQ(platform::remove_file(moved), false);
}

TEST(WindowsConfigFolder, IsAppDataAloneWithNoOtherFallback) {
  // The two fields are compared as text, so a folder has to come back with the separators it was
  // given: "D:/roaming" keeps its forward slash. A value without both a drive and a root, or
  // without a server and share, gives no folder.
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
    // Both are set to usable absolute paths, so a fallback to either would give a folder in the
    // rows that expect none.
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
  // The empty value is here to be told apart from an unset variable: it comes back as an empty
  // string, while the last check, after the variable is removed, expects nullopt. The same text
  // has to come through the plain and the secret reader.
  for (const std::string value : {"plain", "Gr\u00FC\u00DFe \U0001F600", ""}) {
    SCOPED_TRACE(value);
    environment.set("VELMORIX_TEST_VALUE", value.c_str());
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
  // The SID as text, such as "S-1-5-18", and the AceFlags byte of the entry, which holds the
  // inheritance bits. Entries stay in the order of the list.
  std::vector<std::pair<std::string, BYTE>> allowed;
};

// The system allocates the text and the caller frees it with LocalFree, so it is copied to UTF-8
// first. A failure gives a marker in place of a SID, which then shows up in the failed comparison.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return "(no SID)";
  }
  std::string out = platform::path_text(text);
  LocalFree(text);
  return out;
}

// Reads the list back from the disk through the system, not through platform, so a mistake in
// platform's own code cannot hide itself. The list returned by the call points into the
// descriptor: it is not freed by itself, and it must not be used once the descriptor is freed. The
// entries are copied out as text before that.
std::optional<AccessList> access_list(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  AccessList list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.protected_list = (control & SE_DACL_PROTECTED) != 0;
  // A descriptor without a list leaves the pointer null, and the result then has no entries.
  // Entries of other types, such as those that deny, are passed over.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // SidStart is the first part of a SID of varying length that lies inside the entry itself,
      // so its address is the address of the SID.
      list.allowed.emplace_back(sid_text(&allowed->SidStart), allowed->Header.AceFlags);
    }
  }
  LocalFree(descriptor);
  return list;
}

// The user's SID as text, taken from the token of this process, for comparison with the SIDs found
// in access lists.
std::string current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  // Called with no buffer this fails on purpose and reports the size needed; the second call fills
  // a buffer of that size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  // The SID pointer leads into the same buffer as the structure, so the text has to be made while
  // the buffer is alive.
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// What the program hands to the system when it makes its own files and folders, read back field by field: Wine
// keeps no access list given at creation, so this is where the list itself is checked.
TEST(WindowsOwnerOnly, TheAccessListNamesTheUserAloneAndTakesNothingFromItsFolder) {
  const std::string user = current_user_sid();
  // Each row states one list twice, as fields and as the system's text form, and both are
  // compared. "P" matches the protected flag, "FA" the full access mask and "OICI" the two
  // inheritance flags. A folder passes its entry on to what is made inside it; a file has nothing
  // inside it, so its flags are 0.
  const struct {
    win::OwnerOnly::For what;
    std::string text;
    BYTE inherits;
  } cases[] = {
      {win::OwnerOnly::For::file, "O:" + user + "D:P(A;;FA;;;" + user + ")", 0},
      {win::OwnerOnly::For::folder, "O:" + user + "D:P(A;OICI;FA;;;" + user + ")",
       OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto owner = win::OwnerOnly::make(c.what);
    ASSERT_TRUE(owner) << owner.error().message();
    // The attributes and the descriptor behind them belong to `owner`, which therefore stays alive
    // to the end of the pass.
    const SECURITY_ATTRIBUTES* attributes = owner->attributes();
    ASSERT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(attributes->bInheritHandle);
    const PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
    ASSERT_NE(descriptor, nullptr);
    ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));

    PSID owner_sid = nullptr;
    // Starts as TRUE so that the later check passes only if the system has written FALSE: the
    // owner was named outright and not filled in by default.
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner_sid, &defaulted));
    ASSERT_NE(owner_sid, nullptr);
    EXPECT_EQ(sid_text(owner_sid), user);
    EXPECT_FALSE(defaulted);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the list would take entries from the folder's";
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr) << "no list at all would let everyone in";
    // One entry exactly: a second one, for any other account, would widen access even with the
    // user's own entry correct.
    ASSERT_EQ(dacl->AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(header->AceFlags, c.inherits);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_EQ(sid_text(const_cast<DWORD*>(&allowed->SidStart)), user);

    wchar_t* text = nullptr;
    // The flags limit the text to the owner and the access list, so a group or an audit list would
    // not appear in it and the comparison stays exact. The text is allocated by the system and
    // freed below.
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(platform::path_text(text), c.text);
    LocalFree(text);
  }
}

TEST_F(WindowsNames, TheKeysFilesAndFoldersAreForTheUserAlone) {
  const fs::path folder = m_root / "Velmorix";
  ASSERT_TRUE(platform::make_private_folder(folder));
  ASSERT_TRUE(platform::write_new_file(folder / "key", bytes_of("k")));
  // The holder is a temporary and is gone after this statement. The file itself has to stay, since
  // its access list is read below.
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
    if (under_wine()) {
      // Wine keeps no access list given at creation: it turns the list into the Linux mode and shows one made
      // from that mode, the local system beside the owner. A file made with no list of ours is open to others,
      // and Wine shows Everyone (S-1-1-0) on it.
      for (const auto& entry : list->allowed) {
        EXPECT_TRUE(entry.first == user || entry.first == "S-1-5-18") << entry.first << " may open it";
      }
      // Under Wine the check ends with who may open the file; the protected flag, the number of
      // entries and the inheritance bits are compared on Windows.
      continue;
    }
    EXPECT_TRUE(list->protected_list);
    ASSERT_EQ(list->allowed.size(), 1u);
    EXPECT_EQ(list->allowed[0].first, user);
    // The mask leaves the two bits that say whether files and folders inside receive the entry;
    // other bits of the flags byte do not matter here.
    EXPECT_EQ(list->allowed[0].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), c.inherits);
  }
}

TEST_F(WindowsNames, ASecondLockWaitsForTheFirstToBeLetGo) {
  const fs::path path = m_root / "sent.lock";
  auto first = platform::lock_file(path);
  ASSERT_TRUE(first) << first.error().message();
  // Each holder writes down what it did, in the order it happened.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  // Called from both threads. The mutex protects the vector and gives the events one order, which
  // is what the final comparison reads. The lambda holds references to locals of this test, so the
  // thread has to be joined before they go out of scope.
  const auto note = [&](std::string event) {
    const std::lock_guard held(lock);
    events.push_back(std::move(event));
    changed.notify_all();
  };
  std::thread second([&] {
    note("second asks");
    const auto got = platform::lock_file(path);
    note(got ? "second holds" : "second failed: " + got.error().message());
  });
  {
    std::unique_lock held(lock);
    // Makes sure that "second asks" is written before the first holder goes on. The condition is
    // tested before waiting, so a notification sent too early is not lost.
    changed.wait(held, [&] { return !events.empty(); });
  }
  // Time for a lock that does not wait to be taken; one that waits is still waiting after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Written down before the lock is closed. The other way round, the second thread could take the
  // lock and note "second holds" first, and a correct lock would fail the test.
  note("first lets go");
  ASSERT_TRUE(first->close());
  second.join();
  EXPECT_EQ(events, (std::vector<std::string>{"second asks", "first lets go", "second holds"}));
}

TEST_F(WindowsNames, OthersMayReadAndDeleteAFileOpenForWriting) {
  const fs::path path = m_root / "shared";
  // This handle stays open to the end of the test. Windows checks sharing in both directions: the
  // writer must permit others to read and delete, and a reader must permit the writing that is
  // already going on.
  auto writing = platform::create_new(path, platform::Access::usual);
  ASSERT_TRUE(writing) << writing.error().message();
  ASSERT_TRUE(writing->write_all(bytes_of("data")));
  auto reading = platform::open_for_reading(path);
  ASSERT_TRUE(reading) << reading.error().message();
  const auto read = platform::read_file(path, platform::Opening::as_named);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->view(), "data");
  // Both handles, the writer's and the reader's, are still open here, so both must have been
  // opened with delete sharing for the removal to succeed.
  EXPECT_EQ(platform::remove_file(path), true);
}

TEST_F(WindowsNames, AFolderOrALinkIsNoFileOfTheDataFolder) {
  ASSERT_TRUE(platform::make_folders(m_root / "folder"));
  EXPECT_EQ(platform::read_file(m_root / "folder", platform::Opening::own_file).error(), std::errc::is_a_directory);
  ASSERT_TRUE(platform::write_new_file(m_root / "target", bytes_of("t")));
  // Success of the call is not enough, so the link is looked up as well. The flag asks for a link
  // without administrator rights, which the system grants when it is set up for developers;
  // elsewhere the call fails and the rest is skipped.
  if (!CreateSymbolicLinkW((m_root / "link").c_str(), (m_root / "target").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !platform::path_status(m_root / "link")) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine 8 reports one made and makes none)";
  }
  const auto status = platform::path_status(m_root / "link");
  EXPECT_EQ(status->kind, platform::FileStatus::Kind::other);
  // The target is an ordinary readable file, so the refusal comes from the link and not from what
  // it leads to. path_status likewise describes the link itself, and open_for_reading refuses it
  // with the same code.
  EXPECT_EQ(platform::read_file(m_root / "link", platform::Opening::own_file).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::open_for_reading(m_root / "link").error(), std::errc::too_many_symbolic_link_levels);
}

TEST_F(WindowsNames, TrustedRootsComeFromTheRootStoreOrFromFoldersSeparatedBySemicolons) {
  test::Environment environment;
  // With both variables removed the roots come from the system's store. That result then supplies
  // a real certificate for the second half, so no certificate has to be kept with the tests.
  environment.set("SSL_CERT_FILE", nullptr);
  environment.set("SSL_CERT_DIR", nullptr);
  const auto store = platform::load_trusted_roots();
  ASSERT_TRUE(store) << store.error();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----\n";
  ASSERT_TRUE(store->starts_with(begin));
  // The end marker includes its line feed, so the piece is one whole block up to and including
  // that line feed, and its bytes can be compared exactly with what is loaded later.
  const std::string first = store->substr(0, store->find(end) + end.size());

  // One certificate of the store in the second of two folders, the first empty.
  ASSERT_TRUE(platform::make_folders(m_root / "empty"));
  ASSERT_TRUE(platform::make_folders(m_root / "certs"));
  ASSERT_TRUE(platform::write_new_file(m_root / "certs" / "one.pem", bytes_of(first)));
  // The separator is ";" because ":" already stands in each drive path.
  const std::string folders = root_text() + "\\empty;" + root_text() + "\\certs";
  environment.set("SSL_CERT_DIR", folders.c_str());
  const auto named = platform::load_trusted_roots();
  ASSERT_TRUE(named) << named.error();
  // Equality shows three things at once: the empty folder is no error, the second folder is
  // reached, and nothing from the system's store is mixed in once a folder is named.
  EXPECT_EQ(*named, first);
}

TEST(WindowsSystemErrors, TextsComeInTheUsersLanguageAsUtf8) {
  // The system's own words, turned into UTF-8 here by the system itself: the known answer comes from outside.
  const auto independent = [](DWORD code, LANGID language) -> std::optional<std::string> {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores the address of its own buffer through this argument,
    // which explains the cast of a pointer to a pointer, and LocalFree releases it. IGNORE_INSERTS
    // leaves placeholders such as %1 as they are, since no arguments are passed for them.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) {
      return std::nullopt;
    }
    // The first call measures and the second converts. The length is passed outright, so no
    // terminating zero is counted or copied.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    LocalFree(text);
    // System texts end in a line break and usually a full stop: "Access is denied.\r\n" becomes
    // "Access is denied". One ASCII full stop is taken off; a text that ends in another script's
    // full stop keeps it. system_message has to trim the same way to match.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
    if (out.ends_with('.')) {
      out.pop_back();
    }
    return out;
  };
  const auto beyond_ascii = [](const std::string& text) {
    // Without the cast a signed char above 0x7F would be negative and the comparison would be
    // false for it.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  const LANGID languages[] = {MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT),
                              MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)};
  int beyond = 0;
  for (const LANGID language : languages) {
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_SHARING_VIOLATION}}) {
      SCOPED_TRACE(std::to_string(language) + " " + std::to_string(code));
      const auto expected = independent(code, language);
      if (!expected) {
        continue; // the system has no text in that language
      }
      EXPECT_EQ(win::system_message(code, language), *expected);
      beyond += beyond_ascii(*expected) ? 1 : 0;
    }
  }
  // Zero means that no text compared held a character beyond ASCII, so the conversion to UTF-8 was
  // not really put to the test. The run is then reported as skipped and not as passed.
  if (beyond == 0) {
    GTEST_SKIP() << "this system has no error text beyond ASCII in the languages tried";
  }
}

TEST_F(WindowsNames, TheSystemsErrorsComeWithTheirTextsInUtf8) {
  const auto read = platform::read_file(m_root / "missing", platform::Opening::own_file);
  ASSERT_FALSE(read);
  // Compared by address, because two error categories are equal when they are the same object. The
  // next check relies on that category translating the Windows code into the portable one.
  EXPECT_EQ(&read.error().category(), &win::system_category());
  EXPECT_EQ(read.error(), std::errc::no_such_file_or_directory);
  // Language 0 leaves the choice of language to the system, so the same words are expected on both
  // sides whatever language is in use. The socket error below goes through the same lookup.
  EXPECT_EQ(read.error().message(), win::system_message(ERROR_FILE_NOT_FOUND, 0));
  EXPECT_EQ(platform::system_error_text(WSAECONNREFUSED), win::system_message(WSAECONNREFUSED, 0));
}

// What an open of the name itself met decides how the file is read: the tag's name-surrogate bit, not the
// reparse point alone, makes a link.
TEST(WindowsReading, WhatAnOpenMetDecidesHowTheFileIsRead) {
  constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY;
  // The surrogate bit is 0x20000000. The tags for symbolic links and junctions begin with hex A,
  // which contains it; 0x9000601A and 0x80000013 do not, so their files are filtered and not
  // links. The rows also fix the precedence: a link that is also a folder counts as a link, a
  // cloud folder as a folder, and a tag without the reparse attribute is ignored.
  const struct {
    const char* what;
    DWORD type, attributes, tag;
    win::Opened opened;
  } cases[] = {
      {"a plain file", FILE_TYPE_DISK, FILE_ATTRIBUTE_ARCHIVE, 0, win::Opened::file},
      {"a symbolic link", FILE_TYPE_DISK, reparse, IO_REPARSE_TAG_SYMLINK, win::Opened::link},
      {"a junction", FILE_TYPE_DISK, reparse | folder, IO_REPARSE_TAG_MOUNT_POINT, win::Opened::link},
      {"a link to a folder", FILE_TYPE_DISK, reparse | folder, IO_REPARSE_TAG_SYMLINK, win::Opened::link},
      {"a OneDrive placeholder", FILE_TYPE_DISK, reparse, 0x9000601A /* IO_REPARSE_TAG_CLOUD_6 */,
       win::Opened::filtered_file},
      {"a deduplicated file", FILE_TYPE_DISK, reparse, 0x80000013 /* IO_REPARSE_TAG_DEDUP */,
       win::Opened::filtered_file},
      {"a compact (WOF) file", FILE_TYPE_DISK, reparse, 0x80000017 /* IO_REPARSE_TAG_WOF */,
       win::Opened::filtered_file},
      {"a cloud folder", FILE_TYPE_DISK, reparse | folder, 0x9000601A, win::Opened::folder},
      {"a folder", FILE_TYPE_DISK, folder, 0, win::Opened::folder},
      {"the reparse flag with a surrogate tag left over", FILE_TYPE_DISK, 0, IO_REPARSE_TAG_SYMLINK, win::Opened::file},
      {"a pipe", FILE_TYPE_PIPE, 0, 0, win::Opened::not_on_disk},
      {"a console", FILE_TYPE_CHAR, 0, 0, win::Opened::not_on_disk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(win::what_was_opened(c.type, c.attributes, c.tag), c.opened);
  }
}

// Wine makes no link, so the decision for the program's own files is fed what the open would meet.
TEST(WindowsReading, AFileOfTheProgramsOwnIsNeverReadThroughALink) {
  // An empty `refused` means that the file may be read. Filtered files are let through because
  // their name still stands for the file itself, while a link's name leads elsewhere. The codes
  // for a link and a folder are the ones read_file gives in the tests that use real ones.
  const struct {
    win::Opened opened;
    std::optional<std::errc> refused;
  } cases[] = {
      {win::Opened::file, std::nullopt},
      {win::Opened::filtered_file, std::nullopt},
      {win::Opened::link, std::errc::too_many_symbolic_link_levels},
      {win::Opened::folder, std::errc::is_a_directory},
      {win::Opened::not_on_disk, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.opened));
    const auto refused = win::own_file_refusal(c.opened);
    ASSERT_EQ(refused.has_value(), c.refused.has_value());
    if (refused) {
      EXPECT_EQ(*refused, *c.refused);
    }
  }
}

TEST_F(WindowsNames, ASecondOpenReadsOnlyTheFileTheFirstOneSaw) {
  const fs::path path = m_root / "placeholder.txt";
  ASSERT_TRUE(platform::write_new_file(path, bytes_of("first")));
  // Opens the name itself, without letting a reparse point redirect it. Delete sharing is needed
  // because the file is renamed below while this handle is still open.
  const win::Handle first(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  ASSERT_TRUE(first.is_open());
  {
    auto second = win::reopen_through_filter(path, first.get());
    ASSERT_TRUE(second) << second.error().message();
    const auto read = win::read_all(second->get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), "first");
  }
  // Another file put in its place between the two opens is not read.
  ASSERT_TRUE(platform::move_no_replace(path, m_root / "moved.txt"));
  ASSERT_TRUE(platform::write_new_file(path, bytes_of("other")));
  // The first handle still refers to the file now called moved.txt, while the path leads to the
  // new one. The second open has to notice that they are two files and refuse, or it would return
  // "other" for a file that was never checked.
  const auto swapped = win::reopen_through_filter(path, first.get());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), std::errc::no_such_file_or_directory);
}

TEST(WindowsRename, AStepThatAnotherProgramHoldsUpIsTriedAgainForAboutTwoSeconds) {
  using std::chrono::milliseconds;
  // Waits that double from 10 ms, stop growing at 500 and are cut to fit 2000 in all agree with
  // the rows. Two failures cost 10 + 20 = 30 ms and three tries. A file held for good costs 10,
  // 20, 40, 80, 160, 320, 500, 500 and 370 ms: nine waits between ten tries.
  const struct {
    const char* what;
    std::vector<DWORD> failures; // one try each, then success
    bool done;
    milliseconds waited;
    std::size_t tries;
  } cases[] = {
      {"at once", {}, true, milliseconds{0}, 1},
      {"a scanner holds the file for a moment",
       {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED},
       true,
       milliseconds{30},
       3},
      {"another error is no wait", {ERROR_FILE_NOT_FOUND}, false, milliseconds{0}, 1},
      {"held for good", std::vector<DWORD>(100, ERROR_ACCESS_DENIED), false, milliseconds{2000}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t tries = 0;
    std::vector<milliseconds> waits;
    // The wait is passed in as a function, so the test records each length and takes no real time.
    const auto done = win::retry_while_held(
        [&]() -> tl::expected<void, std::error_code> {
          const std::size_t at = tries++;
          // Once the list is used up each further try succeeds. The 100 entries of the last row
          // outnumber the tries, so success is out of reach there.
          if (at < c.failures.size()) {
            return win::failure(c.failures[at]);
          }
          return {};
        },
        [&](milliseconds wait) { waits.push_back(wait); });
    EXPECT_EQ(done.has_value(), c.done);
    EXPECT_EQ(tries, c.tries);
    milliseconds waited{0};
    for (std::size_t i = 0; i < waits.size(); ++i) {
      waited += waits[i];
      EXPECT_LE(waits[i], milliseconds{500});
      // The wait that brings the total to 2000 ms is left out of this check, because it may be cut
      // short to end on the limit: 370 after 500 in the example above.
      if (i > 0 && waited < milliseconds{2000}) {
        EXPECT_GE(waits[i], waits[i - 1]) << "the waits grow";
      }
    }
    EXPECT_EQ(waited, c.waited);
    if (!c.done && !c.failures.empty()) {
      // After giving up, the caller gets the system's own error from the last try and not a
      // general one about time running out.
      EXPECT_EQ(done.error(),
                win::error_of(c.failures.back() == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED));
    }
  }
}

TEST_F(WindowsNames, AFileThatAnotherProgramHasOpenIsReplaced) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine renames with no POSIX semantics, and refuses to replace a file that is open";
  }
  const fs::path target = m_root / "sent.json";
  ASSERT_TRUE(platform::write_new_file(target, bytes_of("old")));
  ASSERT_TRUE(platform::write_new_file(m_root / "sent.new", bytes_of("new")));
  // As a scanner or an editor holds it: sharing everything.
  const win::Handle reader(CreateFileW(target.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
  ASSERT_TRUE(reader.is_open());
  // The reader's handle stays open across the rename. POSIX semantics let the new file take the
  // name at once, while the handle keeps the old contents.
  const auto replaced = platform::rename_replacing(m_root / "sent.new", target);
  ASSERT_TRUE(replaced) << replaced.error().message();
  // Opens by name again, so it reaches the file that was moved in, whatever the reader still
  // holds.
  const auto read = platform::read_file(target, platform::Opening::own_file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), "new");
}

TEST_F(WindowsNames, APartFileThatAnotherProgramHasOpenIsClearedAwayAtOnce) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine deletes with no POSIX semantics";
  }
  const fs::path part = m_root / "x.velmorix-part";
  ASSERT_TRUE(platform::write_new_file(part, bytes_of("left")));
  // As a scanner holds the part file an ended run left: the name must not stay behind it.
  const win::Handle reader(CreateFileW(part.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
  ASSERT_TRUE(reader.is_open());
  EXPECT_EQ(platform::remove_unlocked(part), platform::Cleared::removed);
  // The reader is still open here. A deletion without POSIX semantics would keep the name taken
  // until the last handle closed, and making a new file under it would fail.
  const auto made = platform::create_locked(part);
  EXPECT_TRUE(made) << made.error().message();
}

TEST(WindowsNamesOfFiles, AShortAliasIsNoOwnName) {
  // `reached_by` is the name that was asked for and `own` the one the file carries. A difference
  // in letter case still makes it the file's own name; a short alias or a missing final dot does
  // not.
  const struct {
    std::wstring reached_by, own;
    bool own_name;
  } cases[] = {
      {L"longfilename.txt", L"longfilename.txt", true}, {L"LONGFILENAME.TXT", L"longfilename.txt", true},
      {L"\u00C4rger.txt", L"\u00E4rger.txt", true}, // letter case beyond ASCII too
      {L"LONGFI~1.TXT", L"longfilename.txt", false},    {L"notes", L"notes.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::path_text(c.reached_by));
    EXPECT_EQ(win::is_own_name(c.reached_by, c.own), c.own_name);
  }
}

TEST_F(WindowsNames, AShortAliasOfAnotherFileIsNotWrittenOver) {
  const fs::path own = m_root / "longfilename.txt";
  ASSERT_TRUE(platform::write_new_file(own, bytes_of("the user's")));
  // The returned length leaves out the terminating zero, so resizing to it cuts the unused rest of
  // the buffer. Zeros left behind would become part of the file name.
  std::wstring alias(MAX_PATH, L'\0');
  const DWORD length = GetShortPathNameW(own.c_str(), alias.data(), static_cast<DWORD>(alias.size()));
  ASSERT_GT(length, 0u);
  alias.resize(length);
  const fs::path alias_path(alias);
  // A file system without short names returns the long name, and the first half of the condition
  // catches that. The second half makes sure that the alias really leads to a file when joined to
  // the long folder path.
  if (alias_path.filename() == own.filename() || !platform::path_status(m_root / alias_path.filename())) {
    GTEST_SKIP() << "this file system gives no file a short name";
  }
  ASSERT_TRUE(platform::write_new_file(m_root / "part", bytes_of("received")));
  // Replacing by the alias would destroy a file whose visible name nobody mentioned, so it is
  // refused as if that name were taken. The refusal leaves "part" where it is, and the second
  // rename below uses it again.
  const auto replaced = platform::rename_replacing(m_root / "part", m_root / alias_path.filename());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), std::errc::file_exists);
  EXPECT_EQ(platform::read_file(own, platform::Opening::own_file)->view(), "the user's");
  // The same name in other letters is the file itself.
  ASSERT_TRUE(platform::rename_replacing(m_root / "part", m_root / "LONGFILENAME.TXT"));
  EXPECT_EQ(platform::read_file(own, platform::Opening::own_file)->view(), "received");
}

TEST_F(WindowsNames, NamesAppendedToAVerbatimFolderReachTheSystemUnchanged) {
  const fs::path folder = platform::verbatim_folder(m_root);
  EXPECT_TRUE(folder.native().starts_with(L"\\\\?\\")) << root_text();
  EXPECT_EQ(platform::path_text(folder), root_text());
  // Applying the function twice changes nothing, so callers may pass a folder that is already
  // verbatim. The prefix is for the system alone: path_text drops it, and turns the form for
  // network shares back into the usual two backslashes.
  EXPECT_EQ(platform::verbatim_folder(folder).native(), folder.native());
  EXPECT_EQ(platform::path_text(fs::path(L"\\\\?\\UNC\\server\\share\\x")), "\\\\server\\share\\x");
  const test::TrailingNames trailing(folder);
  if (!trailing.written()) {
    GTEST_SKIP() << "this file system keeps no name that ends in a dot or a space";
  }
  const auto& cases = trailing.files();
  const auto listed = platform::list_folder(folder);
  ASSERT_TRUE(listed);
  // Fewer entries than names means that the file system has folded several names into one, as with
  // "x" and "x." where the final dot is dropped. Reading each of them back would then prove
  // nothing about the path.
  if (listed->size() != std::size(cases)) {
    GTEST_SKIP() << "this file system folds a name's trailing dots and spaces away";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    const auto read = platform::read_file(folder / c.name, platform::Opening::own_file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->view(), c.bytes);
  }
}

TEST(WindowsTerminal, APipeOfATerminalThatShowsWhatIsTypedIsKnownByItsName) {
  // The rows mark out the accepted form: one leading backslash, "msys-" or "cygwin-", an
  // identifier, "pty" with a number, "-from-master" and possibly "-nat" at the end. The whole name
  // has to fit, so a device path in front, a missing backslash or "pty" without a number is
  // refused.
  const struct {
    std::wstring name;
    bool terminal;
  } cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-from-master", true},
      {L"\\cygwin-e022582115c10879-pty12-from-master", true},
      {L"\\msys-1888ae32e00d56aa-pty0-from-master-nat", true}, // the pipe it gives a program not of its runtime
      {L"\\msys-1888ae32e00d56aa-pty0-to-master", false},      // the terminal's output, not its input
      {L"\\msys-1888ae32e00d56aa-pty0-to-master-nat", false},
      {L"\\msys-1888ae32e00d56aa-5968-pipe-0x1", false}, // a pipe between two programs
      {L"\\msys-1888ae32e00d56aa-pty-from-master", false},
      {L"\\other-1888ae32e00d56aa-pty0-from-master", false},
      {L"msys-1888ae32e00d56aa-pty0-from-master", false},
      {L"\\Device\\NamedPipe\\msys-1-pty0-from-master", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::path_text(c.name));
    EXPECT_EQ(win::is_terminal_pipe_name(c.name), c.terminal);
  }
}

// The roots of one store less those of another: a root placed in both is not trusted.
std::vector<std::string> pem_blocks(const std::string& pem) {
  std::vector<std::string> blocks;
  const std::string end = "-----END CERTIFICATE-----\n";
  // Each pass takes the text up to and including the next end marker and continues right after it,
  // so the blocks joined together give the input again. Text after the last marker is dropped, and
  // an empty input gives no blocks.
  for (std::size_t at = 0; at < pem.size();) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos) {
      break;
    }
    blocks.push_back(pem.substr(at, stop + end.size() - at));
    at = stop + end.size();
  }
  return blocks;
}

// Turns one PEM block into the certificate's binary form, which the Windows store functions take
// and which can be compared byte for byte. The BIO reads from the string without copying it, so
// `pem` has to outlive it. A block that does not parse gives an empty string.
std::string der_of(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
  // Starts as null so that i2d_X509 allocates the buffer itself; it is freed with OPENSSL_free
  // after the copy. A negative length, the sign of failure, is raised to 0.
  unsigned char* der = nullptr;
  const int length = cert ? i2d_X509(cert.get(), &der) : 0;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

TEST_F(WindowsNames, ARootThatTheSystemDistrustsIsNotTrusted) {
  test::Environment environment;
  environment.set("SSL_CERT_FILE", nullptr);
  environment.set("SSL_CERT_DIR", nullptr);
  const auto store = platform::load_trusted_roots();
  ASSERT_TRUE(store) << store.error();
  const auto blocks = pem_blocks(*store);
  // Two roots are needed: one to distrust and one that must survive, since a loader that dropped
  // everything would otherwise pass.
  ASSERT_GE(blocks.size(), 2u);
  const std::string distrusted = der_of(blocks[0]), trusted = der_of(blocks[1]);

  const auto memory_store = [] { return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr); };
  const auto add = [](HCERTSTORE to, const std::string& der) {
    return CertAddEncodedCertificateToStore(to, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                            nullptr) != FALSE;
  };
  const HCERTSTORE roots = memory_store(), disallowed = memory_store();
  ASSERT_TRUE(add(roots, distrusted) && add(roots, trusted) && add(disallowed, distrusted));
  platform::roots::Roots kept;
  // Both stores live in memory, so this part changes nothing on the system and runs on Windows as
  // well as under Wine. The certificate in both stores must be missing from `kept`, whose `seen`
  // set holds the binary forms.
  platform::roots::add_store(roots, disallowed, kept);
  EXPECT_EQ(kept.seen, (std::set<std::string>{trusted}));
  CertCloseStore(roots, 0);
  CertCloseStore(disallowed, 0);

  // The same through the user's own "Disallowed" store, where Wine lets a test put a root. Only in Wine's prefix,
  // which is the tests' own: on a real Windows this would distrust one of the user's real roots for a while.
  if (!under_wine()) {
    return;
  }
  // Opened anew for placing and for removing, because the first handle has to be closed before the
  // roots are loaded.
  const auto users = [] {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Disallowed");
  };
  HCERTSTORE placing = users();
  ASSERT_NE(placing, nullptr);
  ASSERT_TRUE(add(placing, distrusted));
  CertCloseStore(placing, 0); // Wine writes the store out when it is closed
  // The result is kept and checked after the clean-up. A failed ASSERT returns from the test at
  // once, and at this point that would leave the root distrusted for the tests that follow.
  const auto without = platform::load_trusted_roots();
  const HCERTSTORE removing = users();
  const PCCERT_CONTEXT placed = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(distrusted.data()), static_cast<DWORD>(distrusted.size()));
  const PCCERT_CONTEXT found =
      CertFindCertificateInStore(removing, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, placed, nullptr);
  if (found != nullptr) {
    // This call also frees the context it is given, so `found` is not freed again. `placed` is a
    // separate context, made to search with, and has its own release.
    CertDeleteCertificateFromStore(found);
  }
  CertFreeCertificateContext(placed);
  CertCloseStore(removing, 0);
  ASSERT_TRUE(without) << without.error();
  // The search is for the whole PEM block as the first load wrote it, so it relies on the same
  // certificate being written as the same text each time. The next check finds the second root in
  // that way.
  EXPECT_EQ(without->find(blocks[0]), std::string::npos);
  EXPECT_NE(without->find(blocks[1]), std::string::npos);
}

} // namespace
} // namespace velmorix::cli
