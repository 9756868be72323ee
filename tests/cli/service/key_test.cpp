/*
 * Checks how an API key is saved, found, read, proved and removed, and how a file is replaced,
 * using real files in a scratch folder. The fixture points the environment there before a test,
 * which then lays out files, makes its calls and compares the key, its source or the whole error
 * sentence. A load tries the file the user names, then VELMORIX_KEY, then the kept key file. The
 * environment and the umask belong to the whole process, so these tests cannot run side by side in
 * one process.
 */
#include "cli/service/key.hpp"

#include "cli/base/replace_file.hpp"

#include "tests/cli/test_environment.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/test_system.hpp"
#include "tests/cli/whole_file.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;
using test::read_whole;

// id 00..0f, secret 20..3f; the text and the bearer text were made with Python's hashlib and cryptography.
constexpr std::string_view k_key = "vlk_AAECAwQFBgcICQoLDA0ODyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4_aKxG1Q";
constexpr std::string_view k_bearer = "Bearer AAECAwQFBgcICQoLDA0ODw.CCMhtRIjJVWWIUF0HcTrmfCdWSQsINwRK_SeJWdZy2o";
constexpr std::string_view k_not_a_key =
    "That is not a Velmorix API key. A key begins with vlk_ and is shown once, when it is made on the account page.";

// A key whose id bytes are all `tag`, so a test can tell which source it came from.
std::string key_text(std::uint8_t tag) {
  // The secret must get its 32 bytes before the fill, which writes only into room that is there.
  // Tag 2, for example, gives an id whose first byte is 2, the value the source test compares. Tag
  // 0 would clash with that test's mark for an error.
  core::ApiKey key;
  key.id.fill(tag);
  key.secret = core::Secret(32);
  std::fill(key.secret.bytes().begin(), key.secret.bytes().end(), tag);
  return std::string(core::api_key_text(key).view());
}

// A text that does not parse fails the test but still gives back an empty key, so the caller never
// moves out of a result that holds an error.
core::ApiKey parsed(std::string_view text) {
  auto key = core::parse_api_key(text);
  EXPECT_TRUE(key);
  return key ? std::move(*key) : core::ApiKey{};
}

// An error ends in the system's own words; on Windows they are its words for its own errors (for a folder read as a
// file: access denied), so there only what comes before them is compared.
std::string up_to_system_text(const std::string& text) {
  // The cut is at the last ": ", so colons earlier in the text stay. A text without one, such as
  // k_not_a_key, makes rfind give npos and is compared whole on Windows too.
  return test::k_windows ? text.substr(0, text.rfind(": ")) : text;
}

// Any other kind of error gives a marker that equals no expected sentence, so the comparison fails
// and shows it instead of std::get throwing.
std::string error_text(const CliError& error) {
  const auto* message = std::get_if<CliError::Message>(&error.value);
  return message ? message->sentence : "(not a Message)";
}

// Points the data folder into a fresh folder and clears the key's variables; puts everything back after.
class KeyStore : public ::testing::Test {
protected:
  // Without this, a VELMORIX_KEY set on the machine would win over the kept key file, and a save
  // could land in the real user's folder. The appdata folder is only named here, not made, so each
  // test decides how much of the path exists.
  void SetUp() override {
    set("APPDATA", (m_root / "appdata").string().c_str());
    set("XDG_CONFIG_HOME", nullptr);
    set("HOME", nullptr);
    set("VELMORIX_KEY", nullptr);
  }

  void set(const std::string& name, const char* value) { m_environment.set(name, value); }
  fs::path folder() const { return m_root / "appdata" / "Velmorix"; }
  fs::path key_file() const { return folder() / "key"; }
  // Makes the folders above the file first. Binary mode keeps "\r\n" and bare "\n" as given on
  // each platform, which the line-end cases rely on.
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one breaks the
  // match with 0600 or 0700. If stat fails, the zeroed struct gives mode 0 after the failed check.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.string().c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  // Sorted because a directory iterator promises no order. Comparing the whole list also catches a
  // temporary file left behind.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stand before m_root, whose initializer reads it: members are made in the order they are
  // declared.
  velmorix::test::ScratchFolder m_scratch{"key"};
  const fs::path m_root = m_scratch.path();

private:
  test::Environment m_environment;
};

// Sets the process's file mode mask for one scope and puts the old one back even when an ASSERT
// leaves the test early.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  // decltype does not evaluate its operand, so this names the return type without changing the
  // mask.
  decltype(::umask(0)) old;
};

TEST_F(KeyStore, KeepsTheKeyForTheOwnerAloneAndLoadsItBack) {
  // With mask 0 the system trims nothing, so 0700 and 0600 must come from the save itself. Under a
  // mask of 077, a file asked for as 0666 would end up 0600 as well and hide the difference.
  Umask open_umask(0);
  const auto saved = save_key(parsed(k_key));
  ASSERT_TRUE(saved) << error_text(saved.error());
  EXPECT_EQ(*saved, key_file());
  EXPECT_EQ(read_whole(key_file()), std::string(k_key) + "\n");
  if (!test::k_windows) { // an access list there, checked by the Windows platform tests
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
  }
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"key"});

  // The answer has two layers: an error, or an optional that is empty when there is no key. Both
  // must be asserted before `**loaded` reaches the key.
  const auto loaded = load_key(std::nullopt);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  const LoadedKey& key = **loaded;
  EXPECT_EQ(core::show_id(key.key.id), "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(core::api_key_text(key.key).view(), k_key);
  EXPECT_EQ(key.source.kind, KeySource::Kind::KeyFile);
  EXPECT_EQ(text(key.source), key_file().string());
}

TEST_F(KeyStore, SavingReplacesTheOldKeyAndClosesAnOpenFolder) {
  if (test::k_windows) {
    GTEST_SKIP() << "modes are Linux's; a folder there on Windows keeps its access list";
  }
  write(key_file(), key_text(1) + "\n");
  // The modes are set by hand because write() leaves them to the machine's umask; starting open,
  // they show that the save tightens both the folder and the file.
  ASSERT_EQ(::chmod(folder().string().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(key_file().string().c_str(), 0644), 0);

  ASSERT_TRUE(save_key(parsed(k_key)));
  EXPECT_EQ(read_whole(key_file()), std::string(k_key) + "\n");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"key"});
}

TEST_F(KeyStore, TakesTheFirstSourceThatApplies) {
  // Each source holds its own tag: 1 in the option's file, 2 in the variable, 3 in the kept file.
  // The first id byte then tells which one was used.
  write(key_file(), key_text(3) + "\n");
  const fs::path option = m_root / "option-key";
  write(option, key_text(1) + "\n");
  const fs::path missing = m_root / "missing";

  // A source that is there but bad ends the search: a missing option file is an error even though
  // the variable holds good key 2. A variable that is empty or only white space counts as not set,
  // so the kept key 3 is loaded.
  const struct {
    const char* name;
    std::optional<fs::path> key_file;
    std::optional<std::string> environment;
    int id_byte; // 0: an error
    // The expected source text, or the expected error sentence when id_byte is 0.
    std::string source;
  } cases[] = {
      {"option over all", option, key_text(2), 1, "the file " + option.string()},
      {"missing option decides", missing, key_text(2), 0,
       "Could not read " + missing.string() + ": No such file or directory"},
      {"environment over kept", std::nullopt, key_text(2), 2, "VELMORIX_KEY"},
      {"environment around white space", std::nullopt, "\t " + key_text(2) + "\n", 2, "VELMORIX_KEY"},
      {"blank environment", std::nullopt, " \t ", 3, key_file().string()},
      {"empty environment", std::nullopt, "", 3, key_file().string()},
      {"bad environment decides", std::nullopt, "vlk_nope", 0, std::string(k_not_a_key)},
      {"kept", std::nullopt, std::nullopt, 3, key_file().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("VELMORIX_KEY", c.environment ? c.environment->c_str() : nullptr);
    const auto loaded = load_key(c.key_file);
    if (c.id_byte == 0) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(up_to_system_text(error_text(loaded.error())), up_to_system_text(c.source));
      continue;
    }
    ASSERT_TRUE(loaded) << error_text(loaded.error());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->key.id[0], c.id_byte);
    EXPECT_EQ(text((*loaded)->source), c.source);
  }
}

TEST_F(KeyStore, NoKeyAnywhereIsNoneAndNotAnError) {
  // Nothing has been written yet, so even the folder above the data folder is missing.
  const auto without_file = load_key(std::nullopt);
  ASSERT_TRUE(without_file);
  EXPECT_FALSE(without_file->has_value());
  write(m_root / "appdata" / "other", "x"); // the data folder itself is still missing
  const auto without_folder = load_key(std::nullopt);
  ASSERT_TRUE(without_folder);
  EXPECT_FALSE(without_folder->has_value());
}

TEST_F(KeyStore, ReadsTheFirstNonBlankLineOfAKeyFile) {
  const std::string key(k_key);
  // White space around the key is dropped, Unicode spaces included, but a byte-order mark counts
  // as text and spoils the key. Later lines are not looked at. A key file with nothing but blank
  // lines is an error, unlike a blank VELMORIX_KEY, which is passed over.
  const struct {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"key and line end", key + "\n", true},
      {"no line end", key, true},
      {"blank line, spaces, CR, second line", "\n  " + key + "  \r\nsomething else\n", true},
      {"CRLF blank lines", "\r\n\r\n" + key + "\r\n", true},
      {"Unicode white space around", "\xE2\x80\xA8\xC2\xA0" + key + "\xE3\x80\x80\n", true},
      {"only blank lines", "\n \r\n\t\n", false},
      {"empty", "", false},
      {"byte-order mark", "\xEF\xBB\xBF" + key + "\n", false},
      {"other text first", "my key:\n" + key + "\n", false},
      {"key with a character more", key + "x\n", false},
      {"two keys on a line", key + " " + key + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(key_file(), ignored);
    write(key_file(), c.content);
    const auto loaded = load_key(std::nullopt);
    if (c.loads) {
      ASSERT_TRUE(loaded) << error_text(loaded.error());
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ(core::api_key_text((*loaded)->key).view(), k_key);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(error_text(loaded.error()), k_not_a_key);
    }
  }
}

TEST_F(KeyStore, ReportsAKeyFileThatCannotBeRead) {
  const fs::path latin1 = m_root / "latin1";
  // The byte E9 opens a longer UTF-8 sequence that the line end cuts off. The key before it is
  // whole, so the encoding alone causes the error.
  write(latin1, std::string(k_key) + " caf\xE9\n");
  const fs::path long_line = m_root / "long";
  // Key and spaces make 65537 bytes, one more than 64 KiB (65536). Trimmed, the line would be a
  // good key, so the limit counts the white space too. The two blank lines before it are not the
  // "first line" of the message.
  write(long_line, "\n\n" + std::string(k_key) + std::string(65537 - k_key.size(), ' ') + "\n");
  const struct {
    const char* name;
    fs::path kept; // made a folder when it is the key file
    std::optional<fs::path> option;
    std::string error;
  } cases[] = {
      {"option not UTF-8", fs::path(), latin1,
       "Could not read " + latin1.string() + ": Invalid or incomplete multibyte or wide character"},
      {"option a folder", {}, m_root, "Could not read " + m_root.string() + ": Is a directory"},
      {"kept file not UTF-8", latin1, std::nullopt,
       "Could not read " + key_file().string() + ": Invalid or incomplete multibyte or wide character"},
      {"kept file a folder", key_file(), std::nullopt, "Could not read " + key_file().string() + ": Is a directory"},
      // Only the key's line is wanted, so no more than a line is read.
      {"option endless", {}, fs::path("/dev/zero"), "/dev/zero: the first line is longer than 64 KiB."},
      {"kept file with a long first line", long_line, std::nullopt,
       key_file().string() + ": the first line is longer than 64 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The last round may have left a file or a folder named key, and copy_file fails when its
    // target exists, so each round starts from an empty data folder.
    fs::remove_all(folder(), ignored);
    fs::create_directories(folder());
    // `kept` chooses the layout: the key file's own path puts a folder there, another path is
    // copied there, and an empty path leaves no kept file.
    if (c.kept == key_file()) {
      fs::create_directories(key_file());
    } else if (!c.kept.empty()) {
      fs::copy_file(c.kept, key_file());
    }
    const auto loaded = load_key(c.option);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(up_to_system_text(error_text(loaded.error())), up_to_system_text(c.error));
  }
}

TEST_F(KeyStore, TheKeptKeyFileIsOnlyARegularFileOfOurs) {
  if (test::k_windows) {
    GTEST_SKIP() << "no pipe stands in a folder on Windows, and Wine makes no links";
  }
  const fs::path given = m_root / "given";
  // The link's target holds a good key, so a refusal can only be about the link.
  write(given, std::string(k_key) + "\n");
  fs::create_directories(folder());
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(given, key_file()); },
       "Could not read " + key_file().string() + ": Too many levels of symbolic links"},
      // No writer ever comes: an open that waited would wait for ever.
      {"a pipe", [&] { ASSERT_EQ(std::system(("mkfifo '" + key_file().string() + "'").c_str()), 0); },
       "Could not read " + key_file().string() + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removing a link leaves its target alone, so `given` is still there for the named link at the
    // end.
    fs::remove(key_file(), ignored);
    // A failed ASSERT inside the pipe's lambda leaves only the lambda. The load would then find no
    // file, which is not an error, and the check below would fail.
    c.make();
    const auto loaded = load_key(std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(up_to_system_text(error_text(loaded.error())), up_to_system_text(c.error));
  }
  // A file the user names is theirs: a link is followed.
  const fs::path link = m_root / "link";
  fs::create_symlink(given, link);
  const auto loaded = load_key(link);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(core::api_key_text((*loaded)->key).view(), k_key);
}

TEST_F(KeyStore, ShowsAPathThatIsNotUtf8WithReplacementCharacters) {
  if (test::k_windows) {
    GTEST_SKIP() << "a Windows name is UTF-16: its lone surrogates are the Windows platform tests'";
  }
  // FF occurs in no valid UTF-8. The file is still opened by its real name; only the text shown
  // has U+FFFD in that byte's place.
  const fs::path odd = m_root / "k\xFFy";
  write(odd, std::string(k_key));
  const auto loaded = load_key(odd);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(text((*loaded)->source), "the file " + m_root.string() + "/k\xEF\xBF\xBDy");
}

TEST_F(KeyStore, WithoutAnyFolderThereIsNowhereToKeepTheKey) {
  set("APPDATA", nullptr);
  EXPECT_FALSE(data_folder());
  EXPECT_FALSE(key_file_path());
  // Only the save needs a place to write, so it alone fails; loading finds no key and forgetting
  // answers false.
  const auto loaded = load_key(std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  const auto saved = save_key(parsed(k_key));
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_text(saved.error()),
            "This system does not say where to keep the key: use --key-file or VELMORIX_KEY instead.");
  const auto forgotten = forget_key();
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten);
}

TEST_F(KeyStore, TheDataFolderFallsBackToTheUsersConfigFolder) {
  if (test::k_windows) {
    GTEST_SKIP() << "Windows has APPDATA alone (the Windows platform tests)";
  }
  set("APPDATA", "");
  set("XDG_CONFIG_HOME", (m_root / "xdg").string().c_str());
  // An empty APPDATA counts as not set, so the next variable decides.
  EXPECT_EQ(data_folder(), m_root / "xdg" / "Velmorix");
  set("XDG_CONFIG_HOME", "relative");
  set("HOME", (m_root / "home").string().c_str());
  // A relative XDG_CONFIG_HOME is passed over in favour of .config under HOME. Nothing under home
  // exists yet, so the save below has to make the whole path.
  EXPECT_EQ(key_file_path(), m_root / "home" / ".config" / "Velmorix" / "key");
  ASSERT_TRUE(save_key(parsed(k_key)));
  EXPECT_EQ(mode_of(m_root / "home" / ".config" / "Velmorix"), 0700u);
}

TEST_F(KeyStore, AFailedSaveLeavesNoTemporaryFileAndTheOldKeyWhole) {
  // A folder named "key" that holds something: the write succeeds, the rename over it fails.
  write(key_file() / "inside", "x");
  const auto saved = save_key(parsed(k_key));
  ASSERT_FALSE(saved);
  EXPECT_EQ(up_to_system_text(error_text(saved.error())),
            up_to_system_text("Could not save the key in " + folder().string() + ": Is a directory"));
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"key"});
  EXPECT_EQ(read_whole(key_file() / "inside"), "x");
}

TEST_F(KeyStore, AFolderThatCannotBeMadeIsNamedInTheError) {
  // A file blocks the parent, yet the error names the data folder the key was meant for.
  write(m_root / "appdata", "a file, not a folder");
  const auto saved = save_key(parsed(k_key));
  ASSERT_FALSE(saved);
  EXPECT_EQ(up_to_system_text(error_text(saved.error())),
            up_to_system_text("Could not save the key in " + folder().string() + ": Not a directory"));
}

TEST_F(KeyStore, ForgettingRemovesTheKeyOnceAndKeepsTheFolder) {
  ASSERT_TRUE(save_key(parsed(k_key)));
  write(folder() / "sent.json", "[]");
  // The bool says whether a key was there to remove, so a second call answers false without an
  // error. Other files in the folder must survive.
  const auto first = forget_key();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  const auto second = forget_key();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"sent.json"});
}

TEST_F(KeyStore, AKeyFileThatCannotBeRemovedIsAnError) {
  // A missing key file just answers false, but a folder that holds something stays in place and
  // must be reported.
  write(key_file() / "inside", "x");
  const auto forgotten = forget_key();
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(up_to_system_text(error_text(forgotten.error())),
            up_to_system_text("Could not remove " + key_file().string() + ": Is a directory"));
}

TEST(BearerHeader, ProvesTheKeyWithItsDerivedValue) {
  const BearerText bearer = bearer_header(parsed(k_key));
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->view(), k_bearer);
  // "Bearer " is 7 characters, the 16-byte id 22 in unpadded base64url, the dot 1 and the derived
  // value 43: 7 + 22 + 1 + 43 = 73.
  EXPECT_EQ(bearer->size(), 73u);
  // The base64url alphabet has no dot, so a single one splits the id from the derived value
  // without doubt.
  EXPECT_EQ(std::count(bearer->view().begin(), bearer->view().end(), '.'), 1);
}

TEST(ParseKeyText, GivesOnlyItsOwnSentence) {
  // Empty text, a bare prefix, two lines and a header's text all get the same fixed sentence, so
  // nothing of a mistyped key is repeated in an error.
  for (std::string_view text : {"", "vlk_", "vlk_AAAA\nvlk_", "Bearer x"}) {
    SCOPED_TRACE(text);
    const auto key = parse_key_text(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(error_text(key.error()), k_not_a_key);
  }
}

using ReplaceFile = KeyStore;

// The alias gives these tests the same fixture but their own suite name in the results.
TEST_F(ReplaceFile, WritesBesideTheTargetAndLeavesNothingElse) {
  fs::create_directories(folder());
  const fs::path target = folder() / "sent.json";
  const std::string_view content = "[]";
  const std::span<const std::uint8_t> bytes = test::bytes_of(content);
  ASSERT_TRUE(replace_file(target, "sent", bytes));
  // The first call creates the target and the second replaces it; both must end with the same
  // content, mode and folder listing.
  ASSERT_TRUE(replace_file(target, "sent", bytes));
  EXPECT_EQ(read_whole(target), "[]");
  if (!test::k_windows) {
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"sent.json"});
}

TEST_F(ReplaceFile, ANewFileThatCannotTakeTheTargetsPlaceIsRemovedOrKept) {
  const std::string_view content = "new";
  const std::span<const std::uint8_t> bytes = test::bytes_of(content);
  const struct {
    IfNotReplaced if_not_replaced;
    bool kept;
  } cases[] = {{IfNotReplaced::remove, false}, {IfNotReplaced::keep, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept ? "kept" : "removed");
    // A folder at the target: no rename replaces it.
    const fs::path target = folder() / "sent.json";
    fs::create_directories(target);
    std::ofstream(target / "inside") << "x";
    // With `keep`, the error carries the path of the finished new file, so its bytes are not lost;
    // with `remove`, it carries no path.
    const auto replaced = replace_file(target, "sent", bytes, c.if_not_replaced);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().error);
    EXPECT_EQ(replaced.error().kept.has_value(), c.kept);
    if (replaced.error().kept) {
      // Comparing the native text is stricter than comparing paths, which would pass over a
      // different separator on Windows.
      EXPECT_EQ(replaced.error().kept->parent_path().native(), folder().native());
      EXPECT_EQ(read_whole(*replaced.error().kept), "new");
      // The kept file has to go before the listing below, which expects the target alone in both
      // rounds.
      fs::remove(*replaced.error().kept);
    }
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"sent.json"});
    fs::remove_all(target);
  }
}

} // namespace
} // namespace velmorix::cli
