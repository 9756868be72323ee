/*
 * Starts the test service as a child process, learns its port from a file and steers it over HTTP.
 * Requests to its control paths go through control(), which reports a failure to GoogleTest and
 * still returns a reply; control_json() adds the parsing, and the typed methods turn structs into
 * JSON or JSON into structs. They need a service that has started. Certificates and provisioned
 * accounts are kept in one folder for the whole process, while each service has its own for its
 * port file and log. SilentPort stands apart and uses bare sockets.
 */
#include "tests/cli/service_fixture.hpp"

#include "core/text.hpp"

#include "tests/cli/whole_file.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the service
// inherits the environment of the test.
extern char** environ;

namespace velmorix::test {
namespace {

namespace fs = std::filesystem;

// Files that live as long as the test process: certificates, provisioned accounts.
const fs::path& process_folder() {
  // Made at the first call, so a run that needs neither certificates nor accounts makes no such
  // folder.
  static const ScratchFolder folder("test");
  return folder.path();
}

// A failed open or write leaves the stream in a failed state, so the one check after the flush
// covers all three steps.
bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Gives an empty string for a missing member or one of another type. On a value that is no object
// find() returns end(), so that reads as empty too.
std::string text_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int int_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number_integer() ? found->get<int>() : 0;
}

// The JSON parser keeps whole numbers from 0 up as unsigned, so -1, 1.5 and "3" all give none.
// Callers choose between keeping that none and falling back to 0.
std::optional<std::uint64_t> u64_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

// The write callback for curl, which may call it several times for one body. A return value other
// than the number of bytes given would make curl end the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Keeps order and repeated names; an element that is not a pair of strings is skipped.
Headers read_headers(const nlohmann::json& list) {
  Headers headers;
  if (!list.is_array()) {
    return headers;
  }
  for (const auto& pair : list) {
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return headers;
}

Recorded read_recorded(const nlohmann::json& entry) {
  Recorded r;
  r.seq = int_member(entry, "seq");
  r.connection = int_member(entry, "connection");
  r.method = text_member(entry, "method");
  r.target = text_member(entry, "target");
  r.path = text_member(entry, "path");
  r.version = text_member(entry, "version");
  // The entry is const, and [] on a const object must not be used with a missing key, so
  // contains() comes first here and below. A null in its place reads as no headers.
  r.headers = read_headers(entry.contains("headers") ? entry["headers"] : nlohmann::json());
  const auto body = core::decode_strict(text_member(entry, "body_b64"));
  if (body) {
    r.body.assign(body->begin(), body->end());
  }
  r.tls = entry.contains("tls") && entry["tls"].is_boolean() && entry["tls"].get<bool>();
  if (entry.contains("time") && entry["time"].is_number()) {
    r.time = entry["time"].get<double>();
  }
  if (entry.contains("answer") && entry["answer"].is_number_integer()) {
    r.answer = entry["answer"].get<int>();
  }
  r.body_size = u64_member(entry, "body_size").value_or(0);
  return r;
}

// Unlike the body in read_recorded, text that does not decode is reported as a test failure here.
// EXPECT lets the function go on, so the empty case still needs an answer.
std::string bytes_of(const std::string& text) {
  const auto bytes = core::decode_strict(text);
  EXPECT_TRUE(bytes.has_value()) << "not base64url: " << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string base64url_of(const std::string& bytes) {
  return core::base64url({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The *_member helpers turn a wrong type into an empty value, but value() falls back only for a
// missing key and throws when the type does not fit.
StoredTransfer read_transfer(const nlohmann::json& entry) {
  StoredTransfer t;
  t.id = text_member(entry, "id");
  t.kind = text_member(entry, "kind");
  t.account = text_member(entry, "account");
  t.options = entry.value("options", nlohmann::json());
  t.auth = text_member(entry, "auth");
  t.owner = text_member(entry, "owner");
  if (entry.contains("password_proof") && entry["password_proof"].is_string()) {
    t.password_proof = entry["password_proof"].get<std::string>();
  }
  // Stays optional, so no limit can be told from a limit of 0. The sizes and counts below fall
  // back to 0 instead.
  t.download_limit = u64_member(entry, "download_limit");
  t.idle = entry.value("idle", false);
  t.sealed_size = u64_member(entry, "sealed_size").value_or(0);
  t.part_size = u64_member(entry, "part_size").value_or(0);
  t.part_count = u64_member(entry, "part_count").value_or(0);
  if (entry.contains("expires_at") && entry["expires_at"].is_number_integer()) {
    t.expires_at = entry["expires_at"].get<std::int64_t>();
  }
  for (const auto& part : entry.value("parts", nlohmann::json::array())) {
    t.parts.push_back(part.get<std::uint64_t>());
  }
  t.completed = entry.value("completed", false);
  t.manifest = text_member(entry, "manifest");
  t.downloads = u64_member(entry, "downloads").value_or(0);
  t.wrong_passwords = int_member(entry, "wrong_passwords");
  t.deleted = entry.value("deleted", false);
  return t;
}

} // namespace

const Certificates& test_certificates() {
  // The lambda runs once per process. If the script fails, the test that asked first reports it,
  // and later callers get the same paths without another try.
  static const Certificates made = [] {
    const fs::path dir = process_folder() / "certs";
    const std::string script = std::string(VELMORIX_TEST_DATA) + "/service/make_certs.sh";
    // Both paths are quoted because system() hands the line to a shell, which would split a path
    // with a space in it.
    const int status = std::system(("/bin/sh " + quoted(script) + " " + quoted(dir.string())).c_str());
    EXPECT_EQ(status, 0) << "make_certs.sh failed";
    return Certificates{dir / "ca.pem", dir / "other-ca.pem", dir / "server.pem", dir / "server.key"};
  }();
  return made;
}

Provisioned provision(const std::vector<std::string>& args) {
  Provisioned p;
  std::string command = quoted(VELMORIX_PROVISION);
  std::string name = "account";
  for (const auto& arg : args) {
    command += " " + quoted(arg);
    name += "_" + arg;
  }
  // The arguments name the file, so equal arguments write the same one again: {"--account", "2"}
  // gives account_--account_2.json and no arguments give account.json. Characters such as a slash
  // become a dash and cannot lead out of the folder.
  std::replace_if(
      name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c) && c != '_'; }, '-');
  // The deleter closes the pipe and waits for the tool on every return below. It is not called for
  // a null pointer, so a failed popen needs no closing.
  const std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return p;
  }
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, n);
  }
  // With false as the last argument a parse error gives a discarded value and does not throw, so
  // the output can be shown in the failure.
  p.json = nlohmann::json::parse(out, nullptr, false);
  if (p.json.is_discarded() || !p.json.is_object()) {
    ADD_FAILURE() << command << " printed no JSON object:\n" << out;
    p.json = nlohmann::json();
    return p;
  }
  p.api_key = text_member(p.json, "api_key");
  p.key_id = text_member(p.json, "key_id");
  p.bearer = text_member(p.json, "bearer");
  p.account = text_member(p.json, "account");
  p.vault = text_member(p.json, "vault");
  p.vault_key = text_member(p.json, "vault_key");
  p.inbox_private = text_member(p.json, "inbox_private");
  p.inbox_public = text_member(p.json, "inbox_public");
  p.file = process_folder() / (name + ".json");
  // Writes the output as printed and not a new dump of the parsed object.
  EXPECT_TRUE(write_file(p.file, out)) << p.file;
  return p;
}

// Writes only what differs from the defaults, so that the service's own behaviour fills in the
// rest: status 503 with times 2 gives {"status":503,"times":2}, and an untouched Scripted gives
// {}.
nlohmann::json Scripted::to_json() const {
  nlohmann::json a = nlohmann::json::object();
  if (status != 0) {
    a["status"] = status;
  }
  if (body) {
    // A JSON string has to be UTF-8 and dump() throws on other bytes, so the body travels as
    // base64url.
    a["body_b64"] = core::base64url({reinterpret_cast<const std::uint8_t*>(body->data()), body->size()});
  }
  if (refusal) {
    a["refusal"] = *refusal;
  }
  if (retry_after) {
    a["retry_after"] = *retry_after;
  }
  if (request_id) {
    a["request_id"] = *request_id;
  }
  if (!headers.empty()) {
    // A list of [name, value] pairs, since an object would lose the order and any repeated name.
    a["headers"] = nlohmann::json::array();
    for (const auto& [name, value] : headers) {
      a["headers"].push_back({name, value});
    }
  }
  if (body_size) {
    a["body_size"] = *body_size;
    // Sent only along with a body size. The char is wrapped in a string because nlohmann::json
    // would store a bare char as a number.
    a["fill"] = std::string(1, fill);
  }
  if (delay_head > 0) {
    a["delay_head"] = delay_head;
  }
  if (head_waits_for) {
    a["head_waits_for"] = *head_waits_for;
  }
  if (hang) {
    a["hang"] = true;
  }
  if (drop) {
    a["drop"] = true;
  }
  if (stall_after) {
    a["stall_after"] = *stall_after;
  }
  if (stall_seconds) {
    a["stall_seconds"] = *stall_seconds;
  }
  if (cut_after) {
    a["cut_after"] = *cut_after;
  }
  if (trickle_bytes) {
    // The interval goes out only together with a piece size; trickle_every set alone has no
    // effect.
    a["trickle"] = {{"bytes", *trickle_bytes}, {"every", trickle_every}};
  }
  if (chunked) {
    a["chunked"] = true;
  }
  if (close) {
    a["close"] = true;
  }
  if (times != 1) {
    a["times"] = times;
  }
  return a;
}

std::optional<std::string> Recorded::header(std::string_view name) const {
  const std::string wanted = lower(std::string(name));
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Recorded::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) {
    names.push_back(lower(header.first));
  }
  return names;
}

// Returns only once the port is known or the start has failed. A failure does not throw: m_port
// stays 0, started() is false, and the destructor still runs to stop a child that is there but
// never listened.
TestService::TestService(ServiceOptions options) : m_options(std::move(options)) {
  const fs::path port_file = m_folder / "port";
  const fs::path log_file = m_folder / "log";

  std::vector<std::string> args = {VELMORIX_PYTHON, std::string(VELMORIX_TEST_DATA) + "/service/service.py",
                                   "--port-file",   port_file.string(),
                                   "--lifetime",    std::to_string(m_options.lifetime.count())};
  if (m_options.tls == Tls::yes) {
    const Certificates& certs = test_certificates();
    args.insert(args.end(), {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()});
  }
  for (const auto& account : m_options.accounts) {
    args.insert(args.end(), {"--account", account.string()});
  }
  // These pointers lead into the strings of args, so they are taken after the last insert; a
  // growing vector would move the strings and leave them dangling. posix_spawn needs the null at
  // the end.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child. Standard error is copied from standard output
  // after that has been opened on the log, so both share one file offset and do not overwrite each
  // other.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Returns the error number itself and does not report through errno, hence strerror(spawned)
  // below. There is no search of PATH for argv[0].
  const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // After a failed spawn the pid is unspecified, and the destructor must not signal it.
    m_pid = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return;
  }

  // The service writes the port file by a rename once it listens, so a file that is there is whole.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The overload with an error code does not throw while the file is still missing.
    std::error_code missing;
    if (fs::exists(port_file, missing)) {
      // Text without a number gives 0, which the range check keeps out of m_port.
      const int port = std::atoi(read_whole(port_file).c_str());
      if (port > 0 && port < 65536) {
        m_port = static_cast<std::uint16_t>(port);
      }
      return;
    }
    int status = 0;
    // With WNOHANG the call returns 0 at once while the child runs, and its pid once it has ended.
    // That also reaps it, so m_pid is cleared: the system may give the number to another process,
    // which the destructor would then signal.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      ADD_FAILURE() << "the test service ended before it listened:\n" << log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child may still be running here, so m_pid is kept for the destructor to end it.
  ADD_FAILURE() << "the test service did not listen within 20 seconds:\n" << log();
}

// The wait has to finish in this body, because the members, and with them the folder the service
// writes to, are destroyed right after it. It also leaves no zombie behind.
TestService::~TestService() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
}

std::string TestService::base() const {
  return std::string(m_options.tls == Tls::yes ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string TestService::log() const { return read_whole(m_folder / "log"); }

// Any status but 200 is a test failure, yet the reply is returned with its body. A service that is
// not running or a failed transfer leaves the status at 0.
TestService::Reply TestService::control(const char* method, std::string_view path, const std::string& body) {
  Reply reply;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl || !started()) {
    ADD_FAILURE() << "the test service is not running";
    return reply;
  }
  const std::string url = base() + std::string(path);
  const std::string ca = ca_file().string();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps curl from taking a proxy out of the environment, which could not reach this computer's
  // loopback address.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "POST") {
    // curl keeps only the pointer, so body must live until the transfer is done, as a parameter
    // does. The size is given so that a zero byte does not end the body early; it is cast because
    // curl reads a long from its variable arguments.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (m_options.tls == Tls::yes) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    ADD_FAILURE() << method << " " << path << ": " << curl_easy_strerror(code) << "\n" << log();
    return reply;
  }
  // curl writes a long through this pointer, so Reply::status has to be one.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.status != 200) {
    ADD_FAILURE() << method << " " << path << " answered " << reply.status << ": " << reply.body;
  }
  return reply;
}

void TestService::script(std::string_view path, const std::vector<Scripted>& answers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& answer : answers) {
    list.push_back(answer.to_json());
  }
  script_json(path, list);
}

// Takes the answers as raw JSON, for those that Scripted cannot express. The order reads
// {"path":"/a","answers":[{"status":503}]}.
void TestService::script_json(std::string_view path, const nlohmann::json& answers) {
  control("POST", "/_test/script", nlohmann::json{{"path", std::string(path)}, {"answers", answers}}.dump());
}

std::vector<Recorded> TestService::requests() {
  std::vector<Recorded> out;
  const auto parsed = nlohmann::json::parse(control("GET", "/_test/requests", "").body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("requests") || !parsed["requests"].is_array()) {
    ADD_FAILURE() << "the service's record could not be read";
    return out;
  }
  for (const auto& entry : parsed["requests"]) {
    out.push_back(read_recorded(entry));
  }
  return out;
}

// Running out of time is no failure here, so the caller must check how many came back. The record
// is read at least once, even with a limit of 0.
std::vector<Recorded> TestService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = requests();
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = requests();
  }
  return seen;
}

void TestService::reset() { control("POST", "/_test/reset", "{}"); }

// A null body is sent as no bytes, where dump() would write the word null. A failure gives an
// empty object and not null, because the callers go on with value(), which throws on anything but
// an object.
nlohmann::json TestService::control_json(const char* method, std::string_view path, const nlohmann::json& body) {
  const auto parsed =
      nlohmann::json::parse(control(method, path, body.is_null() ? "" : body.dump()).body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    ADD_FAILURE() << method << " " << path << " gave no JSON object";
    return nlohmann::json::object();
  }
  return parsed;
}

std::vector<StoredTransfer> TestService::transfers() {
  std::vector<StoredTransfer> out;
  // value() returns a copy, so the list outlives the temporary reply it came from. Without the
  // member it is null, and a loop over null runs zero times.
  for (const auto& entry : control_json("GET", "/_test/transfers", nullptr).value("transfers", nlohmann::json())) {
    out.push_back(read_transfer(entry));
  }
  return out;
}

std::optional<StoredTransfer> TestService::transfer(std::string_view id) {
  for (auto& t : transfers()) {
    if (t.id == id) {
      // The list is a temporary of this call, so the match can be moved out of it without a copy.
      return std::move(t);
    }
  }
  return std::nullopt;
}

std::vector<std::string> TestService::stored_streams(std::string_view id) {
  std::vector<std::string> out;
  const auto reply = control_json("GET", "/_test/storage/" + std::string(id), nullptr);
  for (const auto& stream : reply.value("streams", nlohmann::json::array())) {
    // Text that does not decode is reported and still adds an empty string, so the streams after
    // it keep their positions.
    out.push_back(bytes_of(stream.get<std::string>()));
  }
  return out;
}

std::vector<StoredNote> TestService::notes() {
  std::vector<StoredNote> out;
  for (const auto& note : control_json("GET", "/_test/notes", nullptr).value("notes", nlohmann::json())) {
    out.push_back({text_member(note, "id"), text_member(note, "sealed"), text_member(note, "account"),
                   text_member(note, "key_id")});
  }
  return out;
}

// The answer is dropped here and in the other setters without a return value; control_json has
// already reported a failure.
void TestService::set_plan(bool active, bool keeping) {
  control_json("POST", "/_test/plan", {{"active", active}, {"keeping", keeping}});
}

void TestService::set_transfer(std::string_view id, const nlohmann::json& settings) {
  nlohmann::json order = settings;
  // Set after the copy, so the id argument wins over an "id" inside the settings.
  order["id"] = std::string(id);
  control_json("POST", "/_test/transfer", order);
}

void TestService::slow_down(std::string_view id, const Slowed& slowed) {
  set_transfer(id, {{"slow", {{"piece_bytes", slowed.piece_bytes}, {"every", slowed.every}, {"fast", slowed.fast}}}});
}

// Posts to the same path as get_faults. The members tell the two apart: "part" here, "stream" and
// "from" there.
void TestService::put_faults(std::uint64_t part, const std::vector<Fault>& faults, std::string_view id) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& fault : faults) {
    list.push_back(fault.to_json());
  }
  control_json("POST", "/_test/faults", {{"id", std::string(id)}, {"part", part}, {"faults", list}});
}

void TestService::get_faults(std::uint64_t from, const std::vector<Fault>& faults, std::string_view id,
                             std::uint64_t stream) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& fault : faults) {
    list.push_back(fault.to_json());
  }
  control_json("POST", "/_test/faults",
               {{"id", std::string(id)}, {"stream", stream}, {"from", from}, {"faults", list}});
}

// Each stream becomes one base64url string, in order. The optional members are left out when
// unset, so a download limit of 0 is still sent as 0.
void TestService::seed(const Seeded& seeded) {
  nlohmann::json order = {
      {"id", seeded.id}, {"auth", seeded.auth}, {"manifest", seeded.manifest}, {"streams", nlohmann::json::array()}};
  for (const auto& stream : seeded.streams) {
    order["streams"].push_back(base64url_of(stream));
  }
  if (seeded.password_proof) {
    order["password_proof"] = *seeded.password_proof;
  }
  if (seeded.download_limit) {
    order["download_limit"] = *seeded.download_limit;
  }
  control_json("POST", "/_test/seed", order);
}

nlohmann::json TestService::files_state() { return control_json("GET", "/_test/files", nullptr); }

nlohmann::json TestService::files_settings(const nlohmann::json& settings) {
  return control_json("POST", "/_test/files/settings", settings);
}

nlohmann::json TestService::set_stored_file(std::string_view id, const nlohmann::json& settings) {
  nlohmann::json order = settings;
  order["id"] = std::string(id);
  return control_json("POST", "/_test/files/file", order);
}

nlohmann::json TestService::seed_files(const nlohmann::json& items) {
  return control_json("POST", "/_test/files/seed", items);
}

// Lays its two members over the answer's JSON. A Fault with only short_by 16 gives {"short":16},
// which leaves the rest of storage's own answer alone.
nlohmann::json Fault::to_json() const {
  nlohmann::json a = answer.to_json();
  if (short_by) {
    a["short"] = *short_by;
  }
  if (flip) {
    a["flip"] = *flip;
  }
  return a;
}

std::uint16_t TestService::silent_port(Accept accept) {
  const auto parsed = nlohmann::json::parse(
      control("POST", "/_test/listener", nlohmann::json{{"accept", accept == Accept::yes}}.dump()).body, nullptr,
      false);
  // A reply that cannot be parsed and one without a port both end as 0, which the check below
  // reports.
  const int port = parsed.is_discarded() ? 0 : int_member(parsed, "port");
  EXPECT_GT(port, 0);
  return static_cast<std::uint16_t>(port);
}

// The port in the zeroed address is 0, so the kernel picks a free one at bind and getsockname
// writes it back into the same struct. The filler then connects to that address.
SilentPort::SilentPort(Accept accept) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  m_listener = socket(AF_INET, SOCK_STREAM, 0);
  // With a backlog of 0 the kernel queues one connection; the filler takes that place, so later SYNs
  // are dropped and a connect waits. With a real backlog connects succeed and nobody ever reads.
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listener, accept == Accept::yes ? 64 : 0) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot make a listening socket: " << std::strerror(errno);
    return;
  }
  m_port = ntohs(address.sin_port);
  if (accept == Accept::no) {
    // Kept open as a member, since the place in the queue is wanted for as long as the object
    // lives.
    m_filler = socket(AF_INET, SOCK_STREAM, 0);
    if (m_filler < 0 || connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot fill the listening queue: " << std::strerror(errno);
    }
  }
}

// A descriptor of -1 was never opened, so an object whose constructor gave up early closes only
// what it got.
SilentPort::~SilentPort() {
  if (m_filler >= 0) {
    ::close(m_filler);
  }
  if (m_listener >= 0) {
    ::close(m_listener);
  }
}

} // namespace velmorix::test
