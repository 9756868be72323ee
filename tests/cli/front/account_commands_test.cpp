// The front's own commands, run as the real binary against the local test service.
#include "cli/front/sent_links.hpp"

#include "tests/cli/program_runner.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using velmorix::test::provision;
using velmorix::test::Provisioned;
using velmorix::test::Ran;
using velmorix::test::run_velmorix;
using velmorix::test::RunOptions;
using velmorix::test::Scripted;
using velmorix::test::TestService;

namespace {

// The whole stderr of a login whose input is not shaped like a key. The cases for empty input and
// for `vlk_nope` both expect it with no request made, so the text is judged before the service is
// asked.
const std::string k_not_a_key =
    "velmorix: That is not a Velmorix API key. A key begins with vlk_ and is shown once, when it is made on the "
    "account page.\n";

// Each test gets a fresh fixture, and so a home folder of its own: a key or record left by one
// test is never seen by the next. Within a test the folder stays, which lets one `run` pick up
// what an earlier one stored.
class Commands : public ::testing::Test {
protected:
  // Follows from the `APPDATA` that `run` sets, so tests can plant a key file here before a run or
  // look at it afterwards. The two must change together.
  fs::path data() const { return m_home / "Velmorix"; }
  // Starts the program once with a controlled environment and returns its status and both output
  // streams. `env` is laid over the defaults, so a test names only the variables it cares about.
  Ran run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::optional<std::string>> env = {},
          velmorix::test::Output output = velmorix::test::Output::captured) {
    RunOptions options;
    options.output = output;
    // The key and server variables are listed with no value, so the tests do not depend on what
    // the calling shell has set. A test that wants a key from the environment must pass it in
    // `env`.
    options.env = {{"APPDATA", m_home.string()}, {"VELMORIX_KEY", std::nullopt}, {"VELMORIX_SERVER", std::nullopt}};
    for (auto& [k, v] : env) {
      // Assignment through `[]` replaces a default, where `insert` would leave it: a given
      // `VELMORIX_KEY` has to win over the empty one above.
      options.env[k] = v;
    }
    options.input = std::move(input);
    return run_velmorix(args, options);
  }
  // Must stay declared before `m_home`, since members are initialised in order of declaration and
  // `m_home` takes its path from this one.
  velmorix::test::ScratchFolder m_scratch{"cmd"};
  const fs::path m_home = m_scratch.path();
};

} // namespace

TEST_F(Commands, LoginKeepsAnAcceptedKeyAndWhoamiShowsIt) {
  const Provisioned p = provision({"--expires-at", "4102444800"}); // 2100-01-01
  TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());

  // The input ends its first line with CRLF and has a second line, yet the file checked below
  // holds just the key and one newline. The address carries two slashes here and one in the later
  // `whoami`, which must print it with none.
  const Ran login = run({"login", "--server", service.base() + "//"}, p.api_key + "\r\nmore\n");
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "");
  // The confirmation belongs on stderr, leaving stdout empty for scripts. It names the key, its
  // permissions and the file it was stored in.
  EXPECT_EQ(login.err, "Signed in with the key \"test key 1\" (send, receive, files). It is kept in " +
                           (data() / "key").string() + ".\n");
  EXPECT_EQ(velmorix::test::read_whole(data() / "key"), p.api_key + "\n");
  // The Linux modes; the Windows program's access lists are checked by its own platform tests.
  if (!velmorix::test::testing_windows_program()) {
    // Masking with `perms::all` leaves out bits beyond that mask, such as sticky, so the
    // comparison is on exact rights: 0600 for the key file and 0700 for its folder.
    EXPECT_EQ(fs::status(data() / "key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  // No key is given here, so this succeeds only if the program finds the one the login stored.
  const Ran whoami = run({"whoami", "--server", service.base() + "/"});
  ASSERT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_EQ(whoami.out, "server     " + service.base() + "\n" + "key        test key 1 (from " +
                            (data() / "key").string() + ")\n" +
                            "may        send, receive, files\n"
                            "plan       Test plan\n"
                            "expires    2100-01-01\n"
                            "requests   1000 an hour for all the account's keys\n");
  EXPECT_EQ(whoami.err, "");
  // The service was not reset between the two commands, so this covers the requests of both: login
  // checks the key at the same address that `whoami` reads.
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.path, "/api/v1/account");
    EXPECT_EQ(r.header("authorization"), p.bearer);
  }
}

TEST_F(Commands, WhoamiNamesWhereTheKeyCameFrom) {
  const Provisioned p = provision();
  TestService service({.accounts = {p.file}});
  // Nothing is stored in this home, so the environment is the only source of a key. This account
  // was provisioned without an expiry, which must show as `never`.
  const Ran from_env = run({"whoami", "--server", service.base()}, std::nullopt, {{"VELMORIX_KEY", p.api_key}});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_NE(from_env.out.find("key        test key 1 (from VELMORIX_KEY)\n"), std::string::npos);
  EXPECT_NE(from_env.out.find("expires    never\n"), std::string::npos);

  const auto key_file = m_home / "given key";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // program runs. The blank line before the key and the spaces around it must not spoil it.
  std::ofstream(key_file) << "\n  " << p.api_key << "  \n";
  const Ran from_file = run({"--key-file", key_file.string(), "whoami", "--server", service.base()});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_NE(from_file.out.find("(from the file " + key_file.string() + ")\n"), std::string::npos);
}

TEST_F(Commands, FailuresEndWithOneErrorLine) {
  const Provisioned p = provision();
  // A well-formed key of an account that the service below is not given. It passes the local check
  // and can only be refused by the service.
  const Provisioned unknown = provision({"--account", "7"});
  TestService service({.accounts = {p.file}});
  const std::string server = service.base();

  // `contacts` tells whether the failure may be found only by asking the service; of these cases
  // just the refused login is. The last case lacks both a usable address and a key, and fixes
  // which is reported: the address.
  const struct {
    std::string label;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
    bool contacts;
  } cases[] = {
      {"login with empty input", {"login", "--server", server}, "", k_not_a_key, false},
      {"login with a wrong text", {"login", "--server", server}, "vlk_nope\n", k_not_a_key, false},
      {"login refused",
       {"login", "--server", server},
       unknown.api_key,
       "velmorix: The API key was not accepted: it was revoked, it expired, or the account no longer has a plan that "
       "gives API access. Make a new one on the account page and run `velmorix login`.\n",
       true},
      {"login with an unreadable key file",
       {"--key-file", (m_home / "missing").string(), "login", "--server", server},
       std::nullopt,
       "velmorix: " + (m_home / "missing").string() + ": No such file or directory\n",
       false},
      {"login with an endless key file",
       {"--key-file", "/dev/zero", "login", "--server", server},
       std::nullopt,
       "velmorix: /dev/zero: the first line is longer than 64 KiB.\n",
       false},
      {"whoami with an endless key file",
       {"--key-file", "/dev/zero", "whoami", "--server", server},
       std::nullopt,
       "velmorix: /dev/zero: the first line is longer than 64 KiB.\n",
       false},
      {"whoami without a key",
       {"whoami", "--server", server},
       std::nullopt,
       "velmorix: There is no API key. Make one on the account page, then run `velmorix login`.\n",
       false},
      {"whoami with a bad address and no key",
       {"whoami", "--server", "ftp://x"},
       std::nullopt,
       "velmorix: ftp://x is not a server address: give https:// and a host, such as " VELMORIX_DEFAULT_SERVER "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Forgets the requests of the case before, so that `contacts` is compared with this case
    // alone.
    service.reset();
    const Ran ran = run(c.args, c.input);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // Compares the whole of stderr, so an extra line or a second error fails the case too.
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(!service.requests().empty(), c.contacts);
    // A failed login must not leave a key behind. The later cases rely on this as well, since
    // `whoami without a key` shares the same home.
    EXPECT_FALSE(fs::exists(data() / "key"));
  }
}

TEST_F(Commands, LogoutTwice) {
  // No login has run, so the folder does not exist yet, and opening the file would not create it.
  // The content is not a key on purpose: logout removes the file whatever it holds.
  fs::create_directories(data());
  std::ofstream(data() / "key") << "anything\n";
  const Ran first = run({"logout"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err,
            "The key is no longer kept on this computer. It still works until it is revoked on the account page.\n");
  EXPECT_FALSE(fs::exists(data() / "key"));
  // With nothing left to remove, logout still succeeds and only its message differs, so it can be
  // repeated without harm.
  const Ran second = run({"logout"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "No key was kept on this computer.\n");
}

namespace {
velmorix::cli::Record record(std::string id, std::int64_t created, std::optional<std::int64_t> expires, bool kept,
                             std::vector<std::string> names, std::uint64_t count, std::uint64_t bytes) {
  // Built before `id` is moved from in the next line; the other order could read an emptied
  // string. An id `x` gives `owner-of-x`, the form the delete test looks for in the request body.
  std::string owner = "owner-of-" + id;
  return {std::move(id), std::move(owner), created, expires, kept, !kept, std::move(names), count, bytes};
}
} // namespace

TEST_F(Commands, LinksListsNewestFirstAndJsonInFileOrder) {
  // With no records, the text form explains itself on stderr and keeps stdout empty, while the
  // JSON form still prints a valid empty array.
  const Ran none = run({"links"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "This computer has sent no links. The account page lists every link of the account.\n");
  const Ran none_json = run({"links", "--json"});
  EXPECT_EQ(none_json.out, "[]\n");
  EXPECT_EQ(none_json.err, "");

  const std::string a(22, 'a'), b(22, 'b'), c(22, 'c');
  ::setenv("APPDATA", m_home.c_str(), 1);
  // This call runs in the test process, not in the program. `APPDATA` is set just above so that it
  // writes to the same home that `run` hands to the program.
  ASSERT_TRUE(velmorix::cli::write_sent_links({
      record(a, 1700000000, 1700864000, false, {"one.txt", "two.txt", "dir/three"}, 5, 1234567),
      record(b, 1710000000, 1720000000, true, {"kept.bin"}, 1, 999),
      record(c, 1720000000, std::nullopt, false, {}, 0, 0),
  }));
  const Ran text = run({"links"});
  EXPECT_EQ(text.status, 0);
  // The order is the reverse of the file. For `a`, 1700864000 is 864000 seconds, or ten days,
  // after its creation on 2023-11-14, hence `ends 2023-11-24`. `b` has an expiry too, but `kept`
  // is shown instead; `c` has neither, so its column is blank. The count is the stored one: 5
  // files beside three names.
  EXPECT_EQ(text.out, c + "  2024-07-03  0 file(s), 0 bytes  \n    \n" + //
                          b + "  2024-03-09  1 file(s), 999 bytes  kept\n    kept.bin\n" + a +
                          "  2023-11-14  5 file(s), 1.2 MB  ends 2023-11-24\n    one.txt, two.txt, dir/three\n");
  const Ran json = run({"links", "--json"});
  // JSON keeps the file's order and the raw values: seconds and bytes as plain numbers, and a
  // missing expiry as `null`.
  EXPECT_EQ(json.out, R"([{"bytes":1234567,"count":5,"created":1700000000,"expires_at":1700864000,"id":")" + a +
                          R"(","kept":false,"names":["one.txt","two.txt","dir/three"]},)" +
                          R"({"bytes":999,"count":1,"created":1710000000,"expires_at":1720000000,"id":")" + b +
                          R"(","kept":true,"names":["kept.bin"]},)" +
                          R"({"bytes":0,"count":0,"created":1720000000,"expires_at":null,"id":")" + c +
                          R"(","kept":false,"names":[]}])" + "\n");
}

TEST_F(Commands, DeleteStopsTheLinkThenDropsItsRecord) {
  const Provisioned p = provision();
  TestService service({.accounts = {p.file}});
  const std::string a = "AAAAAAAAAAAAAAAAAAAAAA", b = "BBBBBBBBBBBBBBBBBBBBBA";
  ::setenv("APPDATA", m_home.c_str(), 1);
  // Held in a variable so that the stored list can be compared with it after each attempt.
  const auto sent = std::vector{record(a, 1, std::nullopt, false, {"x"}, 1, 1), record(b, 2, 3, false, {"y"}, 1, 1)};
  ASSERT_TRUE(velmorix::cli::write_sent_links(sent));
  const std::map<std::string, std::optional<std::string>> with_key{{"VELMORIX_KEY", p.api_key}};

  // The id is in no record, so the command stops before any request, even though it has a key and
  // a server.
  const Ran unknown = run({"delete", "CCCCCCCCCCCCCCCCCCCCCA", "--server", service.base()}, std::nullopt, with_key);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "velmorix: This computer did not send that link, so it cannot stop it. The account page can.\n");
  EXPECT_TRUE(service.requests().empty());

  service.script("/api/v1/transfers/" + b + "/delete", {Scripted{.status = 404, .refusal = "not-found"}});
  const Ran refused = run({"delete", b, "--server", service.base()}, std::nullopt, with_key);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velmorix: There is nothing at that link, or it has ended.\n");
  // A refused deletion must leave both records untouched: the record holds the owner text that a
  // further attempt has to send.
  EXPECT_EQ(velmorix::cli::read_sent_links(), sent);

  // Drops the refused request, so that exactly one is counted below.
  service.reset();
  service.script("/api/v1/transfers/" + b + "/delete", {Scripted{.body = "{}"}});
  // A pasted link in an untidy form: blanks and a newline around it, doubled slashes and a
  // fragment. The id `b` must still be found in it.
  const std::string whole_link = "  " + service.base() + "/d/" + b + "//#" + std::string(44, 'A') + "\n";
  const Ran stopped = run({"delete", whole_link, "--server", service.base()}, std::nullopt, with_key);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "The link is stopped, and its files are deleted.\n");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The owner text comes from the local record, not from the command line, which is why only the
  // computer that sent a link can stop it this way.
  EXPECT_EQ(requests[0].body, R"({"owner":"owner-of-)" + b + "\"}");
  EXPECT_EQ(requests[0].header("authorization"), p.bearer);
  EXPECT_EQ(velmorix::cli::read_sent_links(), std::vector{sent[0]});
}

TEST_F(Commands, MainOutputThatCannotBeWrittenFailsTheCommand) {
  const Provisioned p = provision();
  TestService service({.accounts = {p.file}});
  ASSERT_TRUE(service.started());
  const std::string server = service.base();
  const std::map<std::string, std::optional<std::string>> key = {{"VELMORIX_KEY", p.api_key}};
  const std::string file = (m_home / "a.txt").string();
  std::ofstream(file) << "sent";
  // This send has a working output. It supplies the link for the `get` below and leaves the first
  // of the records counted at the end.
  const Ran sent = run({"send", file, "--server", server, "--no-note"}, std::nullopt, key);
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string link = sent.out.substr(0, sent.out.find('\n'));

  // Each command runs once per kind of broken output. `get` therefore writes the same folder
  // twice, and has `--force` for it.
  const struct {
    const char* what;
    std::vector<std::string> args;
  } commands[] = {
      {"send", {"send", file, "--server", server, "--no-note"}},
      {"send --json", {"send", file, "--server", server, "--no-note", "--json"}},
      {"get", {"get", link, "--server", server, "-o", (m_home / "got").string(), "--force"}},
      {"whoami", {"whoami", "--server", server}},
      {"links", {"links"}},
      {"links --json", {"links", "--json"}},
  };
  const struct {
    velmorix::test::Output output;
    std::string error;
  } outputs[] = {
      {velmorix::test::Output::full, "No space left on device"},
      // Closed, it must not be the number of a socket or file opened later, where the output would go unseen.
      {velmorix::test::Output::closed, "Bad file descriptor"},
  };
  for (const auto& command : commands) {
    for (const auto& output : outputs) {
      SCOPED_TRACE(std::string(command.what) + ", " + output.error);
      const Ran ran = run(command.args, std::nullopt, key, output.output);
      EXPECT_EQ(ran.status, 1);
      // Only the end is compared, because a command may have written other messages to stderr
      // before the output failed.
      EXPECT_TRUE(ran.err.ends_with("velmorix: Could not write the output: " + output.error + "\n")) << ran.err;
      // The first and the last match are at the same place only if the prefix occurs once.
      EXPECT_EQ(ran.err.find("velmorix: "), ran.err.rfind("velmorix: ")) << ran.err; // one error line
    }
  }
  // A send whose link was not shown still noted it, so it can be stopped.
  ::setenv("APPDATA", m_home.c_str(), 1);
  const auto records = velmorix::cli::read_sent_links();
  // One record from the first send, then two from `send` and two from `send --json`, one for each
  // broken output: 1 + 2 + 2 = 5. The other commands add none.
  ASSERT_EQ(records.size(), 5u);
  // A random id may begin with '-': after "--" it is never taken for an option.
  const Ran stopped = run({"delete", "--server", server, "--", records.back().id}, std::nullopt, key);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The stopped link's record is gone and the other four remain.
  EXPECT_EQ(velmorix::cli::read_sent_links().size(), 4u);
}
