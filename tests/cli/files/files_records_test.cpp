// The sealed records of My files: their written text, sealing bound to one item, and what opening accepts.
#include "cli/files/files_records.hpp"

#include "cli/service/api_error.hpp"
#include "core/sealed_account.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <gtest/gtest.h>

namespace velmorix::cli {
namespace {

using test::id_of;

// The account id is set before the keys are derived, because the derivation takes both the id and
// the vault key. Each call gives an equal but separate account, so a test may change its own copy.
Account account_with_vault() {
  Account account;
  account.account_id = id_of(9);
  core::Secret vault_key(32);
  vault_key.bytes()[0] = 1;
  account.vault_keys = core::vault_item_keys(account.account_id, vault_key);
  account.vault = "the-vault";
  return account;
}

VaultFileEntry sample_entry() {
  VaultFileEntry entry;
  // This makes 44 characters. The writing test spells the same text out again in its expected
  // JSON, so the two must change together.
  entry.key = "AQ" + std::string(42, 'B');
  // The quotes in the name make the writer escape them, which the writing test checks.
  entry.name = "Report \"final\".pdf";
  entry.folder = core::show_id(id_of(2));
  entry.type = "application/pdf";
  entry.modified = 1700000000123;
  entry.size = 42;
  return entry;
}

// Seals `text` as a record bound to `binding`, as any writer could.
std::string sealed_text(const Account& account, const core::Id& binding, std::string_view text) {
  // The text goes in as given, without passing through file_entry_text or folder_entry_text, so
  // tests can seal records those writers would not produce.
  auto sealed = seal_record_text(*account.vault_keys, binding, text, "");
  // A failed sealing marks the test as failed but still returns, with an empty string, because an
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(sealed);
  return sealed ? *sealed : std::string();
}

TEST(FilesRecords, WriteTheirMembersInDeclaredOrderLeavingOutWhatIsAbsent) {
  // Empty is not the same as absent: an empty folder or type is still written as "". Only `set`
  // and `trashed` are left out, and when present they come last.
  VaultFileEntry entry = sample_entry();
  entry.folder = "";
  entry.type = "";
  EXPECT_EQ(file_entry_text(entry), "{\"v\":1,\"kind\":\"file\",\"key\":\"AQ" + std::string(42, 'B') +
                                        "\",\"name\":\"Report \\\"final\\\".pdf\",\"folder\":\"\",\"type\":\"\","
                                        "\"modified\":1700000000123,\"size\":42}");
  entry.set = "digest";
  EXPECT_TRUE(file_entry_text(entry).ends_with(",\"size\":42,\"set\":\"digest\"}"));
  // The line break in the name must come out as the two characters \n, and an empty parent is
  // written too.
  FolderEntry folder{1, "folder", "2026\n", "", std::nullopt};
  EXPECT_EQ(folder_entry_text(folder), "{\"v\":1,\"kind\":\"folder\",\"name\":\"2026\\n\",\"parent\":\"\"}");
  // A negative time is written like any other, since only nullopt counts as absent.
  folder.trashed = -5;
  EXPECT_EQ(folder_entry_text(folder),
            "{\"v\":1,\"kind\":\"folder\",\"name\":\"2026\\n\",\"parent\":\"\",\"trashed\":-5}");
}

TEST(FilesRecords, OpenOnlyForTheItemTheyWereSealedFor) {
  const Account account = account_with_vault();
  const auto& keys = *account.vault_keys;
  const std::string file_id = core::show_id(id_of(3));
  // The file and folder records share one id on purpose. When one is later taken for the other,
  // the id is right and the refusal has to come from what kind of record it is.
  const auto file = seal_file_entry(account, file_id, sample_entry());
  const auto again = seal_file_entry(account, file_id, sample_entry());
  const auto folder = seal_folder_record(account, {file_id, FolderEntry{1, "folder", "docs", "", 77}});
  ASSERT_TRUE(file && again && folder);
  EXPECT_NE(*file, *again); // a fresh nonce each time
  // Sealing a folder gives a JSON object with the sealed text inside, while sealing a file entry
  // gives the bare text, so only the folder's needs taking out.
  const std::string folder_text = (*folder)["sealed"].get<std::string>();
  EXPECT_EQ(open_file_entry(keys, id_of(3), *file), sample_entry());
  EXPECT_EQ(open_file_entry(keys, id_of(3), *again), sample_entry());
  EXPECT_EQ(open_folder_entry(keys, id_of(3), folder_text), (FolderEntry{1, "folder", "docs", "", 77}));
  std::string flipped = *file;
  // Choosing B when the character is already A guarantees a real change, whatever the sealing
  // produced at that position.
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    bool opens;
  } cases[] = {
      {"a file record under another file's id", open_file_entry(keys, id_of(4), *file).has_value()},
      {"a file record taken for a folder's", open_folder_entry(keys, id_of(3), *file).has_value()},
      {"a folder record under another folder's id", open_folder_entry(keys, id_of(4), folder_text).has_value()},
      {"a folder record taken for a file's", open_file_entry(keys, id_of(3), folder_text).has_value()},
      {"a changed byte", open_file_entry(keys, id_of(3), flipped).has_value()},
      {"padding in its text", open_file_entry(keys, id_of(3), *file + "=").has_value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.opens);
  }
  // This record is opened under its right item id, so the refusal can only come from the other
  // account's keys.
  Account other = account_with_vault();
  other.account_id = id_of(8);
  other.vault_keys = core::vault_item_keys(other.account_id, core::Secret(32));
  EXPECT_FALSE(open_file_entry(*other.vault_keys, id_of(3), *file));
  const auto request = seal_entry_record(account, {file_id, sample_entry()});
  ASSERT_TRUE(request);
  // Only the start is compared, because the sealed text differs on each run.
  EXPECT_TRUE(request->dump().starts_with("{\"id\":\"" + file_id + "\",\"sealed\":\""));
}

TEST(FilesRecords, OpenOnlyWhatReadsAsTheRecord) {
  const Account account = account_with_vault();
  const auto& keys = *account.vault_keys;
  const core::Id id = id_of(5);
  // File records and share keys are sealed to a tag made from the id, folder records to the id
  // itself. The opening functions take the plain id in each case, so a test that seals by hand
  // must pick the right binding.
  const core::Id tag = core::vault_name_tag(keys, id);
  const std::string key = "\"key\":\"k\",";
  // Members may come in any order and unknown ones are ignored, but a repeated member, a missing
  // size or text after the record is refused. The array form goes by position: in
  // [1,"file","k","a","","text/plain",5,3] the 5 is `modified` and the 3 is the size.
  const struct {
    const char* text;
    std::optional<std::string> name; // what opens, as the file record's name
    // An entry without `modified` opens with 0, while an explicit null is refused.
    std::uint64_t modified = 0;
  } files[] = {
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"size\":3}", "a"},
      {"{\"size\":3,\"folder\":\"\",\"name\":\"a\",\"key\":\"k\",\"kind\":\"file\",\"v\":1,\"more\":[{}]}", "a"},
      {"[1,\"file\",\"k\",\"a\",\"\",\"text/plain\",5,3]", "a", 5},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"modified\":9,\"size\":3}", "a", 9},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"modified\":null,\"size\":3}", {}},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"type\":null,\"size\":3}", {}},
      {"{\"v\":2,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"size\":3}", {}},
      {"{\"v\":1,\"kind\":\"folder\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"size\":3}", {}},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"\",\"folder\":\"\",\"size\":3}", {}},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a/b\",\"folder\":\"\",\"size\":3}", {}},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a:b\",\"folder\":\"\",\"size\":3}", {}},
      {"{\"v\":1,\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"size\":3}", {}},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\"}", {}},
      {"{\"v\":1,\"kind\":\"file\",\"key\":\"k\",\"name\":\"a\",\"folder\":\"\",\"size\":3} x", {}},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.text);
    const auto opened = open_file_entry(keys, id, sealed_text(account, tag, c.text));
    // Comparing optionals catches both a record that opens when it should not and one that opens
    // with the wrong name.
    EXPECT_EQ(opened ? std::optional(opened->name) : std::nullopt, c.name);
    if (opened) {
      EXPECT_EQ(opened->modified, c.modified);
    }
  }
  // Here a null `trashed` reads as absent, unlike a null `modified` in a file record. The array
  // form may also stop after the parent: four elements open with no `trashed`, and a fifth of 12
  // gives 12.
  const struct {
    const char* text;
    std::optional<std::int64_t> trashed;
    // Kept apart from `trashed`, because nullopt there also fits a folder that opens and is not in
    // the Trash.
    bool opens;
  } folders[] = {
      {"{\"v\":1,\"kind\":\"folder\",\"name\":\"a\",\"parent\":\"\"}", std::nullopt, true},
      {"{\"v\":1,\"kind\":\"folder\",\"name\":\"a\",\"parent\":\"\",\"trashed\":null}", std::nullopt, true},
      {"[1,\"folder\",\"a\",\"\",12]", 12, true},
      {"[1,\"folder\",\"a\",\"\"]", std::nullopt, true},
      {"{\"v\":1,\"kind\":\"file\",\"name\":\"a\",\"parent\":\"\"}", std::nullopt, false},
      {"{\"v\":1,\"kind\":\"folder\",\"name\":\"..\",\"parent\":\"\"}", std::nullopt, false},
      {"{\"v\":1,\"kind\":\"folder\",\"name\":\"a\"}", std::nullopt, false},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.text);
    const auto opened = open_folder_entry(keys, id, sealed_text(account, id, c.text));
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened) {
      EXPECT_EQ(opened->trashed, c.trashed);
    }
  }
  // Share keys are read more strictly than the other records: the array form is refused, and the
  // version must be the integer 1, so 1.0 and "1" both fail. Order and extra members still do not
  // matter.
  const struct {
    const char* text;
    std::optional<std::string> key;
  } notes[] = {
      {"{\"key\":\"the key\",\"kind\":\"share\",\"v\":1}", "the key"},
      {"{\"v\":1,\"kind\":\"share\",\"key\":\"k\",\"other\":[1,2]}", "k"},
      {"{\"key\":\"k\",\"kind\":\"share\",\"v\":1.0}", {}},
      {"{\"key\":\"k\",\"kind\":\"share\",\"v\":\"1\"}", {}},
      {"{\"key\":\"k\",\"kind\":\"Share\",\"v\":1}", {}},
      {"{\"key\":\"k\",\"kind\":\"share\"}", {}},
      {"{\"key\":7,\"kind\":\"share\",\"v\":1}", {}},
      {"{\"key\":\"k\",\"key\":\"k\",\"kind\":\"share\",\"v\":1}", {}},
      {"[\"k\",\"share\",1]", {}},
  };
  for (const auto& c : notes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(open_share_key(keys, id, sealed_text(account, tag, c.text)), c.key);
  }
  EXPECT_FALSE(open_share_key(keys, id, sealed_text(account, id, notes[0].text))); // bound to the id, not its tag
}

TEST(FilesRecords, SealingFailsWithTheSentenceOfEachCause) {
  const Account account = account_with_vault();
  VaultFileEntry large = sample_entry();
  // The name alone is over the limit, so the other fields do not affect the result.
  large.name = std::string(16400, 'x');
  const FolderEntry large_folder{1, "folder", std::string(16400, 'x'), "", std::nullopt};
  const std::string id = core::show_id(id_of(1));
  // Each sealing runs while the table is built, and the loop only looks at the finished results.
  const struct {
    const char* what;
    Result<std::string> sealed;
    const char* text;
  } cases[] = {
      {"no vault keys", seal_file_entry(Account{}, id, sample_entry()),
       "This API key may not read My files. Make one that may, on the account page."},
      {"an id of 21 characters", seal_file_entry(account, id.substr(1), sample_entry()),
       "The server named something with an id that is not one."},
      {"too large", seal_file_entry(account, id, large),
       "The entry could not be sealed: more data than one transfer may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The check must stop the test here, since the next line reads an error that a success would
    // not have.
    ASSERT_FALSE(c.sealed);
    EXPECT_EQ(text(c.sealed.error()), c.text);
  }
  const auto folder = seal_folder_record(account, {id, large_folder});
  ASSERT_FALSE(folder);
  EXPECT_EQ(text(folder.error()), "The folder could not be sealed: more data than one transfer may hold");
  // This folder is also too large, yet the sentence is the one about keys: missing keys are
  // reported before the size is looked at.
  const auto no_keys = seal_folder_record(Account{}, {id, large_folder});
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(text(no_keys.error()), "This API key may not read My files. Make one that may, on the account page.");
  // Padding makes the id 23 characters long instead of 22, and the error is classed as a bad
  // answer from the server.
  const auto bad_id = parse_server_id(id + "=");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(std::holds_alternative<CliError::AnswerError>(bad_id.error().value));
}

} // namespace
} // namespace velmorix::cli
