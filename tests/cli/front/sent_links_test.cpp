/*
 * Checks the JSON list of sent links on disk: the exact text written, which texts count as a list,
 * and what an update does when the old file is unreadable, cannot be replaced or is changed by
 * several threads. An update reads the list, lets a callback change it and writes the result,
 * unless the callback fails. Reading has no error result: what is not a valid list comes back as
 * an empty one.
 */
#include "cli/base/platform.hpp"
#include "cli/front/sent_links.hpp"
#include "cli/service/api_error.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/test_environment.hpp"
#include "tests/cli/test_system.hpp"
#include "tests/cli/whole_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;

namespace {

// Each test gets a data folder of its own through APPDATA.
class SentLinks : public ::testing::Test {
protected:
  // Must run before any read or write of the list, which would otherwise go to the folder of the
  // user running the tests.
  void SetUp() override { m_environment.set("APPDATA", cli::platform::path_text(m_root).c_str()); }
  fs::path folder() const { return m_root / "Velmorix"; }
  fs::path file() const { return folder() / "sent.json"; }
  // Replaces the whole file. Binary mode keeps line ends as given, which the white space case in
  // ReadingRules relies on under Windows.
  void put(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string contents() const { return velmorix::test::read_whole(file()); }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      out.push_back(e.path().filename());
    }
    // A directory_iterator gives names in no set order, so they are sorted to compare with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay above m_root, which is initialised from it: members are initialised in the order
  // they are declared.
  velmorix::test::ScratchFolder m_scratch{"sent"};
  const fs::path m_root = m_scratch.path();
  velmorix::test::Environment m_environment;
};

// The values go by position: id, owner, created, expires_at, kept, idle, names, count, bytes. The
// name holds a quote, a backslash, a tab and a non-ASCII letter, so each list written with a
// sample also goes through escaping.
cli::Record sample(std::string id) {
  return {std::move(id), "owner-token", 1700000000, std::nullopt, false, true, {"a\"b\\c\td\u00e9.txt"}, 1, 12};
}

} // namespace

TEST_F(SentLinks, WritesTheIndentedFormAndReadsItBack) {
  // The second record takes the other form of each optional or boolean member: a number (even a
  // negative one) where the first has null, both flags swapped, and no names, which is written as
  // [] on one line.
  cli::Record kept = sample("second");
  kept.kept = true;
  kept.idle = false;
  kept.expires_at = -5;
  kept.names = {};
  const std::vector<cli::Record> records{sample("first"), kept};
  ASSERT_TRUE(cli::write_sent_links(records));
  EXPECT_EQ(contents(), "[\n"
                        "  {\n"
                        "    \"id\": \"first\",\n"
                        "    \"owner\": \"owner-token\",\n"
                        "    \"created\": 1700000000,\n"
                        "    \"expires_at\": null,\n"
                        "    \"kept\": false,\n"
                        "    \"idle\": true,\n"
                        "    \"names\": [\n"
                        "      \"a\\\"b\\\\c\\td\u00e9.txt\"\n"
                        "    ],\n"
                        "    \"count\": 1,\n"
                        "    \"bytes\": 12\n"
                        "  },\n"
                        "  {\n"
                        "    \"id\": \"second\",\n"
                        "    \"owner\": \"owner-token\",\n"
                        "    \"created\": 1700000000,\n"
                        "    \"expires_at\": -5,\n"
                        "    \"kept\": true,\n"
                        "    \"idle\": false,\n"
                        "    \"names\": [],\n"
                        "    \"count\": 1,\n"
                        "    \"bytes\": 12\n"
                        "  }\n"
                        "]");
  EXPECT_EQ(cli::read_sent_links(), records);
  if (!velmorix::test::k_windows) { // an access list there, checked by the Windows platform tests
    // Exactly 0600 on the permission bits, because the file holds owner tokens that other users
    // must not read.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_TRUE(cli::write_sent_links({}));
  EXPECT_EQ(contents(), "[]");
  EXPECT_EQ(entries(), std::vector<fs::path>{"sent.json"}); // no temporary file left
}

TEST_F(SentLinks, ReadingRules) {
  const std::string object = R"({"id":"x","owner":"o","created":1,"kept":false,"idle":false,"names":["n"],)"
                             R"("count":1,"bytes":2,"later":{"a":[1,{}]}})";
  // `records` is 0 where the whole text is refused. The array form gives its nine values by
  // position, so eight or ten are too few or too many, while the object form allows an unknown
  // member and a left out expires_at, but not the same member twice.
  const struct {
    std::string label;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"object without expires_at, unknown member", "[" + object + "]", 1},
      {"array form", R"([["x","o",1,null,false,false,["n"],1,2]])", 1},
      {"white space around", " \r\n\t[" + object + "]\n ", 1},
      {"array form of eight", R"([["x","o",1,null,false,false,["n"],1]])", 0},
      {"array form of ten", R"([["x","o",1,null,false,false,["n"],1,2,3]])", 0},
      {"expires_at twice",
       R"([{"expires_at":null,"expires_at":1,"id":"x","owner":"o","created":1,"kept":false,)"
       R"("idle":false,"names":[],"count":1,"bytes":2}])",
       0},
      {"an object", object, 0},
      {"trailing text", "[" + object + "]x", 0},
      {"byte-order mark", "\xEF\xBB\xBF[" + object + "]", 0},
      {"fractional count", R"([["x","o",1,null,false,false,["n"],1.5,2]])", 0},
      {"not JSON", "{", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(c.text);
    EXPECT_EQ(cli::read_sent_links().size(), c.records);
  }
}

TEST_F(SentLinks, OnlyARegularFileIsReadNeverFollowedOrWaitedFor) {
  if (velmorix::test::k_windows) {
    GTEST_SKIP() << "no pipe stands in a folder on Windows, and Wine makes no links; the Windows platform tests "
                    "refuse a folder and a link";
  }
  put(cli::sent_links_text({sample("AAAAAAAAAAAAAAAAAAAAAA")}));
  // The moved file is a valid list of one record, so a read that followed the link to it would not
  // come back empty.
  fs::rename(file(), m_root / "elsewhere.json");
  const struct {
    const char* what;
    // Returns void because a failing ASSERT_EQ returns from the function it stands in, here the
    // lambda alone.
    std::function<void()> make;
  } cases[] = {
      // No writer ever comes: an open that waited would wait for ever.
      {"a pipe", [&] { ASSERT_EQ(std::system(("mkfifo '" + file().string() + "'").c_str()), 0); }},
      {"a link to endless bytes", [&] { fs::create_symlink("/dev/zero", file()); }},
      {"a link to a list", [&] { fs::create_symlink(m_root / "elsewhere.json", file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Takes away the link itself and not its target, so elsewhere.json stays. On the first pass
    // nothing is there, which is no error.
    fs::remove(file(), ignored);
    c.make();
    EXPECT_TRUE(cli::read_sent_links().empty());
  }
  // A send still notes its link, in a file of its own in place of the link.
  ASSERT_TRUE(cli::update_sent_links([](std::vector<cli::Record>& records) -> cli::Result<void> {
    records.push_back(sample("BBBBBBBBBBBBBBBBBBBBBA"));
    return {};
  }));
  // The link from the last case still stood when the update began. Had the update read through it,
  // the "AAAAAAAAAAAAAAAAAAAAAA" record would be in the list as well.
  EXPECT_EQ(cli::read_sent_links(), std::vector<cli::Record>{sample("BBBBBBBBBBBBBBBBBBBBBA")});
  EXPECT_FALSE(fs::is_symlink(file()));
}

TEST_F(SentLinks, AnUnreadableFileIsKeptAside) {
  put("{ not a list }");
  testing::internal::CaptureStderr();
  const auto updated = cli::update_sent_links([](std::vector<cli::Record>& records) -> cli::Result<void> {
    // Text that does not parse gives the callback an empty list, not an error, so the update can
    // still go through.
    EXPECT_TRUE(records.empty());
    records.push_back(sample("new"));
    return {};
  });
  const std::string warning = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(updated);
  EXPECT_EQ(cli::read_sent_links(), std::vector<cli::Record>{sample("new")});
  fs::path aside;
  // Only the start of the name is known here, so the file is looked up by its prefix; the path
  // found is then expected in the warning.
  for (const auto& name : entries()) {
    if (name.string().starts_with("sent.unreadable.")) {
      aside = folder() / name;
    }
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(velmorix::test::read_whole(aside), "{ not a list }");
  EXPECT_EQ(warning, file().string() + " does not read as a list of sent links, so it is kept as " + aside.string() +
                         " and a new list is started.\n");
}

// The new list holds the only copy of the owner token of the link just made: when it cannot take the old
// file's place (here a folder stands there, which no rename replaces), it stays, and the warning says where.
TEST_F(SentLinks, ANewListThatCannotTakeTheOldOnesPlaceIsKept) {
  fs::create_directories(file());
  // With an entry inside, the folder also withstands a plain remove, which would succeed on an
  // empty one.
  std::ofstream(file() / "inside", std::ios::binary) << "x";
  testing::internal::CaptureStderr();
  const auto updated = cli::update_sent_links([](std::vector<cli::Record>& records) -> cli::Result<void> {
    records.push_back(sample("new"));
    return {};
  });
  const std::string warning = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(updated);
  // Only the path in front is compared, as the reason after it is the system's own wording.
  EXPECT_TRUE(cli::text(updated.error()).starts_with(file().string() + ": ")) << cli::text(updated.error());
  fs::path kept;
  for (const auto& name : entries()) {
    if (name.string().starts_with("sent.") && name.string().ends_with(".new")) {
      kept = folder() / name;
    }
  }
  ASSERT_FALSE(kept.empty());
  // The kept file is the complete list in its normal form, so renaming it by hand is enough to
  // make it readable again.
  EXPECT_EQ(velmorix::test::read_whole(kept), cli::sent_links_text({sample("new")}));
  EXPECT_EQ(warning, "The new list of sent links is kept in " + kept.string() +
                         ", since it could not take the place of " + file().string() +
                         "; rename it to sent.json to keep the links it holds.\n");
}

TEST_F(SentLinks, AFailedChangeWritesNothing) {
  put("{ not a list }");
  const auto updated =
      cli::update_sent_links([](std::vector<cli::Record>&) -> cli::Result<void> { return cli::fail("nothing to do"); });
  ASSERT_FALSE(updated);
  EXPECT_EQ(cli::text(updated.error()), "nothing to do");
  // The unreadable text is still in sent.json, so the old file may be set aside only once the
  // callback has succeeded.
  EXPECT_EQ(contents(), "{ not a list }");
}

TEST_F(SentLinks, ConcurrentWritersLoseNothing) {
  constexpr int k_writers = 8;
  constexpr int k_each = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < k_writers; ++w) {
    // `w` is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([w] {
      for (int i = 0; i < k_each; ++i) {
        const auto id = std::to_string(w) + "-" + std::to_string(i);
        // Each call is a whole read, change and write. If two of them overlapped, the later write
        // would drop the record the other had just added.
        EXPECT_TRUE(cli::update_sent_links([&](std::vector<cli::Record>& records) -> cli::Result<void> {
          records.push_back(sample(id));
          return {};
        }));
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // 8 writers with 10 records each make 80; a lost update would show as a smaller number.
  EXPECT_EQ(cli::read_sent_links().size(), std::size_t{k_writers * k_each});
}

TEST(SentLinksWithoutFolder, ReadsEmptyAndRefusesToWrite) {
  velmorix::test::Environment environment;
  environment.set("APPDATA", nullptr);
  environment.set("XDG_CONFIG_HOME", nullptr);
  environment.set("HOME", nullptr);
  // With none of the three variables set there is no folder to use. A read then gives an empty
  // list, while a write has to fail, even for a list with nothing in it.
  EXPECT_TRUE(cli::read_sent_links().empty());
  const auto written = cli::write_sent_links({});
  ASSERT_FALSE(written);
  EXPECT_EQ(cli::text(written.error()), "This system does not say where to keep what was sent.");
}
