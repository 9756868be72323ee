// `velmorix files share`, `files shares` and `files unshare` as the real binary against the local test service,
// with `velmorix get` opening the links as a receiver would.
#include "cli/files/files_share.hpp"

#include "cli/files/files_shares.hpp"
#include "tests/cli/files/files_fixture.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace velmorix::test {
namespace {

namespace fs = std::filesystem;

// The UTC date of a moment, "YYYY-MM-DD", by the standard library's calendar rather than the program's.
std::string utc_date(std::int64_t unix_seconds) {
  // Rounding goes down with floor, since a cast would cut towards zero and put moments before 1970
  // on the wrong day: -1 belongs to 1969-12-31, not to 1970-01-01.
  const std::chrono::year_month_day day{
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// The rows stand on the edges of days. 0 and 86399 are the first and last second of 1970-01-01, -1
// is the second before them, and 253402300799 is the last second of year 9999. An end of 0 is a
// real date, so only an unset optional gives the text for none, which comes back exactly as it was
// passed in.
TEST(EndsText, GivesTheUtcDateOfTheEndOrTheTextForNone) {
  const struct {
    std::optional<std::int64_t> end;
    const char* text;
  } cases[] = {
      {std::nullopt, "Works until it is stopped."},
      {0, "Ends 1970-01-01."},
      {86399, "Ends 1970-01-01."},
      {-1, "Ends 1969-12-31."},
      {1700000000, "Ends 2023-11-14."},
      {253402300799, "Ends 9999-12-31."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::ends_text(c.end, "Works until it is stopped."), c.text);
  }
}

// A share names each of its ids by the first listed file with that id, as navigation takes the first match:
// a later file listed with the same id is not looked at, also when the first one's record did not open.
TEST(ShareFileNames, NameEachIdByTheFirstFileListedWithIt) {
  // The tree belongs to the host and is only borrowed by the reference below, so the host has to
  // live as long as the test uses it.
  TreeHost host;
  auto& tree = host.tree;
  tree.add_folder(folder("d", "docs", ""));
  tree.add_folder(folder("t", "old", "d", 100));
  tree.add_file(file("x", "first.txt", "d"));
  tree.add_file(file("x", "second.txt", ""));
  tree.add_file(unreadable_file("u"));
  tree.add_file(file("u", "readable.txt", ""));
  tree.add_file(file("in-trash", "kept.txt", "t", 120));
  tree.add_file(file("stray", "stray.txt", "nowhere"));
  cli::StoredShare share;
  // One name comes out for each id, in the share's order and with repeats kept. x stops at
  // first.txt and climbs to d, giving docs/first.txt both times. u stops at the unreadable file,
  // so readable.txt is not used and the text for a lost file stands in, as it does for an id that
  // no file has. in-trash climbs through t and d to docs/old/kept.txt. stray names a folder that
  // does not exist and is shown as if it were at the top.
  share.files = {"x", "u", "x", "in-trash", "stray", "unknown"};
  EXPECT_EQ(cli::share_file_names(tree, share),
            (std::vector<std::string>{"docs/first.txt", "(a file that is gone)", "docs/first.txt", "docs/old/kept.txt",
                                      "stray.txt", "(a file that is gone)"}));
}

// Every test here starts from the same three stored files, and refers to them by their position in
// the list that SetUp writes.
class FilesShare : public FilesService {
protected:
  void SetUp() override {
    FilesService::SetUp();
    // The order of this list is what id_of counts by: 0 is docs/a.txt, 1 is docs/sub/b.bin and 2
    // is top.txt. A file put in front of another would shift the ids that the tests expect. The
    // folder called empty holds nothing, for the refusal of a share without files.
    m_store = write_store(
        {"docs/sub", "empty"},
        {{"docs/a.txt", "alpha"}, {"docs/sub/b.bin", std::string(2 * 1048576 + 3, 'b')}, {"top.txt", "top"}});
  }
  std::string id_of(std::size_t n) { return m_store["files"][n]["id"]; }
  // The input is what the command reads as its standard input, which is how the tests answer the
  // password prompt.
  Ran share(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "share");
    return files(std::move(args), std::move(input));
  }

  // The body of the last /api/v1/shares request.
  nlohmann::json last_share_body() {
    // Requests pile up over a test, so the newest is the last. With none made, back() on the empty
    // vector would be undefined, so the check is recorded and a null value is returned; an ASSERT
    // cannot be used in a function that returns a value.
    const auto made = requests_to("/api/v1/shares");
    EXPECT_FALSE(made.empty());
    return made.empty() ? nlohmann::json() : nlohmann::json::parse(made.back().body);
  }
  // Just the first line is the link. Output without a newline is taken whole, because substr
  // accepts npos as its length, so a failed run gives an empty link.
  std::string link_of(const Ran& ran) { return ran.out.substr(0, ran.out.find('\n')); }

  nlohmann::json m_store;
};

TEST_F(FilesShare, SharesOneFileAndAFolderThatGetOpensLikeSentLinks) {
  Ran ran = share({"top.txt"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string one = link_of(ran);
  EXPECT_TRUE(one.starts_with(m_service->base() + "/d/")) << one;
  auto body = last_share_body();
  // A file shared alone travels as `file`, while the two files of docs further down travel as a
  // `files` list. The body holds one of the two members and not the other.
  EXPECT_EQ(body["file"], id_of(2));
  EXPECT_FALSE(body.contains("files"));
  // Seven days in seconds (7 * 86400), sent when the command names no end.
  EXPECT_EQ(body["expires_in"], 604800);
  EXPECT_FALSE(body.contains("password_proof"));
  EXPECT_FALSE(body.contains("download_limit"));
  EXPECT_EQ(body["vault"], m_key.vault);
  const auto state = m_service->files_state();
  ASSERT_EQ(state["shares"].size(), 1u);
  // The end is read from the service's own state rather than worked out from a clock, so the
  // expected date holds even when the test runs across midnight.
  const std::int64_t end = state["shares"][0]["expires_at"];
  EXPECT_EQ(ran.err, "1 file(s). Ends " + utc_date(end) + ".\n");
  // The service's state holds the opened note as JSON text inside a string, hence the second
  // parse.
  const auto note = nlohmann::json::parse(state["shares"][0]["record"].get<std::string>());
  EXPECT_EQ(one.substr(one.find('#') + 1), note["key"]); // the note keeps the link's key

  ran = receive(one, m_folder.path() / "got-one");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_whole(m_folder.path() / "got-one" / "top.txt"), "top");

  // `never` is told to the service by leaving expires_in out of the body, not by sending a null or
  // a zero. The password comes from the one line of input.
  ran = share({"docs", "--password", "--expires", "never", "--downloads", "3"}, "secret words\n");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "2 file(s). Works until it is stopped.\n"); // asked once: no second prompt
  const std::string folder = link_of(ran);
  body = last_share_body();
  EXPECT_EQ(body["files"], nlohmann::json({id_of(0), id_of(1)}));
  EXPECT_FALSE(body.contains("file"));
  EXPECT_FALSE(body.contains("expires_in"));
  EXPECT_EQ(body["download_limit"], 3);
  // Just the length is compared. 32 bytes take 43 characters in base64url without padding (256
  // bits at 6 a character, rounded up), while the 12 characters of the password itself would fail
  // here.
  EXPECT_EQ(body["password_proof"].get<std::string>().size(), 43u);

  const fs::path password = m_folder.path() / "password";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the receiver reads it.
  std::ofstream(password) << "secret words\n";
  ran = receive(folder, m_folder.path() / "got-folder", {"--password-file", password.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // A shared folder keeps its own name at the receiver, so its files arrive below docs and not
  // directly in the target folder.
  EXPECT_EQ(read_whole(m_folder.path() / "got-folder" / "docs" / "a.txt"), "alpha");
  EXPECT_EQ(read_whole(m_folder.path() / "got-folder" / "docs" / "sub" / "b.bin"), std::string(2 * 1048576 + 3, 'b'));
}

TEST_F(FilesShare, ListsTheLinksWithTheirFilesAndStopsOne) {
  Ran ran = files({"shares"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  // Without any share the text form prints nothing, but the JSON form still prints an array, so a
  // script can parse the output in both cases.
  EXPECT_EQ(files({"shares", "--json"}).out, "[]\n");

  const std::string first = link_of(share({"docs/a.txt", "top.txt", "--expires", "never"}));
  const std::string second = link_of(share({"docs/sub"}));
  // A share of a file and the folder it is in names it twice, under two names.
  ran = share({"docs/sub/b.bin", "docs/sub"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The same id may stand in a share twice as long as the receiver's names differ. Naming top.txt
  // twice gives one name twice, and that is refused in the test below.
  EXPECT_EQ(last_share_body()["files"], nlohmann::json({id_of(1), id_of(1)}));
  const std::string third = link_of(ran);
  ASSERT_EQ(files({"rm", "top.txt"}).status, 0);                  // in the Trash: named as before
  ASSERT_EQ(files({"rm", "--for-good", "docs/a.txt"}).status, 0); // gone
  // A share whose note does not open is shown by its id alone.
  m_service->seed_files({{"account", m_key.account},
                         {"shares",
                          {{{"id", "AAAAAAAAAAAAAAAAAAAAAA"},
                            {"auth", core::base64url(std::vector<std::uint8_t>(32))},
                            {"file", id_of(1)},
                            {"manifest", "AAAA"},
                            {"note", "bm90IGEgbm90ZQ"}}}}});

  // The state is read after the last share was added, and its list has the order in which they
  // were made: 1 is the second link, 3 the seeded one.
  const auto state = m_service->files_state();
  // ends_text gives a sentence such as "Ends 2023-11-14.", so the ten characters from position 5
  // are the bare date that the listing shows in lower-case words.
  const std::string end = cli::ends_text(state["shares"][1]["expires_at"].get<std::int64_t>(), "");
  ran = files({"shares"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            first + "\n    (a file that is gone), top.txt  (until stopped, 0 download(s))\n" + second +
                "\n    docs/sub/b.bin  (ends " + end.substr(5, 10) + ", 0 download(s))\n" + third +
                "\n    docs/sub/b.bin, docs/sub/b.bin  (ends " + end.substr(5, 10) +
                ", 0 download(s))\nAAAAAAAAAAAAAAAAAAAAAA\n    docs/sub/b.bin  (until stopped, 0 download(s))\n");

  ran = files({"shares", "--json"});
  const auto listed = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << ran.out;
  ASSERT_EQ(listed.size(), 4u);
  // nlohmann::json keeps the members of an object sorted by name, so the whole object can be
  // compared as text. The pieces with the delimiter j need it: the file names contain a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(listed[0].dump(), R"({"created":)" + std::to_string(state["shares"][0]["created_at"].get<std::int64_t>()) +
                                  R"j(,"download_limit":null,"downloads":0,"expires_at":null,)j"
                                  R"j("files":["(a file that is gone)","top.txt"],"id":")j" +
                                  state["shares"][0]["id"].get<std::string>() + R"(","link":")" + first +
                                  R"(","password":false})");
  // The link's key is kept in the note, so when the note does not open there is no link to show,
  // and the field is null instead of missing.
  EXPECT_TRUE(listed[3]["link"].is_null());
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1); // one line, after every share

  ran = files({"unshare", second});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "The link is stopped. The files stay in My files.\n");
  const auto stopped = requests_to("/api/v1/shares/delete");
  ASSERT_EQ(stopped.size(), 1u);
  // The 22 characters after "/d/" are the id. Comparing the whole body also shows that the key
  // behind the # is not sent.
  EXPECT_EQ(stopped[0].body, R"({"id":")" + second.substr(second.find("/d/") + 3, 22) + R"("})");
  ran = receive(second, m_folder.path() / "stopped");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: There is nothing at that link, or it has ended.\n");
  EXPECT_EQ(files({"ls", "docs/sub"}).out, "b.bin  2.1 MB\n"); // the files stay

  ran = files({"unshare", second}); // the service decides what the id names
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: There is nothing at that link, or it has ended.\n");
}

TEST_F(FilesShare, RefusesBeforeAnythingIsMade) {
  const std::string same = "These files cannot be shared together: invalid manifest: two files have the same name";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string error;
    // This column tells two kinds of refusal apart. A bad time, an unknown path or an empty folder
    // is found from the arguments and the listing, with 0 files opened. Equal names and an empty
    // password come to light after the files were opened, which for top.txt named twice means two
    // requests for one file.
    std::size_t opened; // files opened before the refusal
  } cases[] = {
      {"59 minutes",
       {"top.txt", "--expires", "59m"},
       {},
       "A share link ends from 1h to 365d after it is made, or never.",
       0},
      {"366 days",
       {"top.txt", "--expires", "366d"},
       {},
       "A share link ends from 1h to 365d after it is made, or never.",
       0},
      {"never, capitalised",
       {"top.txt", "--expires", "Never"},
       {},
       "Never is not a time: write it as 30m, 12h or 7d.",
       0},
      {"a path naming nothing", {"top.txt", "nope"}, {}, "Nothing in My files is called nope.", 0},
      {"an empty folder", {"empty"}, {}, "There is nothing to share.", 0},
      {"the same file twice", {"top.txt", "top.txt"}, {}, same, 2},
      {"an empty password", {"docs", "--password"}, "\n", "The keys could not be made: the password is empty", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows have left their requests in the service, so the row is judged by the difference
    // and not by the total.
    const std::size_t opened = requests_to("/api/v1/files/open").size();
    const Ran ran = share(c.args, c.input);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "velmorix: " + c.error + "\n");
    EXPECT_EQ(requests_to("/api/v1/files/open").size() - opened, c.opened);
  }
  // Checked once after all the rows, since the service's record covers the whole test: not one of
  // them got as far as making a share.
  EXPECT_TRUE(requests_to("/api/v1/shares").empty());
}

TEST_F(FilesShare, TakesTheEndsOfTheRangeAndReportsTheServicesFaults) {
  // These are the shortest and longest time accepted, 3600 and 365 * 86400 seconds; the test above
  // has 59m and 366d just outside them.
  for (const auto& [expires, seconds] : {std::pair{"1h", 3600}, std::pair{"365d", 31536000}}) {
    SCOPED_TRACE(expires);
    const Ran ran = share({"top.txt", "--expires", expires});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(last_share_body()["expires_in"], seconds);
  }
  // Only docs/a.txt is blocked. The steps after this one share top.txt, so the block does not
  // reach them.
  m_service->set_stored_file(id_of(0), {{"blocked", true}});
  Ran ran = share({"docs/a.txt"});
  EXPECT_EQ(ran.err, "velmorix: That link was blocked.\n");

  // The text expected below counts columns in this very body: the closing quote of "soon" is its
  // 20th character. Changing the body changes the message.
  m_service->script("/api/v1/shares", {Scripted{.body = R"({"expires_at":"soon"})", .request_id = "s1"}});
  ran = share({"top.txt"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, ""); // the link is not shown
  EXPECT_EQ(ran.err, "velmorix: The server's answer could not be read (invalid type: string \"soon\", expected i64 at "
                     "line 1 column 20); request s1.\n");
  m_service->script("/api/v1/shares", {Scripted{.status = 400, .refusal = "bad-lifetime"}});
  ran = share({"top.txt"});
  EXPECT_EQ(ran.err, "velmorix: The server does not allow that time for this link.\n");
  // Two answers are queued, one for each of the next two shares. An array with the end as its
  // single element is read like the object form, and a null there means that the link has no end.
  m_service->script("/api/v1/shares", {Scripted{.body = "[null]"}, Scripted{.body = "[1700000000]"}});
  EXPECT_EQ(share({"top.txt"}).err, "1 file(s). Works until it is stopped.\n");
  EXPECT_EQ(share({"top.txt"}).err, "1 file(s). Ends 2023-11-14.\n"); // the service's end, not the one asked for
}

} // namespace
} // namespace velmorix::test
