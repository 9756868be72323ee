// `velmorix files` as the real binary against the local test service, as a user or a script would run it.
#include "cli/files/files_records.hpp"
#include "core/text.hpp"
#include "tests/cli/files/files_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace velmorix::test {
namespace {

namespace fs = std::filesystem;

// The helpers look at a command from two sides: what the service holds afterwards, opened from its
// records, and which requests the command sent to get there.
class Files : public FilesService {
protected:
  // The records of the account's live folders and files as the service opened them, by name.
  std::map<std::string, nlohmann::json> folder_records() { return records("folders"); }
  std::map<std::string, nlohmann::json> file_records() { return records("files"); }
  // Names are the keys, so two live items of one name in different folders would fall together and
  // the later one would win. The tests that use this keep their names apart. Deleted items and
  // those whose record is not text are left out.
  std::map<std::string, nlohmann::json> records(const char* kind) {
    std::map<std::string, nlohmann::json> out;
    const auto state = m_service->files_state(); // kept: a range over a temporary's member would dangle
    for (const auto& item : state[kind]) {
      if (!item["deleted"].get<bool>() && item["record"].is_string()) {
        auto record = nlohmann::json::parse(item["record"].get<std::string>());
        record["id"] = item["id"];
        // For files the time in the Trash is the service's own field beside the record, so it is
        // copied in. An item without the field gets null, which lets a test ask is_null() in both
        // cases.
        record["trashed_at"] = item.value("trashed_at", nlohmann::json());
        out[record["name"].get<std::string>()] = record;
      }
    }
    return out;
  }
  // The service keeps every request; a test counts from a mark, since a reset would empty My files too.
  std::size_t mark() { return m_service->requests().size(); }
  // The paths come in the order in which they were sent, so comparing the result with a list
  // checks the order and also that nothing else was sent.
  std::vector<std::string> paths_since(std::size_t mark) {
    std::vector<std::string> paths;
    const auto all = m_service->requests();
    for (std::size_t i = mark; i < all.size(); ++i) {
      paths.push_back(all[i].path);
    }
    return paths;
  }
  // What a command sends to read the store when the listing fits one page: the account, then the
  // list. A smaller page size adds more list requests, so a test that sets one cannot compare with
  // this.
  const std::vector<std::string> k_read_only{"/api/v1/account", "/api/v1/files/list"};
  // Standard error must be empty too. That suits mkdir, mv and restore, but not rm, which prints a
  // remark there when it succeeds.
  void expect_silent_success(const Ran& ran) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
};

TEST_F(Files, MakesListsMovesTrashesRestoresAndDeletesForGood) {
  write_store({}, {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", std::string(1234, 'c')}});

  expect_silent_success(files({"mkdir", "docs/2026"}));
  auto folders = folder_records();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders["docs"]["parent"], "");
  // A folder points at its parent by id, and an empty parent means the top.
  EXPECT_EQ(folders["2026"]["parent"], folders["docs"]["id"]);
  const auto before = mark();
  expect_silent_success(files({"mkdir", "/docs//2026/"}));
  // The empty segments of the path are dropped and both folders are found, so the listing is read
  // and nothing is posted.
  EXPECT_EQ(paths_since(before), k_read_only);

  Ran ran = files({"ls"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "docs/\na.txt  5 bytes\nb.txt  4 bytes\nc.txt  1.2 KB\n");
  ran = files({"ls", "--json"});
  const auto listed = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << ran.out;
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].dump(), "{\"kind\":\"folder\",\"name\":\"docs\"}");
  // JSON gives the exact byte count, where the text form rounds 1234 to 1.2 KB. The index is 3
  // because folders come before files: docs, a.txt, b.txt, c.txt.
  EXPECT_EQ(listed[3]["size"], 1234);
  EXPECT_TRUE(ran.out.ends_with("}]\n"));

  expect_silent_success(files({"mv", "a.txt", "docs/2026"}));        // into a folder, keeping its name
  expect_silent_success(files({"mv", "b.txt", "docs/renamed.txt"})); // moved and renamed in one step
  EXPECT_EQ(files({"ls", "docs"}).out, "2026/\nrenamed.txt  4 bytes\n");
  EXPECT_EQ(files({"ls", "docs/2026/"}).out, "a.txt  5 bytes\n");
  auto records = file_records();
  // The folder ids were read before the moves and still hold, as moving a file changes the file's
  // record and not the folder's.
  EXPECT_EQ(records["a.txt"]["folder"], folders["2026"]["id"]);
  EXPECT_EQ(records["renamed.txt"]["folder"], folders["docs"]["id"]);
  EXPECT_TRUE(records["renamed.txt"].contains("set")); // the rest of the record is kept

  ran = files({"rm", "docs", "c.txt"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "Put in the Trash, which is emptied after 30 days. `velmorix files restore NAME` brings it back.\n");
  EXPECT_EQ(files({"ls"}).out, "");
  ran = files({"ls", "--trash", "--json"});
  EXPECT_EQ(ran.out, "docs/\nc.txt  1.2 KB\n"); // the folder hides what it holds; the Trash has the text form only
  // The remark goes to standard error, so that standard output carries names alone.
  EXPECT_EQ(ran.err, "The Trash is emptied after 30 days.\n");
  records = file_records();
  EXPECT_FALSE(records["a.txt"]["trashed_at"].is_null());
  EXPECT_FALSE(records["renamed.txt"]["trashed_at"].is_null());
  EXPECT_TRUE(folder_records()["docs"].contains("trashed"));
  // Trashing a folder marks only the folder that was named. 2026 keeps its record as it was and is
  // hidden through its parent, while each file below gets a time of its own from the service.
  // Restoring has to undo both kinds of mark.
  EXPECT_FALSE(folder_records()["2026"].contains("trashed"));

  expect_silent_success(files({"restore", "docs", "c.txt"}));
  EXPECT_EQ(files({"ls"}).out, "docs/\nc.txt  1.2 KB\n");
  EXPECT_EQ(files({"ls", "docs/2026"}).out, "a.txt  5 bytes\n");
  EXPECT_FALSE(folder_records()["docs"].contains("trashed"));
  EXPECT_TRUE(file_records()["a.txt"]["trashed_at"].is_null());

  ran = files({"rm", "--for-good", "docs"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "Deleted for good.\n");
  EXPECT_EQ(files({"ls"}).out, "c.txt  1.2 KB\n");
  EXPECT_TRUE(folder_records().empty());
  // docs took 2026, a.txt and renamed.txt with it, so c.txt is the one file left.
  EXPECT_EQ(file_records().size(), 1u);
  ran = files({"ls", "--trash"});
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "The Trash is emptied after 30 days.\n");
}

TEST_F(Files, LsJsonReadsWhatAnIndependentWriterStoredOverSeveralPages) {
  const auto store = write_store({"Photos/2024", "docs", "Docs"}, {{"docs/Report.pdf", std::string(2000, 'r')},
                                                                   {"a.txt", "a"},
                                                                   {"B.txt", "bb"},
                                                                   {"Photos/2024/x.jpg", "jpeg"},
                                                                   {"Photos/2024/y.png", ""}});
  // The page size is set after the store is written, and small enough that a reader stopping at
  // the first page would miss most items.
  m_service->files_settings({{"page_size", 2}});
  for (const auto& [path, listing] : store["listings"].items()) {
    SCOPED_TRACE(path);
    const auto before = mark();
    const Ran ran = files({"ls", "--json", path});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The whole text is compared, so the order of the entries counts as well as their content.
    EXPECT_EQ(ran.out, listing.dump() + "\n");
    const auto paths = paths_since(before);
    // Photos/2024 makes two folders, so there are 4 folders and 5 files, and the fifth page holds
    // a single item.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v1/files/list"), 5); // 9 items, 2 a page
  }
  EXPECT_EQ(files({"ls", "Photos/2024"}).out, "x.jpg  4 bytes\ny.png  0 bytes\n");
}

// A store as a faulty writer might leave it, seeded straight into the service; every item still gets a place.
TEST_F(Files, ListsADamagedStoreWithSizesAndRemarks) {
  // An id whose bytes are all n, so that the rows below can name each other by small numbers.
  const auto id = [](std::uint8_t n) {
    core::Id bytes{};
    bytes.fill(n);
    return core::show_id(bytes);
  };
  // The record is properly sealed, but the parent is taken as given and not looked up. That is
  // what allows loops and parents that do not exist.
  const auto folder = [&](std::uint8_t n, const char* name, std::string parent) {
    const auto record = cli::seal_folder_record(*m_account, {id(n), cli::FolderEntry{1, "folder", name, parent, {}}});
    return nlohmann::json{{"id", id(n)}, {"sealed", (*record)["sealed"]}};
  };
  const auto file = [&](std::uint8_t n, const char* name, std::string in, std::uint64_t size) {
    cli::VaultFileEntry entry;
    entry.key = "AQ" + std::string(42, 'A');
    entry.name = name;
    entry.folder = std::move(in);
    entry.size = size;
    entry.modified = 77;
    return nlohmann::json{{"id", id(n)},
                          {"auth", core::base64url(std::vector<std::uint8_t>(32))},
                          {"entry", *cli::seal_file_entry(*m_account, id(n), entry)},
                          {"stream", "AAAA"},
                          {"manifest", "AAAA"}};
  };
  // An upload that has not ended: there is no stream or manifest yet, only the sealed size, which
  // is the content plus 16 bytes for its one block (999 + 16).
  auto uploading = file(14, "odd.txt", "", 999);
  uploading.erase("stream");
  uploading.erase("manifest");
  uploading["sealed_size"] = 1015;
  // This one lacks its stream and manifest too, yet is expected to be listed as blocked and not as
  // still uploading: the block decides the remark.
  auto blocked = file(15, "k.txt", "", 1000);
  blocked.erase("stream");
  blocked.erase("manifest");
  blocked["sealed_size"] = 1016;
  blocked["blocked"] = true;
  auto unreadable = file(16, "never.txt", "", 1);
  unreadable["entry"] = "not a record";
  // self is its own parent, ping and pong are each other's, and lost names a folder that is not
  // there. Folder 5 gets no line in the listing, and what lies in it, under and hidden.txt, moves
  // up to the top, as stray.txt does from its unknown folder.
  m_service->seed_files({{"account", m_key.account},
                         {"folders",
                          {folder(1, "self", id(1)),
                           folder(2, "ping", id(3)),
                           folder(3, "pong", id(2)),
                           folder(4, "lost", id(99)),
                           {{"id", id(5)}, {"sealed", "bm90IGEgcmVjb3Jk"}},
                           folder(6, "under", id(5))}},
                         {"files",
                          {file(11, "big.bin", "", 1'234'567), file(12, "stray.txt", id(98), 0),
                           file(13, "hidden.txt", id(5), 5), uploading, blocked, unreadable}}});
  Ran ran = files({"ls"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Sizes step at 1000 and not at 1024: 999 stays in bytes, 1000 becomes 1.0 KB and 1'234'567
  // becomes 1.2 MB.
  EXPECT_EQ(ran.out, "lost/\nping/\npong/\nself/\nunder/\nbig.bin  1.2 MB\nhidden.txt  5 bytes\n"
                     "k.txt  1.0 KB  (blocked)\nodd.txt  999 bytes  (still uploading)\nstray.txt  0 bytes\n");
  ran = files({"ls", "--json", "/"});
  const auto listed = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << ran.out;
  // Five folders take 0 to 4, then come big.bin and hidden.txt, so 7 is k.txt. In JSON the blocked
  // file also shows ready as false.
  EXPECT_EQ(listed[7].dump(),
            "{\"blocked\":true,\"kind\":\"file\",\"modified\":77,\"name\":\"k.txt\",\"ready\":false,\"size\":1000}");
  // pong names ping as its parent, but a folder in a loop is shown at the top, so it must not
  // appear here a second time.
  EXPECT_EQ(files({"ls", "ping"}).out, "");
  expect_silent_success(files({"mv", "self", "ping"})); // a folder out of its own loop
  EXPECT_EQ(files({"ls", "ping"}).out, "self/\n");
}

TEST_F(Files, RestoringAFolderBringsBackWhatWentWithIt) {
  write_store({"docs"}, {{"docs/old.txt", "old"}, {"docs/new.txt", "new"}});
  // The service's clock is set by hand. Two removals in the same second could not be told apart by
  // time, and the restore below depends on that difference.
  m_service->files_settings({{"now", 1'000'000}});
  ASSERT_EQ(files({"rm", "docs/old.txt"}).status, 0);
  m_service->files_settings({{"now", 1'000'500}});
  ASSERT_EQ(files({"rm", "docs"}).status, 0);
  // The folder's mark carries the service's time, not that of the machine running the command, so
  // it can be compared with the times the service gives to files.
  EXPECT_EQ(folder_records()["docs"]["trashed"], 1'000'500);
  // old.txt is in the Trash as well, but its folder is there too and hides it.
  EXPECT_EQ(files({"ls", "--trash"}).out, "docs/\n");
  expect_silent_success(files({"restore", "docs"}));
  EXPECT_EQ(files({"ls", "docs"}).out, "new.txt  3 bytes\n");
  EXPECT_EQ(files({"ls", "--trash"}).out, "old.txt  3 bytes\n"); // trashed on its own, long before
  // The names are taken one after another. old.txt is restored, nope fails, and docs, which is not
  // in the Trash either, is not reached: the error names nope.
  const Ran ran = files({"restore", "old.txt", "nope", "docs"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: Nothing in the Trash is called nope.\n");
  EXPECT_EQ(files({"ls", "docs"}).out, "new.txt  3 bytes\nold.txt  3 bytes\n"); // the names before it stay restored
}

TEST_F(Files, SendsNoRequestForAnEmptyListOfIdsAndDeletesWhatIsTrashedBelow) {
  write_store({"x/t"}, {{"x/t/f.txt", "f"}, {"x/g.txt", "g"}});
  expect_silent_success(files({"mkdir", "empty"}));
  const std::vector<std::string> read_only = k_read_only;
  // The two reading requests followed by the one path a step should add; anything further makes
  // the comparison fail.
  const auto with = [&](const char* path) {
    auto paths = read_only;
    paths.push_back(path);
    return paths;
  };
  auto before = mark();
  ASSERT_EQ(files({"rm", "empty"}).status, 0);
  // An empty folder has no files to mark, so only the folder's record is posted. A request with an
  // empty list of file ids would show up here as an extra path.
  EXPECT_EQ(paths_since(before), with("/api/v1/folders"));
  before = mark();
  expect_silent_success(files({"restore", "empty"}));
  EXPECT_EQ(paths_since(before), with("/api/v1/folders"));
  before = mark();
  ASSERT_EQ(files({"rm", "--for-good", "empty"}).status, 0);
  EXPECT_EQ(paths_since(before), with("/api/v1/folders/delete"));

  // t goes into the Trash first, so that deleting x for good has to find something below it that
  // is already trashed. Left behind, t and f.txt would point at a folder that no longer exists.
  ASSERT_EQ(files({"rm", "x/t"}).status, 0);
  ASSERT_EQ(files({"rm", "--for-good", "x"}).status, 0);
  // The state still contains deleted items with their mark, so the loop can ask it of every item,
  // the folder empty from the first part included.
  const auto state = m_service->files_state();
  for (const char* kind : {"files", "folders"}) {
    for (const auto& item : state[kind]) {
      EXPECT_TRUE(item["deleted"].get<bool>()) << item["record"];
    }
  }
}

// Each refusal of the subcommands that change the tree, with nothing sent after the listing.
TEST_F(Files, RefusesWithOneSentenceAndSendsNothing) {
  write_store({"photos/2024", "archive"}, {{"notes.txt", "n"}, {"b.txt", "b"}});
  // With several names rm checks all of them before it sends anything: b.txt is fine, yet nope
  // after it stops the whole command. restore works differently and keeps what it did before the
  // failing name. The row of 256 letters is one byte over the longest name. Moving onto b.txt is
  // refused because the name matches exactly; a name that differs only in case gets a number
  // instead.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"ls", "nope"}, "Nothing in My files is called nope."},
      {{"ls", "b.txt"}, "b.txt is a file, not a folder."},
      {{"mkdir", "photos/a:b"}, "a:b cannot be a folder's name."},
      {{"mkdir", "B.TXT/x"}, "A file is called B.TXT there already."},
      {{"mv", "nope", "b.txt"}, "Nothing in My files is called nope."},
      {{"mv", "notes.txt", "b.txt"}, "A file is called b.txt already."},
      {{"mv", "notes.txt", "nope/x.txt"}, "Nothing in My files is called nope."},
      {{"mv", "notes.txt", "b.txt/x.txt"}, "b.txt is a file, not a folder."},
      {{"mv", "notes.txt", "archive/bad\\name"}, "bad\\name cannot be a name in My files."},
      {{"mv", "notes.txt", std::string(256, 'n')}, std::string(256, 'n') + " cannot be a name in My files."},
      // The name is checked before the top: the top onto a folder keeps the empty name of the top.
      {{"mv", "", "photos"}, " cannot be a name in My files."},
      {{"mv", "/", "elsewhere"}, "The top of My files cannot be moved."},
      {{"mv", "photos", "photos/2024"}, "A folder cannot go into itself."},
      {{"mv", "photos", "photos"}, "A folder cannot go into itself."},
      {{"mv", "photos", "photos/2024/deeper"}, "A folder cannot go into itself."},
      {{"rm", "b.txt", "nope", ""}, "Nothing in My files is called nope."},
      {{"rm", "b.txt", "/"}, "The top of My files cannot go in the Trash."},
      {{"rm", "--for-good", "b.txt", "."}, "The top of My files cannot be deleted."},
      {{"restore", "b.txt"}, "Nothing in the Trash is called b.txt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto before = mark();
    const Ran ran = files(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    const std::string error = "velmorix: " + c.error + "\n";
    EXPECT_EQ(ran.err, testing_windows_program() ? as_linux_output(error) : error);
    // Each command reads the account and the listing and then stops, also for the top of My files,
    // which it could have refused without asking.
    EXPECT_EQ(paths_since(before), k_read_only);
  }
}

TEST_F(Files, MakesEachMissingFolderParentsFirstAndUsesWhatIsThere) {
  write_store({"notes"}, {{"NOTES", "n"}, {"report", "r"}, {"ä", "u"}});
  expect_silent_success(files({"mkdir", "notes/x"})); // the folder notes, not the file NOTES
  EXPECT_EQ(files({"ls", "notes"}).out, "x/\n");
  const auto before = mark();
  expect_silent_success(files({"mkdir", "a//b/c/"}));
  const auto paths = paths_since(before);
  // One post for each of a, b and c, with no folder made for the empty segment. Parents go first
  // because a child's record needs the parent's id.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v1/folders"), 3);
  const auto folders = folder_records();
  // at() makes a folder that was not created end the test with an exception, where a lookup by
  // brackets would not even compile on this const map.
  EXPECT_EQ(folders.at("c")["parent"], folders.at("b")["id"]);
  EXPECT_EQ(folders.at("b")["parent"], folders.at("a")["id"]);
  // A dot inside the path is taken as a name and refused, although rm takes a lone dot for the
  // top.
  const Ran dot = files({"mkdir", "new/./b"});
  EXPECT_EQ(dot.err, "velmorix: . cannot be a folder's name.\n");
  EXPECT_EQ(files({"ls", "new"}).status, 0); // made before the segment that failed
  // Report and report differ in case alone, which is enough for a clash with a file. The message
  // repeats the spelling that was typed.
  const Ran clash = files({"mkdir", "Report/x"});
  EXPECT_EQ(clash.err, "velmorix: A file is called Report there already.\n");
  expect_silent_success(files({"mkdir", "Ä"})); // the file ä differs outside ASCII: no clash
  expect_silent_success(files({"mkdir", "A"})); // names match exactly: a second folder beside a
  // A stands between a and new, though its byte is smaller than theirs, so upper and lower case
  // ASCII letters sort together. Ä comes after all of them.
  EXPECT_EQ(files({"ls"}).out, "a/\nA/\nnew/\nnotes/\nÄ/\nNOTES  1 bytes\nreport  1 bytes\nä  1 bytes\n");
  m_service->script("/api/v1/folders", {Scripted{.status = 403, .refusal = "key-not-allowed"}});
  const Ran refused = files({"mkdir", "z"});
  EXPECT_EQ(refused.err, "velmorix: This API key may not do that. Its access is chosen when it is made, on the account "
                         "page.\n");
}

TEST_F(Files, MovesKeepAFreeNameAndTakeWhatIsBelowAlong) {
  write_store({"archive/inner", "photos"}, {{"a.txt", "a"}, {"b.txt", "b"}, {"archive/inner/deep.txt", "d"}});
  // No item is called exactly B.TXT, so this is a rename and not a move onto a file. The number
  // goes before the extension, and the letters typed are kept.
  expect_silent_success(files({"mv", "a.txt", "B.TXT"})); // B.TXT is not b.txt, but the names clash
  EXPECT_EQ(files({"ls"}).out, "archive/\nphotos/\nB (2).TXT  1 bytes\nb.txt  1 bytes\n");
  // photos is a folder that exists, so archive goes into it under its own name rather than being
  // renamed.
  expect_silent_success(files({"mv", "archive", "photos"}));
  // deep.txt is reached by the new path because files and folders point at their parent by id, not
  // by path.
  EXPECT_EQ(files({"ls", "photos/archive/inner"}).out, "deep.txt  1 bytes\n");
  expect_silent_success(files({"mv", "photos/archive", ""})); // back to the top under its own name
  expect_silent_success(files({"mv", "b.txt", "/"}));         // where it is: posted again, the same name
  // b.txt was moved to where it already was and has no number, so an item does not clash with its
  // own name.
  EXPECT_EQ(files({"ls"}).out, "archive/\nphotos/\nB (2).TXT  1 bytes\nb.txt  1 bytes\n");
}

// A free name is cut to stay within 255 bytes: a longer one is stored under a record that does not read, and the
// item drops out of every listing (a moved folder's contents then show up at the top).
TEST_F(Files, FreeNamesOfLongNamesKeepEveryItemListedAndReadable) {
  // A number such as " (2)" takes 4 bytes, which leaves 251 for a stem without extension (251 + 4
  // = 255) and 247 for one with .txt (247 + 4 + 4 = 255). Shorter stems are kept whole: 250 stays
  // 250 and 246 stays 246. The longest rows, 255 alone and 251 with .txt, are names of exactly 255
  // bytes.
  const struct {
    std::size_t stem; // bytes of the stem
    const char* extension;
    std::size_t free_stem; // bytes of the stem that a free name keeps
  } cases[] = {
      {250, "", 250},     {251, "", 251},     {252, "", 251},     {253, "", 251},
      {254, "", 251},     {255, "", 251},     {246, ".txt", 246}, {247, ".txt", 247},
      {248, ".txt", 247}, {249, ".txt", 247}, {250, ".txt", 247}, {251, ".txt", 247},
  };
  // Each row its own letters, so no two rows' names clash: files a to l, folders m to x.
  const auto name = [&](std::size_t row, char base, std::size_t stem) {
    return std::string(stem, static_cast<char>(base + row)) + cases[row].extension;
  };
  // The name that copy n of a row must get: the stem cut to its kept length, the number, then the
  // extension. For row 5 and n = 2 that is 251 times f and " (2)".
  const auto numbered = [&](std::size_t row, char base, int n) {
    return std::string(cases[row].free_stem, static_cast<char>(base + row)) + " (" + std::to_string(n) + ")" +
           cases[row].extension;
  };
  const fs::path local = m_folder.path() / "local";
  // Four commands are built up side by side. The two first ones fill the folders dst and fold; the
  // two second ones put the same names at the top, from where they are moved into the clash.
  std::vector<std::string> first{"put"}, second{"put"}, first_folders{"put"}, second_folders{"put"};
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const std::string file = name(row, 'a', cases[row].stem), folder = name(row, 'm', cases[row].stem);
    for (const char* side : {"one", "two"}) {
      fs::create_directories(local / side / "files");
      // The side and the row are the content, so each copy can be recognised at the end by its
      // bytes, whatever name it was given.
      std::ofstream(local / side / "files" / file, std::ios::binary) << side << row;
      fs::create_directories(local / side / "folders" / folder);
      std::ofstream(local / side / "folders" / folder / "inner.txt", std::ios::binary) << "in " << side << row;
    }
    first.push_back((local / "one" / "files" / file).string());
    second.push_back((local / "two" / "files" / file).string());
    first_folders.push_back((local / "one" / "folders" / folder).string());
    second_folders.push_back((local / "two" / "folders" / folder).string());
  }
  // Only the first two commands get a target. The others must stay without one, or their names
  // would clash while being put and the moves below would have nothing to do.
  for (auto* put : {&first, &first_folders}) {
    put->insert(put->end(), {"--to", put == &first ? "dst" : "fold"});
  }
  for (const auto* put : {&first, &second, &first_folders, &second_folders}) {
    const Ran ran = files(*put);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE(std::to_string(cases[row].stem) + " bytes and " + cases[row].extension);
    // dst already holds this name from the first put, so the moved file has to take number 2. The
    // folder in the next line does the same in fold.
    expect_silent_success(files({"mv", name(row, 'a', cases[row].stem), "dst"}));
    expect_silent_success(files({"mv", name(row, 'm', cases[row].stem), "fold"}));
  }
  // The same command again, so number 3 has the bytes of side one, which the last loop relies on.
  Ran ran = files(first); // a third of each name, into dst beside the two
  ASSERT_EQ(ran.status, 0) << ran.err;

  // Everything is listed where it went, and nothing else is left at the top.
  EXPECT_EQ(files({"ls"}).out, "dst/\nfold/\n");
  // Sets are used because the listing's order does not matter here. A name that was cut wrongly or
  // an item that dropped out leaves the two sets different.
  std::set<std::string> in_dst, in_fold, want_dst, want_fold;
  for (const auto& [folder, names] : {std::pair{"dst", &in_dst}, std::pair{"fold", &in_fold}}) {
    const auto listed = nlohmann::json::parse(files({"ls", "--json", folder}).out, nullptr, false);
    ASSERT_TRUE(listed.is_array());
    for (const auto& item : listed) {
      names->insert(item["name"].get<std::string>());
    }
  }
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    // Three names a row for files and two for folders, as folders were not put a third time.
    want_dst.insert({name(row, 'a', cases[row].stem), numbered(row, 'a', 2), numbered(row, 'a', 3)});
    want_fold.insert({name(row, 'm', cases[row].stem), numbered(row, 'm', 2)});
  }
  EXPECT_EQ(in_dst, want_dst);
  EXPECT_EQ(in_fold, want_fold);

  // And every one comes back with its own bytes.
  const fs::path out = m_folder.path() / "out";
  ran = files({"get", "dst", "fold", "-o", out.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE(std::to_string(cases[row].stem) + " bytes and " + cases[row].extension);
    const std::string n = std::to_string(row);
    EXPECT_EQ(read_whole(out / "dst" / name(row, 'a', cases[row].stem)), "one" + n);
    EXPECT_EQ(read_whole(out / "dst" / numbered(row, 'a', 2)), "two" + n);
    EXPECT_EQ(read_whole(out / "dst" / numbered(row, 'a', 3)), "one" + n);
    // Reading the file inside each folder shows that the moved folder kept its contents under the
    // shortened name, and that they did not end up in the other copy.
    EXPECT_EQ(read_whole(out / "fold" / name(row, 'm', cases[row].stem) / "inner.txt"), "in one" + n);
    EXPECT_EQ(read_whole(out / "fold" / numbered(row, 'm', 2) / "inner.txt"), "in two" + n);
  }
}

TEST_F(Files, UsageErrorsEndBeforeAnythingIsSent) {
  // These are faults in how the command is written, so the exit status is 2 and not the 1 of a
  // refusal. 4294967296 is 2 to the power of 32, one more than 32 bits can hold, and --for-good is
  // a switch that takes no value.
  const struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"ls", "a", "b"}, "velmorix files ls [OPTIONS] [PATH]"},
      {{"put"}, "velmorix files put [OPTIONS] <PATHS>..."},
      {{"put", "x", "--to"}, "velmorix files put [OPTIONS] <PATHS>..."},
      {{"get"}, "velmorix files get [OPTIONS] <PATHS>..."},
      {{"get", "x", "-o"}, "velmorix files get [OPTIONS] <PATHS>..."},
      {{"mkdir"}, "velmorix files mkdir [OPTIONS] <PATH>"},
      {{"mv", "a"}, "velmorix files mv [OPTIONS] <FROM> <TO>"},
      {{"rm"}, "velmorix files rm [OPTIONS] <PATHS>..."},
      {{"rm", "--for-good=yes", "a"}, "velmorix files rm [OPTIONS] <PATHS>..."},
      {{"restore"}, "velmorix files restore [OPTIONS] <NAMES>..."},
      {{"share"}, "velmorix files share [OPTIONS] <PATHS>..."},
      {{"share", "x", "--downloads", "-1"}, "velmorix files share [OPTIONS] <PATHS>..."},
      {{"share", "x", "--downloads", "4294967296"}, "velmorix files share [OPTIONS] <PATHS>..."},
      {{"shares", "x"}, "velmorix files shares [OPTIONS]"},
      {{"unshare"}, "velmorix files unshare [OPTIONS] <LINK>"},
      {{"unshare", "a", "b"}, "velmorix files unshare [OPTIONS] <LINK>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    const Ran ran = files(c.args);
    EXPECT_EQ(ran.status, 2);
    // The blank line before and the newline after are part of the search, so the usage line has to
    // match to its end and not just begin the same way.
    EXPECT_NE(ran.err.find("\n\nUsage: " + c.usage + "\n"), std::string::npos) << ran.err;
    // The service's record is not cleared between rows, so after each one it must still be empty:
    // not even the account was asked for.
    EXPECT_TRUE(m_service->requests().empty());
  }
}

TEST(FilesAccess, NeedsAKeyThatMayReadMyFiles) {
  const Provisioned with_vault = provision();
  const Provisioned without = provision({"--key", "2", "--no-vault"});
  TestService service(ServiceOptions{.accounts = {with_vault.file, without.file}});
  ASSERT_TRUE(service.started());
  ScratchFolder home("files-access");
  // The first run is given no key. The same options are used again further down, with the key
  // added, so the rest of the environment stays equal.
  RunOptions options;
  options.env = {{"APPDATA", home.path().string()},
                 {"VELMORIX_KEY", std::nullopt},
                 {"VELMORIX_SERVER", service.base()},
                 {"XDG_CONFIG_HOME", std::nullopt}};
  Ran ran = run_velmorix({"files", "ls"}, options);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: There is no API key. Make one on the account page, then run `velmorix login`.\n");
  // Without a key the command ends on its own, before it talks to the service.
  EXPECT_TRUE(service.requests().empty());
  options.env["VELMORIX_KEY"] = without.api_key;
  // The store is empty and x is not a link, so these arguments would fail on their own. That the
  // answer is about the key shows that it is checked first.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls"}, {"mkdir", "a"}, {"mv", "a", "b"}, {"rm", "a"}, {"restore", "a"}, {"unshare", "x"}}) {
    SCOPED_TRACE(args[0]);
    // Clears the requests of the run before, so that the count of 1 below belongs to this command.
    service.reset();
    std::vector<std::string> line{"files"};
    line.insert(line.end(), args.begin(), args.end());
    ran = run_velmorix(line, options);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "velmorix: This API key may not read My files. Make one that may, on the account page.\n");
    const auto requests = service.requests();
    // The account's answer is enough to tell that the key may not read My files; no listing is
    // asked for after it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/account");
  }
}

} // namespace
} // namespace velmorix::test
