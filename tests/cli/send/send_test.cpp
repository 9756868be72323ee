// `send` as the real binary against the local test service; what it stored is opened by a second reader.
#include "cli/base/console.hpp"
#include "cli/front/sent_links.hpp"
#include "cli/send/send.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_session.hpp"

#include "tests/cli/program_runner.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using velmorix::cli::date_text;
using velmorix::test::provision;
using velmorix::test::Provisioned;
using velmorix::test::Ran;
using velmorix::test::read_whole;
using velmorix::test::Recorded;
using velmorix::test::run_velmorix;
using velmorix::test::RunOptions;
using velmorix::test::Scripted;
using velmorix::test::TestService;

namespace {

// The low byte of i * 7 repeats every 256 bytes; i / 4096 shifts it by one from each 4 KiB stretch
// to the next, so neighbouring stretches that were swapped would show. Byte 0 is 0 and byte 4096
// is 1.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  }
  return bytes;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the program under test is started.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The id in a printed link.
std::string link_id_of(const std::string& link) {
  const auto start = link.find("/d/") + 3;
  return link.substr(start, link.find('#') - start);
}

// Gives each test its own account, service and scratch folder, runs the program against them, and
// reads back what the service recorded and stored.
class Send : public ::testing::Test {
protected:
  void SetUp() override {
    m_key = provision();
    // The service is told of the account through the key's file, so the key has to be provisioned
    // first.
    m_service = std::make_unique<TestService>(velmorix::test::ServiceOptions{.accounts = {m_key.file}});
    ASSERT_TRUE(m_service->started());
  }

  // Runs `send` with a key and server taken from the environment; entries in `env` replace the
  // defaults of the same name.
  Ran send(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
           std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    // APPDATA lies in the scratch folder, which is where sent_json() looks for the record of sent
    // links.
    options.env = {{"APPDATA", m_home.string()},
                   {"VELMORIX_KEY", m_key.api_key},
                   {"VELMORIX_SERVER", m_service->base()},
                   {"XDG_CONFIG_HOME", std::nullopt}};
    for (auto& [k, v] : env) {
      options.env[k] = v;
    }
    options.input = std::move(input);
    args.insert(args.begin(), "send");
    return run_velmorix(args, options);
  }

  fs::path sent_json() const { return m_home / "Velmorix" / "sent.json"; }

  // Matches anywhere in the path, so "/api/v1/transfers" also finds the parts and complete
  // requests of a transfer. Tests that want the create request take the first match or compare the
  // whole path.
  std::vector<Recorded> requests_to(std::string_view part) {
    std::vector<Recorded> found;
    for (auto& r : m_service->requests()) {
      if (r.path.find(part) != std::string::npos) {
        found.push_back(std::move(r));
      }
    }
    return found;
  }
  // The paths in the order they were asked for, with each storage address cut down to one word so
  // that a test can write the whole sequence down.
  std::vector<std::string> paths() {
    std::vector<std::string> found;
    for (const auto& r : m_service->requests()) {
      found.push_back(r.path.starts_with("/_storage/") ? "storage" : r.path);
    }
    return found;
  }

  // Opens what the service stored for `link` with the second reader; gives the file list's JSON.
  nlohmann::json open_stored(const std::string& link, const fs::path& out,
                             const std::optional<fs::path>& password_file = std::nullopt) {
    const auto stored = m_service->transfer(link_id_of(link));
    // An ASSERT needs a function that returns nothing, so this one notes the failure with EXPECT
    // and returns an empty value itself.
    EXPECT_TRUE(stored.has_value());
    if (!stored) {
      return {};
    }
    const auto streams = m_service->stored_streams(stored->id);
    EXPECT_EQ(streams.size(), 1u);
    const fs::path stream = m_home / "stream.bin";
    // The size check above does not stop the function, so an absent stream is written as an empty
    // file for the reader to refuse.
    write_file(stream, streams.empty() ? "" : streams[0]);
    const fs::path listing = m_home / "listing.json";
    // The single quotes keep the shell from splitting or expanding the link, the manifest and the
    // paths. The listing goes through a file because std::system gives back a status and no
    // output.
    std::string command = std::string(VELMORIX_PYTHON) + " " + VELMORIX_TEST_DATA + "/cli/stored_reader.py '" + link +
                          "' '" + stored->manifest + "' '" + stream.string() + "' '" + out.string() + "'";
    if (password_file) {
      command += " '" + password_file->string() + "'";
    }
    command += " > '" + listing.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // With exceptions turned off, a listing that is not JSON comes back as a discarded value,
    // which fails the caller's is_object() check instead of ending the test run.
    return nlohmann::json::parse(read_whole(listing), nullptr, false);
  }

  // Must be declared before m_home, whose initializer reads its path; members are initialized in
  // the order they are declared.
  velmorix::test::ScratchFolder m_scratch{"send"};
  const fs::path m_home = m_scratch.path();
  Provisioned m_key;
  std::unique_ptr<TestService> m_service;
};

// The whole way of a folder: gathered, sealed, stored, opened by the other reader, and noted both
// on this computer and with the account.
TEST_F(Send, SendsAFolderThatASecondReaderOpens) {
  const fs::path folder = m_home / "src" / "Ordner";
  // The big file takes four blocks, the last of 17 bytes before the small file joins it, and all
  // of it fits in one part.
  const std::string big = pattern(3 * 1048576 + 17), small = "Grüße, Welt\n";
  write_file(folder / "big.bin", big);
  write_file(folder / "empty", "");
  write_file(folder / "Grüße ünï.txt", small);

  // The server is given with two slashes at its end; the printed link below must not carry them
  // over.
  const Ran ran = send({"--server", m_service->base() + "//", "--temporary", folder.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_TRUE(ran.out.ends_with("\n"));
  const std::string link = ran.out.substr(0, ran.out.size() - 1);
  const std::string id = link_id_of(link);
  EXPECT_EQ(link.substr(0, link.find('#') + 1), m_service->base() + "/d/" + id + "#");
  // The part after '#' has a fixed length, which the JSON test also counts on when it skips over
  // it.
  EXPECT_EQ(link.size() - link.find('#') - 1, 44u);

  const auto stored = m_service->transfer(id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->expires_at.has_value());
  // Sizes are in decimal units: 3145745 + 14 bytes are 3.1 MB, where units of 1048576 would give
  // 3.0.
  EXPECT_EQ(ran.err, "3 file(s), 3.1 MB. Lasts until 10 days after its last download; " +
                         date_text(*stored->expires_at) + " if nobody downloads it.\n");
  // The order matters: the account is fetched before anything is made, and the note goes out only
  // after the transfer is complete. One storage request is enough for one part.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/api/v1/account", "/api/v1/transfers", "/api/v1/transfers/" + id + "/parts",
                                      "storage", "/api/v1/transfers/" + id + "/complete", "/api/v1/notes"}));
  // The first match is the create request; the parts and complete requests that also match come
  // later.
  EXPECT_EQ(stored->options, nlohmann::json::parse(requests_to("/api/v1/transfers")[0].body));
  // Ten days of 86400 seconds.
  EXPECT_EQ(stored->options["expires_in"], 864000);
  EXPECT_EQ(stored->options["idle"], true);

  const auto listing = open_stored(link, m_home / "out");
  ASSERT_TRUE(listing.is_object());
  std::vector<std::string> names;
  for (const auto& entry : listing["files"]) {
    names.push_back(entry["name"]);
  }
  // The names are sorted by their bytes, which puts the capital G before the small b.
  EXPECT_EQ(names, (std::vector<std::string>{"Ordner/Grüße ünï.txt", "Ordner/big.bin", "Ordner/empty"}));
  EXPECT_EQ(read_whole(m_home / "out" / "Ordner" / "big.bin"), big);
  EXPECT_EQ(read_whole(m_home / "out" / "Ordner" / "Grüße ünï.txt"), small);
  // An empty file adds nothing to the stream, so only the file list can bring it back, and its
  // existence is checked apart from its size.
  EXPECT_TRUE(fs::exists(m_home / "out" / "Ordner" / "empty"));
  EXPECT_EQ(fs::file_size(m_home / "out" / "Ordner" / "empty"), 0u);

  const auto records = nlohmann::json::parse(read_whole(sent_json()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], id);
  EXPECT_EQ(records[0]["owner"], stored->owner);
  EXPECT_EQ(records[0]["expires_at"], *stored->expires_at);
  EXPECT_EQ(records[0]["kept"], false);
  EXPECT_EQ(records[0]["idle"], true);
  EXPECT_EQ(records[0]["names"], nlohmann::json(names));
  EXPECT_EQ(records[0]["count"], 3);
  // The record counts plain bytes, without the tags, and the empty file adds nothing.
  EXPECT_EQ(records[0]["bytes"], big.size() + small.size());
  const auto notes = m_service->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].account, m_key.account);
}

// With --json, standard output is one object and a newline, and the summary that otherwise goes to
// standard error is left out.
TEST_F(Send, JsonIsOneLineAndNothingElse) {
  write_file(m_home / "a.txt", "hello");
  const Ran ran = send({"--json", "--keep", (m_home / "a.txt").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const auto created = requests_to("/api/v1/kept");
  ASSERT_EQ(created.size(), 1u);
  // The program makes up the id, auth and owner for each send, so the expected texts borrow them
  // from the recorded request.
  const auto body = nlohmann::json::parse(created[0].body);
  const std::string id = body["id"];
  // The members come in alphabetical order. The text stops at the '#' because the secret after it
  // cannot be foretold.
  const std::string prefix = "{\"bytes\":5,\"expires_at\":null,\"files\":1,\"id\":\"" + id +
                             "\",\"kept\":true,\"link\":\"" + m_service->base() + "/d/" + id + "#";
  EXPECT_EQ(ran.out.substr(0, prefix.size()), prefix);
  // Skips the 44 characters of the secret; nothing but the closing quote, the brace and the
  // newline may follow.
  EXPECT_EQ(ran.out.substr(prefix.size() + 44), "\"}\n");
  // The kept body keeps its declared order.
  EXPECT_EQ(created[0].body, "{\"id\":\"" + id + "\",\"auth\":\"" + std::string(body["auth"]) + "\",\"owner\":\"" +
                                 std::string(body["owner"]) + "\",\"sealed_size\":21}");
  const auto records = nlohmann::json::parse(read_whole(sent_json()));
  // A kept link has no end, and the record says so with null rather than by leaving the member
  // out.
  EXPECT_TRUE(records[0]["expires_at"].is_null());
  EXPECT_EQ(records[0]["kept"], true);
}

// Without an option the account's plan decides: only a plan that is both active and keeping gives
// a kept transfer, and every other falls back to ten idle days. An option settles the matter
// without asking for the plan.
TEST_F(Send, TheLifetimeComesFromTheOptionsOrThePlan) {
  write_file(m_home / "a.txt", "hello");
  const struct {
    const char* name;
    std::vector<std::string> options;
    // Left empty when an option decides; the test then also requires that the plan was never asked
    // for.
    std::optional<std::pair<bool, bool>> plan; // active, keeping
    std::string path;
    nlohmann::json lifetime; // the create body's expires_in and idle
    std::string summary;     // after "1 file(s), 5 bytes. "; {} for the end's date
  } cases[] = {
      {"plan keeps",
       {},
       std::pair{true, true},
       "/api/v1/kept",
       nlohmann::json::object(),
       "Kept on the plan until it is deleted."},
      {"plan does not keep",
       {},
       std::pair{true, false},
       "/api/v1/transfers",
       {{"expires_in", 864000}, {"idle", true}},
       "Lasts until 10 days after its last download; {} if nobody downloads it."},
      {"plan inactive",
       {},
       std::pair{false, true},
       "/api/v1/transfers",
       {{"expires_in", 864000}, {"idle", true}},
       "Lasts until 10 days after its last download; {} if nobody downloads it."},
      {"--expires 5m", {"--expires", "5m"}, std::nullopt, "/api/v1/transfers", {{"expires_in", 300}}, "Ends {}."},
      {"--expires 7d", {"--expires", "7d"}, std::nullopt, "/api/v1/transfers", {{"expires_in", 604800}}, "Ends {}."},
      {"--keep",
       {"--keep"},
       std::nullopt,
       "/api/v1/kept",
       nlohmann::json::object(),
       "Kept on the plan until it is deleted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are for one run, so the requests of the case before must be gone.
    m_service->reset();
    if (c.plan) {
      m_service->set_plan(c.plan->first, c.plan->second);
    }
    std::vector<std::string> args = c.options;
    args.push_back((m_home / "a.txt").string());
    const Ran ran = send(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto plans = requests_to("/api/v1/plan");
    // Exactly one request for the plan when no lifetime option is given, none otherwise.
    EXPECT_EQ(plans.size(), c.plan ? 1u : 0u);
    if (!plans.empty()) {
      EXPECT_EQ(plans[0].body, "{}");
    }
    std::vector<Recorded> created;
    for (auto& r : m_service->requests()) {
      // The whole path is compared, since a search for "/api/v1/transfers" would count the parts
      // and complete requests as well.
      if (r.path == c.path) {
        created.push_back(std::move(r));
      }
    }
    ASSERT_EQ(created.size(), 1u);
    auto body = nlohmann::json::parse(created[0].body);
    nlohmann::json lifetime = nlohmann::json::object();
    // Copies just the members that are there, so the comparison also catches one too many: a kept
    // transfer must have neither, and --expires must not send idle.
    for (const char* member : {"expires_in", "idle"}) {
      if (body.contains(member)) {
        lifetime[member] = body[member];
      }
    }
    EXPECT_EQ(lifetime, c.lifetime);
    const auto stored = m_service->transfer(body["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    std::string summary = c.summary;
    // The date depends on when the test runs, so it is taken from what the service stored.
    if (const auto at = summary.find("{}"); at != std::string::npos) {
      ASSERT_TRUE(stored->expires_at.has_value());
      summary.replace(at, 2, date_text(*stored->expires_at));
    }
    EXPECT_EQ(ran.err, "1 file(s), 5 bytes. " + summary + "\n");
  }
}

// Each case must fail with its own message and with exactly the listed requests, none of which
// makes a transfer. So nothing is left on the service to be removed.
TEST_F(Send, RefusalsBeforeAnythingIsMade) {
  write_file(m_home / "a.txt", "hello");
  // 5 * 1024 * 1024 * 1024 is 5368709120, and this file is one byte longer.
  const fs::path huge = m_home / "huge.bin";
  std::ofstream(huge).close();
  fs::resize_file(huge, 5368709121); // sparse: nothing is read before the limit refuses it
  const fs::path empty_password = m_home / "empty-password";
  // Just the first line counts as the password, so this file holds an empty one in spite of its
  // second line.
  write_file(empty_password, "\nsecond line\n");
  // `requests` shows how far each run gets: bad times and missing files are refused before the
  // network is used, while the size limit and an empty password come up after the account was
  // fetched.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string error;
    std::vector<std::string> requests;
  } cases[] = {
      {"--expires 10d",
       {"--expires", "10d", "a.txt"},
       std::nullopt,
       "A link sent with --expires ends from 5m to 7d after it is sent; --keep keeps it on the plan instead.",
       {}},
      {"--expires soon",
       {"--expires", "soon", "a.txt"},
       std::nullopt,
       "soon is not a time: write it as 30m, 12h or 7d.",
       {}},
      {"5 GiB and a byte, temporary",
       {"--temporary", "huge.bin"},
       std::nullopt,
       "That is 5368709121 bytes; a temporary link holds at most 5368709120 bytes.",
       {"/api/v1/account"}},
      {"5 GiB and a byte, --expires",
       {"--expires", "1h", "huge.bin"},
       std::nullopt,
       "That is 5368709121 bytes; a temporary link holds at most 5368709120 bytes.",
       {"/api/v1/account"}},
      {"an empty typed password",
       {"--temporary", "--password", "a.txt"},
       "\n",
       "A password cannot be empty.",
       {"/api/v1/account"}},
      {"an empty password file",
       {"--keep", "--password-file", "empty-password", "a.txt"},
       std::nullopt,
       "A password cannot be empty.",
       {"/api/v1/account"}},
      {"a missing password file",
       {"--keep", "--password-file", "missing", "a.txt"},
       std::nullopt,
       "missing: No such file or directory",
       {}},
      {"a missing file", {"--keep", "missing.txt"}, std::nullopt, "missing.txt: No such file or directory", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service->reset();
    // Built by hand instead of through send(), because the run needs a working folder.
    RunOptions options;
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    options.env = {
        {"APPDATA", m_home.string()}, {"VELMORIX_KEY", m_key.api_key}, {"VELMORIX_SERVER", m_service->base()}};
    options.input = c.input;
    // The arguments are bare names, and the messages must repeat them as they were typed, without
    // the scratch folder's path.
    options.cwd = m_home;
    const Ran ran = run_velmorix(args, options);
    EXPECT_EQ(ran.status, 1);
    // Scripts read the link from standard output, so a refusal must leave it empty.
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "velmorix: " + c.error + "\n");
    EXPECT_EQ(paths(), c.requests);
  }
  // Holds after all the cases together: no refused send left a record.
  EXPECT_FALSE(fs::exists(sent_json()));
}

// A password from a file and one typed on standard input must both arrive as a proof, and the
// stored files must open with the password.
TEST_F(Send, PasswordsAndDownloadLimitsReachTheService) {
  write_file(m_home / "a.txt", "hello");
  const fs::path password_file = m_home / "password";
  // Two things have to go before the key is made: the carriage return at the end of the first
  // line, and everything after that line.
  write_file(password_file, "Cafe\xcc\x81 au lait\r\nnot this line\n"); // NFC makes "Café" of the decomposed form
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    // 0 is a limit like any other here: it must be sent as a number and not be taken for no limit
    // at all.
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"from a file, its first line", {"--password-file", password_file.string(), "--downloads", "0"}, "not read\n", 0},
      {"typed on standard input, once", {"--password", "--downloads", "3"}, "Caf\xc3\xa9 au lait\nignored\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service->reset();
    std::vector<std::string> args = c.args;
    args.push_back("--keep");
    args.push_back((m_home / "a.txt").string());
    const Ran ran = send(args, c.input);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "1 file(s), 5 bytes. Kept on the plan until it is deleted.\n"); // no prompt, no second one
    const std::string link = ran.out.substr(0, ran.out.size() - 1);
    const auto stored = m_service->transfer(link_id_of(link));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->password_proof.has_value());
    EXPECT_EQ(stored->download_limit, c.limit);
    const auto body = requests_to("/api/v1/kept").at(0).body;
    EXPECT_NE(body.find("\",\"password_proof\":\""), std::string::npos);
    // The closing brace in the text sought pins the limit as the last member of the body.
    EXPECT_NE(body.find(",\"download_limit\":" + std::to_string(*c.limit) + "}"), std::string::npos);
    // Otherwise the file opened in the first case could satisfy the check of the second.
    fs::remove_all(m_home / "out");
    // Both cases are opened with the decomposed spelling from the file, although the second typed
    // the composed one. That works only if both spellings lead to the same key.
    open_stored(link, m_home / "out", password_file);
    EXPECT_EQ(read_whole(m_home / "out" / "a.txt"), "hello");
  }
}

// --no-note drops the last request and nothing else; the account is still the first thing asked
// for.
TEST_F(Send, NoNoteStillFetchesTheAccount) {
  write_file(m_home / "a.txt", "hello");
  const Ran ran = send({"--no-note", "--keep", (m_home / "a.txt").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const auto all = paths();
  EXPECT_EQ(all.front(), "/api/v1/account");
  // Checks the requests as well as the stored notes, so a note that was sent but refused would
  // also be caught.
  EXPECT_TRUE(requests_to("/api/v1/notes").empty());
  EXPECT_TRUE(m_service->notes().empty());
  EXPECT_EQ(ran.err, "1 file(s), 5 bytes. Kept on the plan until it is deleted.\n");
}

// Once the files are stored the link works, so a failed record or note must not turn the run into
// a failure: the status stays 0 and the link is printed.
TEST_F(Send, ExtrasThatFailAreWarnings) {
  write_file(m_home / "a.txt", "hello");
  // A plain file stands where APPDATA will point, so no folder can be made below it and the record
  // cannot be written.
  write_file(m_home / "blocked", "a file where the data folder's parent should be");
  m_service->script("/api/v1/notes", {Scripted{.status = 400, .refusal = "nope"}});
  const Ran ran =
      send({"--keep", (m_home / "a.txt").string()}, std::nullopt, {{"APPDATA", (m_home / "blocked").string()}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.substr(0, m_service->base().size() + 3), m_service->base() + "/d/");
  // The reason that follows is the system's own text, so the output is matched from its start and
  // from its end, and the middle is only required not to be empty.
  const std::string note = "The link works, but this computer could not note it to stop it later: ";
  ASSERT_EQ(ran.err.substr(0, note.size()), note) << ran.err;
  const std::string tail =
      "\n1 file(s), 5 bytes. Kept on the plan until it is deleted.\n"
      "The link works, but the account's pages were not told of it: The server refused this (nope).\n";
  ASSERT_GT(ran.err.size(), note.size() + tail.size());
  EXPECT_EQ(ran.err.substr(ran.err.size() - tail.size()), tail);
  // The tail begins with a newline, and this says it is the first one in the output.
  EXPECT_EQ(ran.err.find('\n'), ran.err.size() - tail.size()); // the record's warning is one line, first
}

TEST_F(Send, AFailedUploadRemovesTheTransferAndRecordsNothing) {
  write_file(m_home / "a.txt", "hello");
  // Two refusals are needed: after a single 403 the program fetches a new address and tries again.
  m_service->put_faults(1, {{.answer = {.status = 403, .times = 2}}});
  const Ran ran = send({"--keep", (m_home / "a.txt").string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "velmorix: The server could not be reached: storage refused a part\n");
  const auto made = m_service->transfers();
  ASSERT_EQ(made.size(), 1u);
  // The transfer was made and then removed, as opposed to never made.
  EXPECT_TRUE(made[0].deleted);
  const auto removals = requests_to("/delete");
  ASSERT_EQ(removals.size(), 1u);
  // The removal names the transfer's owner in its body and the account in its authorization
  // header.
  EXPECT_EQ(removals[0].body, "{\"owner\":\"" + made[0].owner + "\"}");
  EXPECT_EQ(removals[0].header("authorization"), m_key.bearer);
  // The record and the note come after a completed upload, so a failed one leaves neither.
  EXPECT_FALSE(fs::exists(sent_json()));
  EXPECT_TRUE(m_service->notes().empty());
}

TEST_F(Send, ALayoutOtherThanOursIsRefused) {
  write_file(m_home / "a.txt", "hello");
  // Five bytes need one part, and this answer speaks of two.
  m_service->script("/api/v1/kept", {Scripted{.body = "[8388736,2,null]"}});
  const Ran ran = send({"--keep", (m_home / "a.txt").string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "velmorix: The server laid the transfer out otherwise than this program does. Update it.\n");
  const auto all = paths();
  // The account, the create request and the removal: no address was asked for and nothing was
  // uploaded.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].substr(all[2].size() - 7), "/delete");
  EXPECT_FALSE(fs::exists(sent_json()));
}

// The create request's answer comes late and says "exists", as after a repeat whose first try made it: the
// test makes the transfer itself from the recorded request while the program waits.
TEST_F(Send, ATransferThatExistsAlreadyIsSentOn) {
  write_file(m_home / "a.txt", "hello");
  // The refusal is held back for two seconds, which gives the test time to see the request and
  // make the transfer before the program hears that it exists.
  m_service->script_json(
      "/api/v1/transfers",
      nlohmann::json::array({{{"status", 409}, {"refusal", "exists"}, {"retry_after", 1}, {"delay_head", 2}}}));
  std::ofstream(m_home / "key") << m_key.api_key << "\n";
  // The session is opened before the program starts, so that nothing but the create call has to
  // fit into those two seconds.
  velmorix::cli::Cli cli;
  cli.server = m_service->base();
  cli.key_file = m_home / "key";
  const auto session = velmorix::cli::open_session(cli.server, cli.key_file, velmorix::cli::NeedKey::yes);
  ASSERT_TRUE(session.has_value());

  Ran ran;
  // The run blocks until the program ends, hence the thread. `ran` is written there and may be
  // read only after the join.
  std::thread program([&] { ran = send({"--json", "--expires", "1h", (m_home / "a.txt").string()}); });
  std::optional<Recorded> create;
  // 300 rounds of 5 ms are about 1.5 seconds, which still lies within the delay of the answer.
  for (int i = 0; i < 300 && !create; ++i) {
    for (auto& r : m_service->requests()) {
      if (r.path == "/api/v1/transfers") {
        create = r;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // No ASSERT may come before the join: it would leave the test with the thread still running, and
  // destroying a joinable std::thread ends the whole process.
  if (create) {
    // Sends the program's own body again, so the transfer gets the very id, owner and proof the
    // program goes on with.
    const auto made = velmorix::cli::call(session->connection, "/api/v1/transfers",
                                          std::make_shared<const std::string>(create->body));
    EXPECT_TRUE(made.has_value());
  }
  program.join();
  ASSERT_TRUE(create.has_value());

  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const auto report = nlohmann::json::parse(ran.out);
  // The end is told in the answer to a create request, and this program got a refusal instead, so
  // it reports null although --expires was given.
  EXPECT_TRUE(report["expires_at"].is_null());
  const std::string link = report["link"];
  const auto stored = m_service->transfer(link_id_of(link));
  ASSERT_TRUE(stored.has_value());
  // The upload went on into the transfer that was there already, up to completing it.
  EXPECT_TRUE(stored->completed);
  open_stored(link, m_home / "out");
  EXPECT_EQ(read_whole(m_home / "out" / "a.txt"), "hello");
  const auto records = nlohmann::json::parse(read_whole(sent_json()));
  EXPECT_TRUE(records[0]["expires_at"].is_null());
}

// Checks the text by itself, without a service. Kept comes before idle and idle before a plain
// end; without an end there is nothing to say, and the sentence stays empty after its space.
TEST(SendSummary, NamesTheLifetime) {
  velmorix::cli::SentLink link;
  link.count = 2;
  // In decimal units this is 1.5 KB.
  link.bytes = 1500;
  const struct {
    bool kept, idle;
    std::optional<std::int64_t> expires_at;
    std::string summary;
  } cases[] = {
      {true, false, 1700000000, "2 file(s), 1.5 KB. Kept on the plan until it is deleted.\n"},
      {false, true, 1700000000,
       "2 file(s), 1.5 KB. Lasts until 10 days after its last download; 2023-11-14 if nobody downloads it.\n"},
      {false, false, 1700000000, "2 file(s), 1.5 KB. Ends 2023-11-14.\n"},
      {false, true, std::nullopt, "2 file(s), 1.5 KB. \n"},
      {false, false, std::nullopt, "2 file(s), 1.5 KB. \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // All three are set in every round, since one link serves all the cases.
    link.kept = c.kept;
    link.idle = c.idle;
    link.expires_at = c.expires_at;
    EXPECT_EQ(velmorix::cli::send_summary(link), c.summary);
  }
}

} // namespace

// The program over TLS, with a CA made for this test run: the one SSL_CERT_FILE names is trusted, so a file sent
// comes back whole through `get`. (That a CA which signed nothing here is refused, after every try of the call,
// is the call routine's test: there its waits are asked for, not slept.)
TEST(SendOverTls, TrustsTheNamedCa) {
  const Provisioned key = provision();
  TestService service(velmorix::test::ServiceOptions{.tls = velmorix::test::Tls::yes, .accounts = {key.file}});
  ASSERT_TRUE(service.started());
  const velmorix::test::ScratchFolder scratch("tls");
  // One MiB and 5 bytes, so the way back joins two blocks.
  const std::string bytes = pattern(1048576 + 5);
  write_file(scratch.path() / "sent.bin", bytes);
  // Names the CA for one run. The server has to come from the arguments, since VELMORIX_SERVER is
  // given no value, and SSL_CERT_FILE is the one source of CAs set here.
  const auto run = [&](std::vector<std::string> args, const fs::path& ca) {
    RunOptions options;
    options.env = {{"APPDATA", (scratch.path() / "appdata").string()},
                   {"VELMORIX_KEY", key.api_key},
                   {"VELMORIX_SERVER", std::nullopt},
                   {"SSL_CERT_FILE", ca.string()},
                   {"SSL_CERT_DIR", std::nullopt}};
    return run_velmorix(args, options);
  };

  const Ran sent =
      run({"send", "--no-note", "--server", service.base(), (scratch.path() / "sent.bin").string()}, service.ca_file());
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The link ends at the first newline; the summary went to standard error.
  const std::string link = sent.out.substr(0, sent.out.find('\n'));
  EXPECT_TRUE(link.starts_with(service.base() + "/d/")) << link;
  const Ran got =
      run({"get", "--server", service.base(), "-o", (scratch.path() / "out").string(), link}, service.ca_file());
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(read_whole(scratch.path() / "out" / "sent.bin"), bytes);
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  // Shows that the service itself saw TLS, and not only that its address says so.
  EXPECT_TRUE(requests.front().tls);
}
