// Posting records in batches, and the batches of ids that rm sends, in process against the local test service,
// which opens every posted record with the account's vault key and refuses one that does not open.
#include "cli/files/files_post.hpp"

#include "cli/files/files_navigation.hpp"
#include "cli/files/files_trash.hpp"
#include "core/text.hpp"
#include "tests/cli/files/files_fixture.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorix::cli {
namespace {

using test::Scripted;

// Checks how long lists are cut into requests of at most 100 and when the local tree takes over
// the result. Records are numbered, so a test can tell by id or name which batch one belongs to.
// The tree starts empty and changes only after the last batch has succeeded; requests are then
// counted on the service's side. Where records exist only in the tree, the service's answers are
// scripted.
std::string id_text(std::size_t n) {
  core::Id id{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Lowest byte first: 1000 is 0x3e8, so id[0] is 0xe8 and id[1] is 0x03. The fixed last byte
    // keeps the id for 0 from being all zeros.
    id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  id[15] = 0x5a;
  return core::show_id(id);
}

// Ids and names both run from first to first + count - 1, so two calls with ranges that do not
// overlap can be joined without duplicates.
std::vector<FolderPair> folders_in(const std::string& parent, std::size_t count, std::size_t first = 0) {
  std::vector<FolderPair> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    pairs.push_back({id_text(first + i), FolderEntry{1, "folder", "f" + std::to_string(first + i), parent, {}}});
  }
  return pairs;
}

class Posting : public test::FilesService {
protected:
  // Built without reading the vault, so it holds nothing until a test adds or posts something.
  VaultTree tree() { return VaultTree(*m_session, *m_account); }
  // The number of records (or ids) each request to `path` carried, in order.
  std::vector<std::size_t> batch_sizes(std::string_view path, const char* member) {
    std::vector<std::size_t> sizes;
    // Covers the whole test so far, so a later expectation also lists the batches of earlier
    // calls.
    for (const auto& r : requests_to(path)) {
      sizes.push_back(nlohmann::json::parse(r.body)[member].size());
    }
    return sizes;
  }
};

TEST_F(Posting, SendsAtMostAHundredARequestInOrderThenUpdatesTheTree) {
  VaultTree store = tree();
  // An empty list succeeds without a request.
  ASSERT_TRUE(post_folders(store, {}));
  EXPECT_TRUE(requests_to("/api/v1/folders").empty());
  auto pairs = folders_in("", 1);
  // Folder 0 comes first and is the parent of folders 1 to 249, so it goes out in the first batch,
  // before the children in later ones. Together they are 250 records: 100, 100 and 50.
  auto below = folders_in(id_text(0), 249, 1);
  pairs.insert(pairs.end(), below.begin(), below.end());
  const auto posted = post_folders(store, pairs);
  ASSERT_TRUE(posted) << text(posted.error());
  EXPECT_EQ(batch_sizes("/api/v1/folders", "folders"), (std::vector<std::size_t>{100, 100, 50}));
  const auto first = nlohmann::json::parse(requests_to("/api/v1/folders")[0].body);
  EXPECT_EQ(first["vault"], m_key.vault);
  EXPECT_EQ(first["folders"][0]["id"], id_text(0));
  EXPECT_EQ(first["folders"][0].size(), 2u);
  // The last id is in the third request, which shows that the order given is kept across batches.
  EXPECT_EQ(requests_to("/api/v1/folders")[2].body.find(id_text(249)) != std::string::npos, true);
  ASSERT_EQ(store.folders().size(), 250u);
  EXPECT_EQ(children(store, id_text(0)).folders.size(), 249u);
  EXPECT_EQ(m_service->files_state()["folders"].size(), 250u); // every record opened on the service

  // A file record for an id the tree does not hold changes nothing; of two pairs with one id the later wins.
  store.add_file(test::file(id_text(900), "a.txt", ""));
  // The service never stored ids 900 and 901, so its answer is scripted.
  m_service->script_json("/api/v1/files/entries", nlohmann::json::array({{{"json", nlohmann::json::object()}}}));
  const auto entries = post_entries(store, {{id_text(901), test::file_entry("x", "")},
                                            {id_text(900), test::file_entry("first", "")},
                                            {id_text(900), test::file_entry("second", "")}});
  ASSERT_TRUE(entries) << text(entries.error());
  ASSERT_EQ(store.files().size(), 1u);
  EXPECT_EQ(store.files()[0].entry->name, "second");
}

TEST_F(Posting, AFailingBatchLeavesTheTreeAsItWas) {
  VaultTree store = tree();
  // The first batch is accepted and the second refused. The tree must not show the 100 folders
  // already sent, because it is updated only when the whole call succeeds.
  m_service->script("/api/v1/folders",
                    {Scripted{.body = "{}"}, Scripted{.status = 403, .refusal = "too-many-folders"}});
  const auto refused = post_folders(store, folders_in("", 150));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "The account has as many of those as it may have.");
  EXPECT_EQ(batch_sizes("/api/v1/folders", "folders"), (std::vector<std::size_t>{100, 50}));
  EXPECT_TRUE(store.folders().empty());

  auto pairs = folders_in("", 150);
  // Index 120 falls in the second batch, which holds 100 to 149. Records are sealed batch by
  // batch, so the first hundred are sent before the failure and the second request is never made.
  pairs[120].second.name = std::string(16400, 'x'); // too large to seal, in the second batch
  m_service->script("/api/v1/folders", {Scripted{.body = "{}"}});
  const auto unsealed = post_folders(store, pairs);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(text(unsealed.error()), "The folder could not be sealed: more data than one transfer may hold");
  // 100 and 50 are left from the refused call above; only the final 100 belongs to this one.
  EXPECT_EQ(batch_sizes("/api/v1/folders", "folders"), (std::vector<std::size_t>{100, 50, 100}));
  EXPECT_TRUE(store.folders().empty());
}

TEST_F(Posting, PutsAFolderOfTwoHundredAndFiftyFilesInTheTrashInThreeRequests) {
  VaultTree store = tree();
  const std::string folder = id_text(1000);
  // The folder and its files are put straight into the tree and are unknown to the service, hence
  // the scripted answers below.
  store.add_folder(test::folder(folder, "big", ""));
  for (std::size_t i = 0; i < 250; ++i) {
    store.add_file(test::file(id_text(i), "f" + std::to_string(i), folder));
  }
  // A fixed time, so the marks on files and folder can be compared exactly.
  store.now = 4242;
  store.trash_days = 30;
  m_service->script_json("/api/v1/files/trash",
                         nlohmann::json::array({{{"json", nlohmann::json::object()}, {"times", 3}}}));
  // Besides the three requests for the files, the folder's own record is posted with its trash
  // mark.
  m_service->script_json("/api/v1/folders", nlohmann::json::array({{{"json", nlohmann::json::object()}}}));
  const auto done = files_rm(store, {{"big"}, false});
  ASSERT_TRUE(done) << text(done.error());
  EXPECT_EQ(batch_sizes("/api/v1/files/trash", "ids"), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(nlohmann::json::parse(requests_to("/api/v1/files/trash")[0].body)["trash"], true);
  // Index 249 is the last of the 250 files, so the mark reached beyond the first batch; the folder
  // carries the same time.
  EXPECT_EQ(store.files()[249].trashed_at, 4242);
  EXPECT_EQ(store.folders()[0].entry->trashed, 4242);
  EXPECT_TRUE(trash_items(store).files.empty()); // they went with the folder
}

} // namespace
} // namespace velmorix::cli
