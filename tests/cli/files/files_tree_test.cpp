// Reading the whole of My files page by page, in process, against scripted listings of the local test service.
#include "cli/files/files_tree.hpp"

#include "cli/files/files_records.hpp"
#include "core/kdf.hpp"
#include "tests/cli/files/files_fixture.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorix::cli {
namespace {

using test::Scripted;

using test::id_of;
// Scripts the answers of the list address one page at a time, then calls read_vault in this
// process and checks both the tree it returns and the bodies it sent. Pages have to be queued
// before the read, which uses them up in order. The helpers seal records with the fixture
// account's own keys, so a record opens only where a test puts it under the id and kind it was
// made for. An item that does not open stays in the tree without its contents, while a malformed
// page, id or token ends the whole read.
std::string id_text(std::uint8_t n) { return core::show_id(id_of(n)); }

class ReadVault : public test::FilesService {
protected:
  // A page answered as this JSON, with a request id.
  void page(const nlohmann::json& body, const std::string& request_id = "r") {
    m_service->script_json("/api/v1/files/list", nlohmann::json::array({{{"json", body}, {"request_id", request_id}}}));
  }
  // `entry` absent: no member; null: the member null.
  nlohmann::json listed_file(std::uint8_t n, std::optional<nlohmann::json> entry) {
    // The numbers follow from n, so a test can tell which item it got: file 2 has a sealed size of
    // 18 and was created at 1002.
    nlohmann::json file = {
        {"id", id_text(n)}, {"sealed_size", 16 + n}, {"created_at", 1000 + n}, {"ready", true}, {"blocked", false}};
    if (entry) {
      file["entry"] = *entry;
    }
    return file;
  }
  // Sealed for id n. Passing the result to listed_file with another number gives a record that
  // does not open.
  std::string file_entry(std::uint8_t n, const std::string& name) {
    VaultFileEntry entry;
    entry.key = "k";
    entry.name = name;
    entry.size = n;
    return *seal_file_entry(*m_account, id_text(n), entry);
  }
  std::string folder_record(std::uint8_t n, const std::string& name) {
    return (*seal_folder_record(*m_account, {id_text(n), FolderEntry{1, "folder", name, "", std::nullopt}}))["sealed"];
  }
  // A share's note is sealed under a tag made from the share's id, so a note made for one share
  // does not open under another.
  std::string share_note(std::uint8_t n, const std::string& text) {
    const core::Id tag = core::vault_name_tag(*m_account->vault_keys, id_of(n));
    return *seal_record_text(*m_account->vault_keys, tag, text, "");
  }
  Result<VaultTree> read() { return read_vault(*m_session, *m_account); }
  // The bodies in the order they were sent, which shows the token each page was asked with.
  std::vector<std::string> list_bodies() {
    std::vector<std::string> bodies;
    for (const auto& r : requests_to("/api/v1/files/list")) {
      bodies.push_back(r.body);
    }
    return bodies;
  }
};

TEST_F(ReadVault, AsksPageAfterPageAndKeepsListingOrder) {
  // The three pages differ in what they leave out. Folders and shares may be a list, null or
  // absent, and the last two mean none. For `next`, null ends the listing, but the empty string is
  // a token like any other and leads to a third request. File 1 comes back on the last page under
  // another name.
  page({{"files", {listed_file(1, file_entry(1, "one"))}},
        {"folders", {{{"id", id_text(10)}, {"sealed", folder_record(10, "docs")}}}},
        {"next", "two"},
        {"trash_days", 1},
        {"now", 100}});
  page({{"files", {listed_file(2, file_entry(2, "two")), listed_file(3, std::nullopt)}},
        {"folders", nullptr},
        {"shares", nullptr},
        {"next", ""},
        {"trash_days", 2},
        {"now", 200}});
  page({{"files", {listed_file(4, nlohmann::json(nullptr)), listed_file(1, file_entry(1, "one again"))}},
        {"next", nullptr},
        {"trash_days", 3},
        {"now", 300}});
  const auto tree = read();
  ASSERT_TRUE(tree) << text(tree.error());
  EXPECT_EQ(list_bodies(), (std::vector<std::string>{"{\"after\":null}", "{\"after\":\"two\"}", "{\"after\":\"\"}"}));
  std::vector<std::string> files;
  for (const auto& f : tree->files()) {
    // Two characters of the id are enough to tell the files apart. Bytes of 1, 2, 3 and 4 begin as
    // AQ, Ag, Aw and BA in base64url.
    files.push_back(f.id.substr(0, 2) + " " + (f.entry ? f.entry->name : "-"));
  }
  // Nothing is merged or sorted across pages: file 1 stands twice, each time with the entry its
  // own page gave. Files 3 and 4 show that an absent entry and a null one read the same.
  EXPECT_EQ(files, (std::vector<std::string>{"AQ one", "Ag two", "Aw -", "BA -", "AQ one again"}));
  EXPECT_EQ(tree->files()[1], (StoredFile{id_text(2), 18, 1002, true, false, std::nullopt, tree->files()[1].entry}));
  ASSERT_EQ(tree->folders().size(), 1u);
  EXPECT_EQ(tree->folders()[0].entry->name, "docs");
  // Both this value and the time come from the last page, not the first.
  EXPECT_EQ(tree->trash_days, 3);
  EXPECT_EQ(tree->now, 300);
}

TEST_F(ReadVault, KeepsItemsWhoseRecordsDoNotOpenWithoutThem) {
  // Used twice below: as the entry of file 5, where it must not open, and as the record of folder
  // 5, where it must. The id is the same both times, so only the kind of item makes the
  // difference.
  const std::string folder_sealed = folder_record(5, "docs");
  page({{"files",
         {listed_file(1, file_entry(2, "moved")), // sealed for another file
          listed_file(5, folder_sealed),          // a folder's record under the same id
          listed_file(6, "not base64url!"), listed_file(7, file_entry(7, "fine"))}},
        {"folders",
         {{{"id", id_text(5)}, {"sealed", file_entry(5, "file")}}, // a file's record as a folder's
          {{"id", id_text(8)}, {"sealed", folder_record(9, "other")}},
          {{"id", id_text(5)}, {"sealed", folder_sealed}}}},
        {"shares",
         {{{"id", id_text(20)},
           {"file", id_text(7)},
           {"note", share_note(20, "{\"key\":\"K\",\"kind\":\"share\",\"v\":1}")},
           {"created_at", 1},
           {"downloads", 2},
           {"password", true}},
          {{"id", id_text(21)},
           {"file", id_text(7)},
           {"files", {id_text(1), id_text(6)}},
           {"note", share_note(22, "{\"key\":\"K\",\"kind\":\"share\",\"v\":1}")},
           {"created_at", 1},
           {"expires_at", 9},
           {"download_limit", 4},
           {"downloads", 0},
           {"password", false}},
          {{"id", id_text(22)},
           {"file", id_text(7)},
           {"files", nlohmann::json::array()},
           {"created_at", 1},
           {"downloads", 0},
           {"password", false}}}},
        {"trash_days", 30},
        {"now", 1}});
  const auto tree = read();
  ASSERT_TRUE(tree) << text(tree.error());
  std::vector<bool> opened;
  for (const auto& f : tree->files()) {
    opened.push_back(f.entry.has_value());
  }
  // The three bad entries cost only their own contents. The files keep their places, and file 7
  // after them still opens.
  EXPECT_EQ(opened, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(tree->folders().size(), 3u);
  EXPECT_FALSE(tree->folders()[0].entry);
  EXPECT_FALSE(tree->folders()[1].entry);
  EXPECT_TRUE(tree->folders()[2].entry); // the same id listed twice is held twice
  ASSERT_EQ(tree->shares.size(), 3u);
  // Without a `files` member the share holds the one id in `file`.
  EXPECT_EQ(tree->shares[0], (StoredShare{id_text(20), {id_text(7)}, "K", 1, std::nullopt, std::nullopt, 2, true}));
  // Here `files` is given and replaces `file`, so id 7 is not among them. The note was sealed for
  // share 22, not 21, so the key is missing while the rest of the share is kept.
  EXPECT_EQ(tree->shares[1], (StoredShare{id_text(21), {id_text(1), id_text(6)}, std::nullopt, 1, 9, 4, 0, false}));
  // An empty list is taken as it stands and does not fall back to `file`.
  EXPECT_EQ(tree->shares[2].files, std::vector<std::string>{});
}

TEST_F(ReadVault, FailsOnAPageThatDoesNotReadAnIdThatIsNotOneOrATokenGivenBefore) {
  const auto next = [](const char* token) {
    return nlohmann::json{{"files", nlohmann::json::array()}, {"next", token}, {"trash_days", 30}, {"now", 1}};
  };
  const auto last = [](nlohmann::json files) {
    return nlohmann::json{{"files", std::move(files)}, {"trash_days", 30}, {"now", 1}};
  };
  const std::string id = id_text(1);
  // The columns can be counted, because dump() sorts members and adds no spaces. `{"files":` is 9
  // characters, so null ends at column 13. `{"files":[],"trash_days":30}` is 28 long, and a
  // missing field is noticed at its closing brace. Sixteen bytes make 22 characters without
  // padding, so both 21 characters and a trailing `==` are wrong. The tokens a, b, a show that a
  // new token is compared with all earlier ones, not just the last, which keeps a looping server
  // from being asked forever.
  const struct {
    const char* what;
    std::vector<nlohmann::json> pages;
    std::string error;
  } cases[] = {
      {"files null",
       {nlohmann::json{{"files", nullptr}, {"trash_days", 30}, {"now", 1}}},
       "The server's answer could not be read (invalid type: null, expected a sequence at line 1 column 13); "
       "request r."},
      {"no now",
       {nlohmann::json{{"files", nlohmann::json::array()}, {"trash_days", 30}}},
       "The server's answer could not be read (missing field `now` at line 1 column 28); request r."},
      {"an id of 21 characters on a later page",
       {next("a"),
        last({{{"id", id.substr(1)}, {"sealed_size", 16}, {"created_at", 1}, {"ready", true}, {"blocked", false}}})},
       "The server named something with an id that is not one."},
      {"an id with padding",
       {last({{{"id", id + "=="}, {"sealed_size", 16}, {"created_at", 1}, {"ready", true}, {"blocked", false}}})},
       "The server named something with an id that is not one."},
      {"a token given before",
       {next("a"), next("b"), next("a")},
       "The server's answer could not be read (a page token came a second time); request r."},
      {"a token given before, the empty one",
       {next(""), next("")},
       "The server's answer could not be read (a page token came a second time); request r."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's requests, which would otherwise be counted below.
    m_service->reset();
    for (const auto& p : c.pages) {
      page(p);
    }
    const auto tree = read();
    ASSERT_FALSE(tree);
    EXPECT_EQ(text(tree.error()), c.error);
    // Each queued page was asked for and none beyond it: a repeated token is caught when it
    // arrives, before it is sent again.
    EXPECT_EQ(list_bodies().size(), c.pages.size());
  }
}

TEST_F(ReadVault, SendsNothingForAKeyThatMayNotReadMyFiles) {
  // A default account has no vault keys. read_vault is called directly, since read() would pass
  // the fixture's account, which has them.
  const Account no_vault;
  const auto tree = read_vault(*m_session, no_vault);
  ASSERT_FALSE(tree);
  EXPECT_EQ(text(tree.error()), "This API key may not read My files. Make one that may, on the account page.");
  EXPECT_TRUE(m_service->requests().empty());
}

TEST_F(ReadVault, PassesARefusalOnUnchanged) {
  // A refusal is told in its own words, without the wrapping that unreadable answers get.
  m_service->script("/api/v1/files/list", {Scripted{.status = 403, .refusal = "vault-changed"}});
  const auto tree = read();
  ASSERT_FALSE(tree);
  EXPECT_EQ(text(tree.error()), "The account started over since this key was made, so the key opens nothing any "
                                "more. Make a new one.");
}

} // namespace
} // namespace velmorix::cli
