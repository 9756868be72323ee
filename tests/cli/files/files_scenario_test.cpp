// One user's afternoon with My files, every step the real binary against the local test service, whose listing
// comes in pages of two items so that each command reads the store over several pages.
#include "tests/cli/files/files_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmorix::test {
namespace {

namespace fs = std::filesystem;

class FilesScenario : public FilesService {
protected:
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A `files` step that must work: its standard output; its standard error is kept in m_err.
  std::string step(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    const Ran ran = files(args, std::move(input));
    EXPECT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
    m_err = ran.err;
    return ran.out;
  }
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  std::string m_err;
};

TEST_F(FilesScenario, MakesPutsListsMovesTrashesSharesAndStops) {
  m_service->files_settings({{"page_size", 2}});
  const fs::path here = m_folder.path() / "here";
  const std::string summary = "Quarterly summary\n", numbers = std::string(3 * 1048576 + 11, '7'), notes = "notes\n";
  write(here / "report" / "summary.txt", summary);
  write(here / "report" / "data" / "numbers.csv", numbers);
  write(here / "notes.txt", notes);
  ASSERT_EQ(std::system(("touch -d @1767225600.5 '" + (here / "report" / "summary.txt").string() + "'").c_str()), 0);

  // Folders, a folder put in its shape, a file put twice.
  EXPECT_EQ(step({"mkdir", "docs/2026"}), "");
  EXPECT_EQ(step({"put", (here / "report").string(), "--to", "docs/2026"}),
            "docs/2026/report/data/numbers.csv\ndocs/2026/report/summary.txt\n");
  EXPECT_EQ(step({"put", (here / "notes.txt").string()}), "notes.txt\n");
  EXPECT_EQ(step({"put", (here / "notes.txt").string()}), "notes (2).txt\n");
  EXPECT_EQ(step({"ls"}), "docs/\nnotes (2).txt  6 bytes\nnotes.txt  6 bytes\n");
  EXPECT_EQ(step({"ls", "--json", "docs/2026/report"}),
            R"([{"kind":"folder","name":"data"},{"blocked":false,"kind":"file","modified":1767225600500,)"
            R"("name":"summary.txt","ready":true,"size":18}])"
            "\n");

  // Moved into a folder, renamed, into the Trash and back, then deleted for good.
  EXPECT_EQ(step({"mv", "notes (2).txt", "docs"}), "");
  EXPECT_EQ(step({"mv", "docs/notes (2).txt", "docs/old notes.txt"}), "");
  EXPECT_EQ(step({"ls", "docs"}), "2026/\nold notes.txt  6 bytes\n");
  EXPECT_EQ(step({"rm", "docs/old notes.txt"}), "");
  EXPECT_EQ(m_err, "Put in the Trash, which is emptied after 30 days. `velmorix files restore NAME` brings it back.\n");
  EXPECT_EQ(step({"ls", "--trash"}), "old notes.txt  6 bytes\n");
  EXPECT_EQ(step({"restore", "old notes.txt"}), "");
  EXPECT_EQ(step({"ls", "docs"}), "2026/\nold notes.txt  6 bytes\n");
  EXPECT_EQ(step({"rm", "--for-good", "docs/old notes.txt"}), "");
  EXPECT_EQ(m_err, "Deleted for good.\n");
  EXPECT_EQ(step({"ls", "docs"}), "2026/\n");
  EXPECT_EQ(step({"ls", "--trash"}), "");

  // Shared: one file without a password, a folder with one; a receiver gets both into a new folder.
  const std::string file_link = first_line(step({"share", "notes.txt"}));
  EXPECT_EQ(m_err.substr(0, 17), "1 file(s). Ends 2");
  const std::string folder_link =
      first_line(step({"share", "docs/2026/report", "--password", "--expires", "never"}, "open sesame\n"));
  EXPECT_EQ(m_err, "2 file(s). Works until it is stopped.\n");
  const fs::path received = m_folder.path() / "received";
  const fs::path password = m_folder.path() / "password";
  write(password, "open sesame\n");
  Ran ran = receive(file_link, received);
  ASSERT_EQ(ran.status, 0) << ran.err;
  ran = receive(folder_link, received, {"--password-file", password.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_whole(received / "notes.txt"), notes);
  EXPECT_EQ(read_whole(received / "report" / "summary.txt"), summary);
  EXPECT_EQ(read_whole(received / "report" / "data" / "numbers.csv"), numbers);

  // The account's links, listed and one stopped.
  const std::string listed = step({"shares"});
  EXPECT_TRUE(listed.starts_with(file_link + "\n    notes.txt  (ends 2")) << listed;
  EXPECT_TRUE(listed.ends_with(folder_link + "\n    docs/2026/report/summary.txt, docs/2026/report/data/numbers.csv  "
                                             "(until stopped, 1 download(s))\n"))
      << listed;
  const auto json = nlohmann::json::parse(step({"shares", "--json"}), nullptr, false);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["link"], file_link);
  EXPECT_EQ(json[0]["downloads"], 1);
  EXPECT_FALSE(json[0]["password"].get<bool>());
  EXPECT_TRUE(json[1]["password"].get<bool>());
  EXPECT_TRUE(json[1]["expires_at"].is_null());

  EXPECT_EQ(step({"unshare", file_link}), "");
  EXPECT_EQ(m_err, "The link is stopped. The files stay in My files.\n");
  ran = receive(file_link, m_folder.path() / "too late");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: There is nothing at that link, or it has ended.\n");
  EXPECT_EQ(step({"shares"}).find(file_link), std::string::npos);

  // Everything left comes back with files get, under its full paths.
  const fs::path back = m_folder.path() / "back";
  EXPECT_EQ(step({"get", "", "-o", back.string()}), (back / "notes.txt").string() + "\n" +
                                                        (back / "docs/2026/report/summary.txt").string() + "\n" +
                                                        (back / "docs/2026/report/data/numbers.csv").string() + "\n");
  EXPECT_EQ(read_whole(back / "docs/2026/report/data/numbers.csv"), numbers);

  const auto before = m_service->requests().size();
  step({"ls"});
  const auto requests = m_service->requests();
  EXPECT_GE(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                          [](const Recorded& r) { return r.path == "/api/v1/files/list"; }),
            4); // 4 folders, a share and 3 files, two a page
}

} // namespace
} // namespace velmorix::test
