// Opening a stored file: the keys from its record, its one-file list from the service, checked against what is
// stored. In process, against the local test service and files an independent writer stored there.
#include "cli/files/files_open.hpp"

#include "core/kdf.hpp"
#include "core/manifest.hpp"
#include "core/sealed.hpp"
#include "core/stream_cipher.hpp"
#include "tests/cli/files/files_fixture.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorix::cli {
namespace {

using test::Scripted;

// Checks opening at two levels. The first tests seal lists on the spot and hand them to
// open_stored_list, so a single property can be wrong at a time; the fixture tests run
// open_stored_file against the service, from the record's key through the request to the opened
// list. The keys depend only on the number given, so two calls with the same number yield equal
// keys: a test seals with one set and opens with the other. Sizes tie both levels together, since
// a block of up to 1 MiB grows by 16 bytes when sealed.
core::LinkKeys keys_of(std::uint8_t n) {
  core::Secret secret(32);
  secret.bytes()[0] = n;
  auto keys = core::link_keys(test::id_of(n), secret, std::nullopt);
  return std::move(*keys);
}

// The digest is 32 bytes of 7, right in length but computed from no content: these tests open
// lists and never read the file's bytes.
core::FileEntry listed(std::string name, std::uint64_t size) {
  return {std::move(name), size, "", core::base64url(std::vector<std::uint8_t>(32, 7)), std::nullopt, std::nullopt};
}

// A failed seal is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then goes on with empty bytes.
core::Bytes sealed_list(const core::LinkKeys& keys, const core::Manifest& list) {
  auto sealed = core::seal_manifest(keys, list, core::Nonce{});
  EXPECT_TRUE(sealed.has_value());
  return sealed ? std::move(*sealed) : core::Bytes{};
}

// A list sealed as it is, valid or not.
core::Bytes sealed_text(const core::LinkKeys& keys, std::string_view json) {
  // Padding, key and associated data are those of a real list, so decryption succeeds and a
  // refusal must come from reading the JSON.
  const auto padded = core::pad_plaintext(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  return core::seal(keys.meta.bytes(), core::Nonce{}, core::associated_data("velmorix/v1/manifest", {keys.id}),
                    padded.bytes());
}

// 1048577 is one byte more than 1 MiB, the smallest size that takes two blocks; the sealed size is
// therefore 2 * 16 = 32 bytes larger.
TEST(OpenStoredList, GivesTheOneStreamUnderTheFilesContentKey) {
  const auto keys = keys_of(1);
  const core::Manifest list{1, {listed("a.txt", 1048577)}, std::nullopt};
  auto opened = open_stored_list(keys.id, keys_of(1), sealed_list(keys, list), core::sealed_size_of(1048577));
  ASSERT_TRUE(opened) << text(opened.error());
  EXPECT_EQ(opened->list, list);
  ASSERT_EQ(opened->streams.size(), 1u);
  const auto& stream = opened->streams[0];
  EXPECT_TRUE(std::ranges::equal(stream.key.bytes(), keys.content.bytes()));
  // The stream covers the half-open range [0, 1) of the list's files, so end_file is one past the
  // last.
  EXPECT_EQ(stream.first_file, 0u);
  EXPECT_EQ(stream.end_file, 1u);
  EXPECT_EQ(stream.sealed_size, 1048577u + 32);
  EXPECT_EQ(stream.size, 1048577u);
  EXPECT_EQ(opened->id, keys.id);
  // Nothing was asked of the service here, so auth stays empty; open_stored_file is what fills it.
  EXPECT_TRUE(opened->auth.empty());
}

TEST(OpenStoredList, RefusesWhatIsNotTheStoredFilesOwnList) {
  const auto keys = keys_of(1);
  const core::Manifest one{1, {listed("a.txt", 5)}, std::nullopt};
  // This is the file's real content key, so the first case shows that a list key is refused for
  // being there, even when it matches.
  const std::string key = core::base64url(keys.content.bytes());
  auto flipped = sealed_list(keys, one);
  flipped[40] ^= 1;
  const struct {
    const char* what;
    core::Bytes sealed;
    // The sizes fit the list wherever size is not the point: 5 bytes seal to 21, and the empty
    // second file adds 16 to make 37. Only the case with 22 is wrong by size, so the other
    // refusals have another cause.
    std::uint64_t sealed_size;
    // A wrong key, a changed byte, an unknown version and too few bytes share one message, so the
    // user is not told which of them it was.
    const char* error;
  } cases[] = {
      {"a list key, valid for a sent link", sealed_list(keys, {1, {listed("a.txt", 5)}, key}), 21,
       "A file of My files lists one file."},
      {"two files", sealed_list(keys, {1, {listed("a.txt", 5), listed("b.txt", 0)}, std::nullopt}), 37,
       "A file of My files lists one file."},
      {"another size stored", sealed_list(keys, one), 22, "What is stored does not match the file list."},
      {"sealed for another file", sealed_list(keys_of(2), one), 21, "The file's list does not open: it was changed."},
      {"a changed byte", flipped, 21, "The file's list does not open: it was changed."},
      {"opens but is no valid list",
       sealed_text(keys, R"({"v":2,"files":[{"name":"a.txt","size":5,"sha256":")" +
                             core::base64url(std::vector<std::uint8_t>(32, 7)) + "\"}]}"),
       21, "The file's list does not open: it was changed."},
      {"too short to be sealed", core::Bytes(27), 21, "The file's list does not open: it was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = open_stored_list(keys.id, keys_of(1), c.sealed, c.sealed_size);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::holds_alternative<CliError::AnswerError>(opened.error().value));
    EXPECT_EQ(text(opened.error()), c.error);
  }
}

// Holds one file written by the independent writer and a tree read afterwards. The order in SetUp
// matters: the base creates the session, account and service, the store must be written before
// read_vault can list it, and a fatal failure there keeps the test body from running.
class OpenStoredFile : public test::FilesService {
protected:
  // One file stored by the independent writer, and the tree that lists it.
  void SetUp() override {
    FilesService::SetUp();
    m_store = write_store({"docs"}, {{"docs/a.txt", "alpha"}});
    auto tree = read_vault(*m_session, *m_account);
    ASSERT_TRUE(tree) << text(tree.error());
    m_tree.emplace(std::move(*tree));
    ASSERT_EQ(m_tree->files().size(), 1u);
    const auto state = m_service->files_state();
    m_manifest = state["files"][0]["manifest"].get<std::string>();
  }
  // Refers into m_tree, so a test that needs a damaged record edits a copy.
  const StoredFile& stored() const { return m_tree->files().front(); }

  // The writer's own account of what it stored, with key, id and digest in the clear; results are
  // compared with this and not with values from the code under test.
  nlohmann::json m_store;
  // Optional because the tree needs the session and account, which exist only once SetUp has run.
  std::optional<VaultTree> m_tree;
  // The sealed list as the service keeps it, reused in scripted answers so that they still open
  // with the file's keys.
  std::string m_manifest;
};

TEST_F(OpenStoredFile, AsksWithTheRecordsKeysAndTheIdAsListed) {
  const auto opened = open_stored_file(*m_tree, stored());
  ASSERT_TRUE(opened) << text(opened.error());
  const auto& written = m_store["files"][0];
  // The keys are derived a second time from the writer's key text, which makes the comparison of
  // auth below independent of the tree's record.
  const auto secret = core::parse_link_key(written["key"].get<std::string>());
  ASSERT_TRUE(secret);
  const auto keys = core::link_keys(opened->id, *secret, std::nullopt);
  ASSERT_TRUE(keys);
  EXPECT_EQ(core::show_id(opened->id), written["id"]);
  EXPECT_EQ(opened->auth, core::base64url(keys->auth.bytes()));
  EXPECT_FALSE(opened->keys.password_proof);
  const auto asked = requests_to("/api/v1/files/open");
  ASSERT_EQ(asked.size(), 1u);
  // Compared as text, so the order of the members and the absence of spaces count too.
  EXPECT_EQ(asked[0].body, R"({"auth":")" + opened->auth + R"(","id":")" + stored().id + R"("})");
  ASSERT_EQ(opened->list.files.size(), 1u);
  EXPECT_EQ(opened->list.files[0].name, "a.txt");
  EXPECT_EQ(opened->list.files[0].sha256, written["sha256"]);
  EXPECT_EQ(opened->streams[0].sealed_size, 21u);
}

TEST_F(OpenStoredFile, TakesTheAnswersSizeAndAnyFormOfTheAnswer) {
  const struct {
    const char* what;
    // The array form goes by position: the manifest first, then the sealed size.
    nlohmann::json answer;
  } cases[] = {
      {"members beyond the two", {{"more", {1, {{"x", nullptr}}}}, {"sealed_size", 21}, {"manifest", m_manifest}}},
      {"the array form", nlohmann::json::array({m_manifest, 21})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_service->script_json("/api/v1/files/open", nlohmann::json::array({{{"json", c.answer}}}));
    const auto opened = open_stored_file(*m_tree, stored());
    ASSERT_TRUE(opened) << text(opened.error());
    // The answer's 21 sealed bytes less 16 for the single block leave the 5 bytes of "alpha".
    EXPECT_EQ(opened->streams[0].size, 5u);
  }
}

TEST_F(OpenStoredFile, FailsWithTheStepThatDidNotHold) {
  StoredFile unopened = stored();
  unopened.entry.reset();
  StoredFile bad_id = stored();
  // 22 characters carry 132 bits and an id has 128, so the last 4 must be zero; the final B sets
  // one of them.
  bad_id.id = "AAAAAAAAAAAAAAAAAAAAAB"; // a leftover bit set
  StoredFile bad_key = stored();
  bad_key.entry->key = "AQ" + std::string(41, 'A');
  const struct {
    const char* what;
    const StoredFile& file;
    // The repeated member is given as a raw body, since a JSON object value cannot hold one name
    // twice.
    std::optional<nlohmann::json> answer; // none: nothing may be asked
    // Columns count from 1. For the missing member it is the closing brace: 13 characters before
    // the manifest's text and 2 after it give size + 15. For the repeated one, 46 is the closing
    // quote of the second name. An empty text means the refusal's code is compared instead.
    std::string error;
  } cases[] = {
      {"no record", unopened, std::nullopt, "That file does not open with this key."},
      {"an id that is not one", bad_id, std::nullopt, "A file's id is not one."},
      {"a key that is not one", bad_key, std::nullopt, "A file's key is not one."},
      {"a missing member", stored(), nlohmann::json{{"json", {{"manifest", m_manifest}}}, {"request_id", "q7"}},
       "The server's answer could not be read (missing field `sealed_size` at line 1 column " +
           std::to_string(m_manifest.size() + 15) + "); request q7."},
      {"a repeated member", stored(), nlohmann::json{{"body", R"({"sealed_size":21,"manifest":"x","sealed_size":21})"}},
       "The server's answer could not be read (duplicate field `sealed_size` at line 1 column 46)."},
      {"a list that is not base64url", stored(), nlohmann::json{{"json", {{"manifest", "A"}, {"sealed_size", 21}}}},
       "A file's list is not readable."},
      {"the size the listing showed is not asked", stored(),
       nlohmann::json{{"json", {{"manifest", m_manifest}, {"sealed_size", 22}}}},
       "What is stored does not match the file list."},
      {"a refusal", stored(), nlohmann::json{{"status", 403}, {"refusal", "blocked"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests pile up over the whole test, so each case counts only the difference it makes.
    const std::size_t before = requests_to("/api/v1/files/open").size();
    if (c.answer) {
      m_service->script_json("/api/v1/files/open", nlohmann::json::array({*c.answer}));
    }
    const auto opened = open_stored_file(*m_tree, c.file);
    ASSERT_FALSE(opened);
    if (c.error.empty()) {
      ASSERT_NE(opened.error().refusal(), nullptr);
      EXPECT_EQ(opened.error().refusal()->code, "blocked");
    } else {
      EXPECT_EQ(text(opened.error()), c.error);
    }
    // The first three cases must fail before anything is sent; the others cost exactly one
    // request, with no second try.
    EXPECT_EQ(requests_to("/api/v1/files/open").size() - before, c.answer ? 1u : 0u);
  }
}

} // namespace
} // namespace velmorix::cli
