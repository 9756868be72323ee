// service_fixture: the local test service (tests/service/service.py) as a child process of a test, with
// its test-control interface: scripted answers per path, the record of every request, reset. Also the
// certificates of its TLS mode, provisioned accounts, and loopback ports that never answer.
// Failures to set any of this up are reported as GoogleTest failures and give empty values; a scratch folder that
// cannot be made ends the run instead.
#pragma once

#include "tests/cli/scratch_folder.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorix::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Made once per test process with the openssl command (tests/service/make_certs.sh), removed at exit.
struct Certificates {
  std::filesystem::path ca;       // signed the server certificate: give it as SSL_CERT_FILE
  std::filesystem::path other_ca; // signed nothing here: a client that trusts only it must refuse the service
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
const Certificates& test_certificates();

// One API key of a test account, from velmorix_provision; `file` holds `json` for the service's --account.
struct Provisioned {
  std::string api_key;       // the key text to give the client
  std::string key_id;        // id text
  std::string bearer;        // "Bearer {id}.{proof}", what the client must send
  std::string account;       // account id text
  std::string vault;         // the account's vault text
  std::string vault_key;     // base64url of the 32-byte vault key
  std::string inbox_private; // base64url of the X25519 private key of the inbox, to open notes
  std::string inbox_public;  // base64url of its public key
  nlohmann::json json;       // everything the tool printed
  std::filesystem::path file;
};
// Runs velmorix_provision with `args` ({"--account", "2"}, {"--key", "2"}, {"--no-vault"},
// {"--expires-at", "N"}); the same arguments always give the same key.
Provisioned provision(const std::vector<std::string>& args = {});

// One scripted answer. Members left as they are take the service's defaults (tests/service/README.md).
struct Scripted {
  int status = 0;                              // 0: 200, or 400 with a refusal
  std::optional<std::string> body{};           // sent byte for byte (any bytes)
  std::optional<std::string> refusal{};        // the body {"error":refusal[,"retry_after":retry_after]}
  std::optional<nlohmann::json> retry_after{}; // any JSON value, to write unreadable refusals too
  std::optional<std::string> request_id{};     // a request-id header
  Headers headers{};                           // more headers, in this order; a content-type here replaces the default
  std::optional<std::uint64_t> body_size{};    // a body of this many bytes of `fill`
  char fill = 'x';
  double delay_head = 0;                        // seconds before the head is sent
  std::optional<std::string> head_waits_for{};  // the head is sent once something exists at this path
  bool hang = false;                            // never answer; the connection stays open until the client leaves
  bool drop = false;                            // close the connection without an answer
  std::optional<std::uint64_t> stall_after{};   // after this many body bytes, send nothing for `stall_seconds`
  std::optional<double> stall_seconds{};        // none: until the client leaves
  std::optional<std::uint64_t> cut_after{};     // after this many body bytes, close the connection
  std::optional<std::uint64_t> trickle_bytes{}; // send the body in pieces of this size ...
  double trickle_every = 0;                     // ... this many seconds apart
  bool chunked = false;                         // chunked framing instead of content-length
  bool close = false;                           // "connection: close", then close
  int times = 1;                                // the answer serves this many requests

  nlohmann::json to_json() const;
};

// One request as the service received it.
struct Recorded {
  int seq = 0;        // 1, 2, ... in the order the requests were read
  int connection = 0; // requests on one kept connection share it
  std::string method;
  std::string target; // as sent, query included
  std::string path;
  std::string version;
  Headers headers; // names as sent, in the order received
  std::string body;
  bool tls = false;
  double time = 0;             // seconds from the service's start to when the request was read
  std::optional<int> answer;   // the status answered; none for a dropped or unanswered request
  std::uint64_t body_size = 0; // the body's length; storage bodies themselves are not recorded (see stored_streams)

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The header names in order, lower-cased.
  std::vector<std::string> header_names() const;
};

// A transfer as the service keeps it.
struct StoredTransfer {
  std::string id;
  std::string kind;       // "transfers", "kept" or "seeded"
  std::string account;    // of the key that made it; empty when seeded
  nlohmann::json options; // the create body as received
  std::string auth;
  std::string owner;
  std::optional<std::string> password_proof;
  std::optional<std::uint64_t> download_limit;
  bool idle = false;
  std::uint64_t sealed_size = 0;
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::optional<std::int64_t> expires_at;
  std::vector<std::uint64_t> parts; // the part numbers stored
  bool completed = false;
  std::string manifest; // the sealed file list's text as posted; empty until complete
  std::uint64_t downloads = 0;
  int wrong_passwords = 0;
  bool deleted = false;
};

// A note as posted to /api/v1/notes.
struct StoredNote {
  std::string id;
  std::string sealed; // base64url text
  std::string account;
  std::string key_id;
};

// The slowed download path of a transfer.
struct Slowed {
  std::uint64_t piece_bytes = 1048592;
  double every = 0;  // a piece asked sooner after the last one is refused with "too-soon"
  bool fast = false; // whether /api/v1/transfers/fast gives full speed
};

// A fault laid over storage's own answer to one PUT or GET: the answer's members win.
struct Fault {
  Scripted answer{};
  std::optional<std::uint64_t> short_by{}; // GET: leave this many bytes off the body's end
  std::optional<std::uint64_t> flip{};     // GET: flip the lowest bit of the body's byte at this offset

  nlohmann::json to_json() const;
};

// A complete transfer made by the test itself, with no owner.
struct Seeded {
  std::string id;   // id text
  std::string auth; // base64url of the link's auth key
  std::optional<std::string> password_proof{};
  std::string manifest;             // base64url of the sealed file list
  std::vector<std::string> streams; // sealed bytes; several streams answer sealed_sizes and urls
  std::optional<std::uint64_t> download_limit{};
};

enum class Tls { no, yes };
enum class Accept { yes, no };

struct ServiceOptions {
  Tls tls = Tls::no;
  std::vector<std::filesystem::path> accounts{}; // Provisioned::file of each key the service knows
  std::chrono::seconds lifetime{600};            // the service stops by itself after this
};

class TestService {
public:
  explicit TestService(ServiceOptions options = {});
  ~TestService(); // stops the service and removes its folder
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool started() const { return m_port != 0; }
  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" for a TLS service.
  std::string base() const;
  // The CA that a client must trust for a TLS service (the same for every service of the process).
  std::filesystem::path ca_file() const { return test_certificates().ca; }

  // Appends answers to the queue of `path` (exact target, or path without query); a queue that runs out
  // gives the service's own behaviour again.
  void script(std::string_view path, const std::vector<Scripted>& answers);
  void script_json(std::string_view path, const nlohmann::json& answers);
  std::vector<Recorded> requests();
  // Polls until at least `count` requests are recorded or `limit` passes; gives what is there then.
  std::vector<Recorded> wait_for_requests(std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Drops every script and record and brings back the accounts as loaded.
  void reset();
  // A port of the service that answers nothing (Accept::yes holds connections, Accept::no never accepts).
  std::uint16_t silent_port(Accept accept);
  // What the service wrote to standard error.
  std::string log() const;

  // Stored state, in the order it was made.
  std::vector<StoredTransfer> transfers();
  std::optional<StoredTransfer> transfer(std::string_view id);
  // The sealed streams of a transfer as bytes: the parts stored so far until it is complete.
  std::vector<std::string> stored_streams(std::string_view id);
  std::vector<StoredNote> notes();

  // The plan /api/v1/plan answers every account.
  void set_plan(bool active, bool keeping);
  // Settings of a transfer ("*": of every transfer), as in tests/service/README.md; the id need not exist yet.
  void set_transfer(std::string_view id, const nlohmann::json& settings);
  void slow_down(std::string_view id, const Slowed& slowed);
  // Faults for the storage PUTs of a part, or the GETs whose range starts at byte `from`; "*": any transfer.
  void put_faults(std::uint64_t part, const std::vector<Fault>& faults, std::string_view id = "*");
  void get_faults(std::uint64_t from, const std::vector<Fault>& faults, std::string_view id = "*",
                  std::uint64_t stream = 0);
  void seed(const Seeded& seeded);

  // My files (tests/service/README.md): the state of every account's store, deleted items too, as
  // {"files", "folders", "shares", "settings"}; its settings (page_size, trash_days, now); one stored file's
  // settings (blocked, trashed_at, created_at); items put in directly, records unchecked. Each gives the answer.
  nlohmann::json files_state();
  nlohmann::json files_settings(const nlohmann::json& settings);
  nlohmann::json set_stored_file(std::string_view id, const nlohmann::json& settings);
  nlohmann::json seed_files(const nlohmann::json& items);

private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Reply control(const char* method, std::string_view path, const std::string& body);
  nlohmann::json control_json(const char* method, std::string_view path, const nlohmann::json& body);

  ServiceOptions m_options;
  ScratchFolder m_scratch{"service"}; // removed after the service has stopped
  const std::filesystem::path m_folder = m_scratch.path();
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

// A loopback port that answers nothing, without a service. Accept::yes: connects succeed (the kernel
// queues them) and the request waits unanswered. Accept::no: the queue is kept full, so a connect waits
// until the client's own limit.
class SilentPort {
public:
  explicit SilentPort(Accept accept);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::uint16_t port() const { return m_port; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
  int m_listener = -1;
  int m_filler = -1;
  std::uint16_t m_port = 0;
};

} // namespace velmorix::test
