// `velmorix files put` as the real binary against the local test service, what it stores read back by a second
// reader; and put_file in process for what only the routine shows (its progress, a file without a time).
#include "cli/files/files_put_file.hpp"

#include "cli/files/files_navigation.hpp"
#include "cli/files/files_tree.hpp"
#include "core/stream_cipher.hpp"
#include "tests/cli/files/files_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmorix::test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class FilesPut : public FilesService {
protected:
  fs::path local(const std::string& name) { return m_folder.path() / "local" / name; }
  Ran put(std::vector<std::string> args) {
    args.insert(args.begin(), "put");
    return files(std::move(args));
  }
  // The live stored files as the service keeps them, by their names in My files.
  std::map<std::string, nlohmann::json> stored() {
    std::map<std::string, nlohmann::json> out;
    const auto state = m_service->files_state();
    for (const auto& file : state["files"]) {
      if (!file["deleted"].get<bool>() && file["record"].is_string()) {
        auto record = nlohmann::json::parse(file["record"].get<std::string>());
        out[record["name"].get<std::string>()] = {{"file", file}, {"record", record}};
      }
    }
    return out;
  }
  // What a second reader makes of a stored file: its list, and its one file written under `out`.
  nlohmann::json read_back(const nlohmann::json& file, const fs::path& out) {
    const std::string link = m_service->base() + "/d/" + file["file"]["id"].get<std::string>() + "#" +
                             file["record"]["key"].get<std::string>();
    const auto streams = m_service->stored_streams(file["file"]["id"].get<std::string>());
    EXPECT_EQ(streams.size(), 1u);
    const fs::path stream = m_folder.path() / "stream.bin";
    write_file(stream, streams.empty() ? "" : streams[0]);
    const fs::path listing = m_folder.path() / "listing.json";
    const std::string command = std::string(VELMORIX_PYTHON) + " " + VELMORIX_TEST_DATA + "/cli/stored_reader.py '" +
                                link + "' '" + file["file"]["manifest"].get<std::string>() + "' '" + stream.string() +
                                "' '" + out.string() + "' > '" + listing.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return nlohmann::json::parse(read_whole(listing), nullptr, false);
  }
};

TEST_F(FilesPut, PutsAFolderInItsShapeAndAFileTwiceUnderAFreeName) {
  const std::string big = std::string(9 * 1048576, 'b') + "tail"; // two parts
  write_file(local("photos/a.jpg"), "jpeg");
  write_file(local("photos/trip/b.bin"), big);
  write_file(local("Report.pdf"), "report");
  ASSERT_EQ(std::system(("touch -d @1700000000.123 '" + local("photos/a.jpg").string() + "'").c_str()), 0);
  ASSERT_EQ(files({"mkdir", "docs/2026"}).status, 0);

  Ran ran = put({local("photos").string(), "--to", "docs/2026"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "docs/2026/photos/a.jpg\ndocs/2026/photos/trip/b.bin\n");
  EXPECT_EQ(ran.err, ""); // the progress line is drawn at a terminal only
  ran = put({local("Report.pdf").string(), local("Report.pdf").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Report.pdf\nReport (2).pdf\n"); // the second file of a command sees the first
  ran = put({local("Report.pdf").string()});
  EXPECT_EQ(ran.out, "Report (3).pdf\n");
  EXPECT_EQ(files({"ls", "docs/2026/photos"}).out, "trip/\na.jpg  4 bytes\n");
  EXPECT_EQ(files({"ls"}).out, "docs/\nReport (2).pdf  6 bytes\nReport (3).pdf  6 bytes\nReport.pdf  6 bytes\n");

  auto files = stored();
  ASSERT_EQ(files.size(), 5u);
  const auto& jpeg = files["a.jpg"]["record"];
  EXPECT_EQ(jpeg["type"], "image/jpeg");
  EXPECT_EQ(jpeg["modified"], 1700000000123u);
  EXPECT_EQ(jpeg["size"], 4);
  EXPECT_EQ(jpeg["set"].get<std::string>().size(), 43u); // the digest, posted once the upload completed
  EXPECT_EQ(files["b.bin"]["record"]["type"], "");
  EXPECT_EQ(files["b.bin"]["file"]["sealed_size"], core::sealed_size_of(big.size()));
  EXPECT_TRUE(files["b.bin"]["file"]["ready"].get<bool>());
  EXPECT_EQ(files["Report (2).pdf"]["record"]["type"], "application/pdf");

  const auto listing = read_back(files["b.bin"], m_folder.path() / "back");
  ASSERT_TRUE(listing.is_object());
  EXPECT_EQ(listing["files"][0]["name"], "b.bin");
  EXPECT_EQ(read_whole(m_folder.path() / "back" / "b.bin"), big);
  EXPECT_EQ(listing.find("key"), listing.end()); // the file's own content key, no list key
}

TEST_F(FilesPut, StopsAtTheFirstFailureAndKeepsWhatWasStored) {
  write_file(local("one.txt"), "one");
  fs::create_directories(local("empty"));
  write_file(local("a:b/x.txt"), "x");
  write_file(local("taken.txt"), "t");
  const fs::path huge = local("huge.bin");
  std::ofstream(huge).close();
  fs::resize_file(huge, 107374182401); // sparse: one byte past what a file may hold
  ASSERT_EQ(put({local("taken.txt").string()}).status, 0);

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> listed; // `files ls` of the top afterwards
  } cases[] = {
      {"a missing path makes the folder first",
       {(m_folder.path() / "nope").string(), "--to", "new"},
       (m_folder.path() / "nope").string() + ": No such file or directory",
       {"new/", "taken.txt  1 bytes"}},
      {"an empty folder after a file",
       {local("one.txt").string(), local("empty").string()},
       "There is nothing to send: the folders are empty.",
       {"new/", "one.txt  3 bytes", "taken.txt  1 bytes"}},
      {"a folder name My files refuses", {local("a:b").string()}, "a:b cannot be a folder's name.", {}},
      {"--to naming a file",
       {local("one.txt").string(), "--to", "taken.txt"},
       "A file is called taken.txt there already.",
       {}},
      {"too large", {huge.string()}, "That is more than may be sent at once.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t made = requests_to("/api/v1/files").size();
    const Ran ran = put(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "velmorix: " + c.error + "\n");
    if (c.listed.empty()) {
      EXPECT_EQ(requests_to("/api/v1/files").size(), made); // nothing was created
      continue;
    }
    std::string lines;
    for (const auto& line : c.listed) {
      lines += line + "\n";
    }
    EXPECT_EQ(files({"ls"}).out, lines);
  }
}

// What happens once the create request is sent: a refused layout or upload removes the file again; "exists"
// goes on to the upload without a layout; a digest that could not be posted leaves a stored file.
TEST_F(FilesPut, RemovesAHalfMadeFileAndKeepsOneThatOnlyLacksItsDigest) {
  write_file(local("f.txt"), "content");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::vector<Scripted>>> scripts;
    bool storage_refuses = false;
    std::string error; // empty: the put succeeds
    bool removed = false;
    bool uploads = false; // parts were asked for
  } cases[] = {
      {"another layout",
       {{"/api/v1/files", {Scripted{.body = R"({"part_size":8388736,"part_count":2})"}}}},
       false,
       "The server laid the file out otherwise than this program does. Update it.",
       true,
       false},
      {"storage refusing the part",
       {},
       true,
       "The server could not be reached: storage refused a part (400)",
       true,
       true},
      {"made already: no layout is compared",
       {{"/api/v1/files", {Scripted{.status = 409, .refusal = "exists"}}}},
       false,
       "There is nothing at that link, or it has ended.", // the service never made it: its parts are not found
       true,
       true},
      {"the digest not posted",
       {{"/api/v1/files/entries", {Scripted{.status = 400, .refusal = "bad-request"}}}},
       false,
       "",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, answers] : c.scripts) {
      m_service->script(path, answers);
    }
    if (c.storage_refuses) {
      m_service->put_faults(1, {Fault{.answer = Scripted{.status = 400}}});
    }
    const std::size_t parts = m_service->requests().size();
    const Ran ran = put({local("f.txt").string()});
    std::size_t deletes = 0, part_requests = 0;
    const auto all = m_service->requests();
    for (std::size_t i = parts; i < all.size(); ++i) {
      deletes += all[i].path.ends_with("/delete") ? 1 : 0;
      part_requests += all[i].path.ends_with("/parts") ? 1 : 0;
    }
    EXPECT_EQ(deletes, c.removed ? 1u : 0u);
    EXPECT_EQ(part_requests, c.uploads ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, "f.txt\n");
      const auto record = stored()["f.txt"]["record"];
      EXPECT_FALSE(record.contains("set"));
      EXPECT_EQ(files({"ls"}).out, "f.txt  7 bytes\n");
      continue;
    }
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "velmorix: " + c.error + "\n");
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(files({"ls"}).out, "");
  }
}

class PutFile : public FilesService {
protected:
  void SetUp() override {
    FilesService::SetUp();
    auto tree = cli::read_vault(*m_session, *m_account);
    ASSERT_TRUE(tree) << cli::text(tree.error());
    m_tree.emplace(std::move(*tree));
  }
  cli::LocalFile local_file(const std::string& name, const std::string& bytes) {
    const fs::path path = m_folder.path() / ("local-" + std::to_string(++m_locals));
    write_file(path, bytes);
    return {std::nullopt, path, name, bytes.size()};
  }
  std::optional<cli::VaultTree> m_tree;
  int m_locals = 0;
};

TEST_F(PutFile, CountsSealedBytesAndNamesEachFileFreeInItsFolder) {
  const std::string bytes(8 * 1048576 + 1, 'p'); // two parts, the second of 17 sealed bytes
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const cli::ProgressFn progress = [&](std::uint64_t done, std::uint64_t total) {
    const std::lock_guard held(lock);
    calls.emplace_back(done, total);
  };
  auto name = cli::put_file(*m_tree, local_file("docs/a.txt", bytes), "", progress);
  ASSERT_TRUE(name) << cli::text(name.error());
  EXPECT_EQ(*name, "a.txt");
  const std::uint64_t sealed = bytes.size() + 16 * 9;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, sealed));
  EXPECT_EQ(calls.back(), std::make_pair(sealed, sealed));

  const cli::ProgressFn quiet = [](std::uint64_t, std::uint64_t) {};
  name = cli::put_file(*m_tree, local_file("x/A.TXT", ""), "", quiet);
  EXPECT_EQ(*name, "A (2).TXT");
  name = cli::put_file(*m_tree, local_file("a.txt", ""), "", quiet);
  EXPECT_EQ(*name, "a (3).txt");
  name = cli::put_file(*m_tree, local_file("odd:name\\.txt", ""), "", quiet);
  EXPECT_EQ(*name, "odd_name_.txt");

  // The tree holds each file as it was stored, with its digest; an empty file is one block of 16 bytes.
  const cli::StoredFile* empty = m_tree->first_file(m_tree->files()[1].id);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->sealed_size, 16u);
  EXPECT_TRUE(empty->ready);
  EXPECT_EQ(empty->created_at, m_tree->now);
  ASSERT_TRUE(empty->entry);
  EXPECT_EQ(empty->entry->modified, 0u); // the local file gave no time
  EXPECT_TRUE(empty->entry->set.has_value());
  EXPECT_EQ(cli::files_in_folder(*m_tree, "").size(), 4u);
  const auto state = m_service->files_state();
  ASSERT_EQ(state["files"].size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(state["files"][1]["record"].get<std::string>())["set"], empty->entry->set);
}

} // namespace
} // namespace velmorix::test
