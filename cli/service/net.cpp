#include "cli/service/net.hpp"

#include "cli/base/cli_error.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/platform_roots.hpp"
#include "cli/base/runtime.hpp"
#include "cli/service/byte_ring.hpp"
#include "core/secret.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmorix::cli {

namespace {

// ---- The server address rule ----

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

std::string not_an_address(std::string_view address) {
  return std::string(address) + " is not a server address: give https:// and a host, such as " +
         VELMORIX_DEFAULT_SERVER;
}

// The host of an http host part: the text before the last ':' when only digits (or nothing) follow it.
std::string_view host_without_port(std::string_view host_part) {
  const auto colon = host_part.rfind(':');
  if (colon == std::string_view::npos) {
    return host_part;
  }
  const auto port = host_part.substr(colon + 1);
  const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? host_part.substr(0, colon) : host_part;
}

constexpr std::string_view k_trust_failure = "cannot read this computer's trusted certificates: ";

// ---- libcurl ----

// libcurl's OpenSSL layer reads SSLKEYLOGFILE once, at global start-up, and would write every TLS secret there.
bool start_curl() {
  static bool started = [] {
    platform::set_environment("SSLKEYLOGFILE", std::nullopt);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return started;
}

using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool readable_id(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// libcurl's text for a code, then the detail it wrote (without repeating the code's text at its end), then
// the operating system's reason when there is one.
std::string failure_text(CURLcode code, const char* detail_buffer, long os_error) {
  ErrorChain chain{curl_easy_strerror(code), {}};
  std::string_view detail = detail_buffer;
  const std::string repeated = ": " + chain.text;
  if (detail.size() > repeated.size() && detail.ends_with(repeated)) {
    detail.remove_suffix(repeated.size());
  }
  if (!detail.empty() && detail != chain.text) {
    chain.causes.emplace_back(detail);
  }
  if (os_error != 0) {
    chain.causes.push_back(platform::system_error_text(os_error));
  }
  return error_chain_text(chain);
}

} // namespace

// ---- One exchange's state ----

namespace {
// libcurl's read size for a streamed body: it hands over no more than this at once.
std::size_t streamed_piece(std::size_t window) { return std::clamp<std::size_t>(window, 16 * 1024, 128 * 1024); }
} // namespace

struct Exchange::State {
  // The head is due `head_limit` from now: the wait in the queue counts too.
  State(Request queued, std::chrono::nanoseconds head_limit)
      : request(std::move(queued)), deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(head_limit)) {}

  // Fixed when queued.
  Request request;
  Clock::time_point deadline;
  std::size_t cap = 0;

  // The I/O thread's alone while the exchange runs.
  CURL* easy = nullptr;
  Transport* owner = nullptr;
  std::vector<std::string> lines; // the header lines libcurl reads; wiped when the exchange ends
  std::vector<curl_slist> nodes;  // ours, pointing into `lines`, so libcurl keeps no copy to free
  std::size_t sent = 0;           // bytes of a PUT body handed over
  bool head = false;
  bool request_id_seen = false;
  bool cut = false;
  std::uint16_t status = 0;
  std::optional<std::string> request_id;
  std::shared_ptr<Bytes> body = std::make_shared<Bytes>();
  Clock::time_point last_data;
  char detail[CURL_ERROR_SIZE] = {};

  // Guarded by the transport's mutex.
  bool done = false;
  std::optional<Exchanged> outcome;

  // A streamed body: handed to the reader as it comes instead of gathered. Guarded by the transport's mutex,
  // except `streamed` and `window`, fixed when queued; `paused` is written by the I/O thread alone.
  bool streamed = false;
  std::size_t window = 0;
  std::optional<Head> streamed_head;
  ByteRing ring; // bytes that came while no reader was waiting
  std::size_t most_waiting = 0;
  // A waiting reader's buffer: the I/O thread fills it directly, and wakes the reader once `least` bytes are
  // in or the body has ended. The reader is blocked while it is set, so the buffer cannot go away under it.
  std::uint8_t* into = nullptr;
  std::size_t into_size = 0;
  std::size_t into_filled = 0;
  std::size_t least = 0;
  std::condition_variable readable;
  bool paused = false;       // the I/O thread paused the transfer: the ring held `window` bytes
  bool resume_asked = false; // the reader queued a resume

  void wipe_headers() {
    for (auto& line : lines) {
      core::wipe(line);
    }
    lines.clear();
    nodes.clear();
  }
};

// ---- The transport: one multi handle, one I/O thread ----

class Transport {
public:
  // Without `roots` they are read when the first https:// exchange begins.
  Transport(Limits limits, std::optional<std::string> roots, MultiPtr multi)
      : m_limits(limits), m_roots(std::move(roots)), m_multi(std::move(multi)) {
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Transport() {
    m_thread.request_stop();
    curl_multi_wakeup(m_multi.get());
    m_thread.join();
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Limits& limits() const { return m_limits; }

  void submit(std::shared_ptr<Exchange::State> state) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(state));
    }
    curl_multi_wakeup(m_multi.get());
  }

  tl::expected<Head, std::string> head(const std::shared_ptr<Exchange::State>& state, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    wait_unless_stopped(m_done, lock, stop, [&] { return state->streamed_head.has_value() || state->done; });
    if (state->streamed_head) {
      return *state->streamed_head;
    }
    if (!state->done) {
      lock.unlock();
      abandon(state);
      return tl::unexpected(std::string(k_abandoned));
    }
    if (!*state->outcome) {
      return tl::unexpected(state->outcome->error());
    }
    const Answer& answer = **state->outcome;
    return Head{answer.status, answer.request_id, std::nullopt};
  }

  tl::expected<std::size_t, std::string> read(const std::shared_ptr<Exchange::State>& state,
                                              std::span<std::uint8_t> into, std::size_t least, std::stop_token stop) {
    auto& s = *state;
    least = std::min(least, into.size());
    std::unique_lock lock(m_mutex);
    std::size_t got = std::min(into.size(), s.ring.size());
    s.ring.take(into.first(got));
    if (got < least && !s.done) {
      // The rest goes straight into the reader's buffer as it comes.
      s.into = into.data() + got;
      s.into_size = into.size() - got;
      s.into_filled = 0;
      s.least = least - got;
      ask_resume(state);
      const bool filled =
          wait_unless_stopped(s.readable, lock, stop, [&] { return s.into_filled >= s.least || s.done; });
      if (!filled) {
        lock.unlock();
        abandon(state); // the I/O thread lets go of the buffer before this returns
        lock.lock();
        s.into = nullptr;
        return tl::unexpected(std::string(k_abandoned));
      }
      got += s.into_filled;
      s.into = nullptr;
    }
    if (got == 0 && s.done && !*s.outcome) {
      return tl::unexpected(s.outcome->error());
    }
    ask_resume(state);
    return got;
  }

  // With m_mutex held. A paused transfer goes on once its ring is half empty, so a reader taking small bites
  // does not pause and resume it on every one, or at once when a reader waits for bytes.
  void ask_resume(const std::shared_ptr<Exchange::State>& state) {
    auto& s = *state;
    if (s.paused && !s.resume_asked && !s.done && (s.into != nullptr || s.ring.size() <= s.window / 2)) {
      s.resume_asked = true;
      m_resume.push_back(state);
      curl_multi_wakeup(m_multi.get()); // libcurl is the I/O thread's alone: it resumes the transfer
    }
  }

  std::size_t most_waiting(const Exchange::State& state) {
    std::lock_guard lock(m_mutex);
    return state.most_waiting;
  }

  Exchanged wait(const std::shared_ptr<Exchange::State>& state, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    wait_unless_stopped(m_done, lock, stop, [&] { return state->done; });
    if (!state->done) {
      lock.unlock();
      abandon(state);
      return tl::unexpected(std::string(k_abandoned));
    }
    return std::move(*state->outcome);
  }

  // Returns once the I/O thread holds nothing of the exchange, so its body may be freed.
  void abandon(const std::shared_ptr<Exchange::State>& state) {
    std::unique_lock lock(m_mutex);
    if (state->done) {
      return;
    }
    const auto queued = std::find(m_queue.begin(), m_queue.end(), state);
    if (queued != m_queue.end()) {
      m_queue.erase(queued);
      state->done = true;
      state->outcome = tl::unexpected(std::string(k_abandoned));
      return;
    }
    m_abandoned.push_back(state);
    lock.unlock();
    curl_multi_wakeup(m_multi.get());
    lock.lock();
    m_done.wait(lock, [&] { return state->done; });
  }

private:
  void run(std::stop_token stop);
  void begin(const std::shared_ptr<Exchange::State>& state);
  bool set_up_easy(Exchange::State& state);
  void set_header_lines(Exchange::State& state);
  void completed(CURL* easy, CURLcode code);
  void check_timers(Clock::time_point now);
  int poll_timeout_ms(Clock::time_point now);
  void finish(Exchange::State& state, Exchanged outcome);
  void resume(Exchange::State& state, Clock::time_point now);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user);
  static int on_seek(void* user, curl_off_t offset, int origin);

  Limits m_limits;
  std::optional<std::string> m_roots; // PEM; libcurl reads it in place for every new TLS connection
  MultiPtr m_multi;
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::deque<std::shared_ptr<Exchange::State>> m_queue;      // guarded by m_mutex
  std::vector<std::shared_ptr<Exchange::State>> m_abandoned; // guarded by m_mutex
  std::vector<std::shared_ptr<Exchange::State>> m_resume;    // guarded by m_mutex
  std::vector<std::shared_ptr<Exchange::State>> m_active;    // the I/O thread's
  std::jthread m_thread;                                     // last: started once the rest stands
};

void Transport::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::deque<std::shared_ptr<Exchange::State>> starting;
    std::vector<std::shared_ptr<Exchange::State>> dropping;
    std::vector<std::shared_ptr<Exchange::State>> resuming;
    {
      std::lock_guard lock(m_mutex);
      starting.swap(m_queue);
      dropping.swap(m_abandoned);
      resuming.swap(m_resume);
    }
    for (const auto& state : starting) {
      begin(state);
    }
    for (const auto& state : dropping) {
      finish(*state, tl::unexpected(std::string(k_abandoned)));
    }
    for (const auto& state : resuming) {
      resume(*state, Clock::now());
    }
    int running = 0;
    curl_multi_perform(m_multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        completed(message->easy_handle, message->data.result);
      }
    }
    const auto now = Clock::now();
    check_timers(now);
    curl_multi_poll(m_multi.get(), nullptr, 0, poll_timeout_ms(now), nullptr);
  }
}

void Transport::begin(const std::shared_ptr<Exchange::State>& state) {
  auto& s = *state;
  // A URL libcurl would not parse fails here, with its own description, before anything is sent.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) {
    finish(s, tl::unexpected(std::string("out of memory")));
    return;
  }
  if (const auto parsed = curl_url_set(url.get(), CURLUPART_URL, s.request.url.c_str(), CURLU_PATH_AS_IS);
      parsed != CURLUE_OK) {
    finish(s, tl::unexpected(std::string(curl_url_strerror(parsed))));
    return;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    finish(s, tl::unexpected(std::string("out of memory")));
    return;
  }
  s.easy = easy;
  s.owner = this;
  m_active.push_back(state);
  if (!set_up_easy(s)) {
    return;
  }
  set_header_lines(s);

  if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) {
    finish(s, tl::unexpected(std::string("the request could not be started")));
  }
}

// Everything the easy handle is told but the header lines. False when the exchange ended here.
bool Transport::set_up_easy(Exchange::State& s) {
  CURL* easy = s.easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.detail);
  curl_easy_setopt(easy, CURLOPT_URL, s.request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L); // storage addresses are signed as given
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, ""); // no proxy from the environment
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(m_limits.idle.count()));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | (static_cast<long>(CURL_SSLVERSION_TLSv1_3) << 16));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only our roots: the built-in bundle and folder would otherwise be trusted beside them.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!m_roots && s.request.url.starts_with("https://")) {
    auto loaded = platform::load_trusted_roots();
    if (!loaded) {
      finish(s, tl::unexpected(std::string(k_trust_failure) + loaded.error()));
      return false;
    }
    m_roots = std::move(*loaded);
  }
  if (m_roots) {
    curl_blob roots{m_roots->data(), m_roots->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transport::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transport::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  if (s.streamed) {
    // Larger reads for a large body mean fewer calls into the system; a read is never more than the window.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(streamed_piece(s.window)));
  }

  const auto size = static_cast<curl_off_t>(s.request.body.size());
  switch (s.request.method) {
  case Method::get:
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    break;
  case Method::post:
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // Read in place; an empty body still needs a pointer, or libcurl would ask a read callback.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     s.request.body.empty() ? static_cast<const void*>("")
                                            : static_cast<const void*>(s.request.body.data()));
    break;
  case Method::put:
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transport::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &s);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transport::on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &s);
    break;
  }
  return true;
}

void Transport::set_header_lines(Exchange::State& s) {
  // The caller's headers in order; an empty libcurl header line ("Name:") removes one libcurl would add.
  for (const auto& header : s.request.headers) {
    s.lines.push_back(header.name + (header.value.empty() ? ";" : ": " + header.value));
  }
  for (std::string_view own : {"Accept", "Expect", "Content-Type"}) {
    const bool given = std::any_of(s.request.headers.begin(), s.request.headers.end(),
                                   [&](const Header& header) { return iequals(header.name, own); });
    if (!given) {
      s.lines.push_back(std::string(own) + ":");
    }
  }
  s.nodes.resize(s.lines.size());
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    s.nodes[i].data = s.lines[i].data();
    s.nodes[i].next = i + 1 < s.lines.size() ? &s.nodes[i + 1] : nullptr;
  }
  curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.nodes.data());
}

void Transport::completed(CURL* easy, CURLcode code) {
  Exchange::State* state = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &state);
  if (state == nullptr) {
    return;
  }
  auto& s = *state;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && s.cut)) {
    if (!s.head) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      s.status = static_cast<std::uint16_t>(status);
    }
    finish(s, Answer{s.status, std::move(s.request_id), std::move(s.body)});
    return;
  }
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  finish(s, tl::unexpected(failure_text(code, s.detail, os_error)));
}

void Transport::check_timers(Clock::time_point now) {
  const auto active = m_active; // finish() edits the list
  for (const auto& state : active) {
    if (state->paused) {
      continue; // the reader is busy, not the connection
    }
    if (!state->head) {
      if (now >= state->deadline) {
        finish(*state, tl::unexpected(std::string("no answer in time")));
      }
    } else if (now - state->last_data >= m_limits.body_stall) {
      finish(*state, tl::unexpected(std::string("the connection stalled")));
    }
  }
}

int Transport::poll_timeout_ms(Clock::time_point now) {
  long curl_ms = -1;
  curl_multi_timeout(m_multi.get(), &curl_ms);
  auto next = now + std::chrono::seconds(1); // look at the stop request at least once a second
  for (const auto& state : m_active) {
    if (state->paused) {
      continue;
    }
    next = std::min(next, state->head ? state->last_data + m_limits.body_stall : state->deadline);
  }
  const auto ours = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
  long wait = static_cast<long>(ours.count());
  if (curl_ms >= 0) {
    wait = std::min(wait, curl_ms);
  }
  return static_cast<int>(wait);
}

void Transport::finish(Exchange::State& s, Exchanged outcome) {
  if (s.easy != nullptr) {
    curl_multi_remove_handle(m_multi.get(), s.easy);
    curl_easy_cleanup(s.easy);
    s.easy = nullptr;
  }
  s.wipe_headers();
  std::shared_ptr<Exchange::State> keep; // the last reference may be ours; drop it outside the lock
  const auto found = std::find_if(m_active.begin(), m_active.end(), [&](const auto& p) { return p.get() == &s; });
  if (found != m_active.end()) {
    keep = std::move(*found);
    m_active.erase(found);
  }
  {
    std::lock_guard lock(m_mutex);
    if (!s.done) {
      s.done = true;
      s.outcome = std::move(outcome);
    }
  }
  m_done.notify_all();
  s.readable.notify_all();
}

void Transport::resume(Exchange::State& s, Clock::time_point now) {
  {
    std::lock_guard lock(m_mutex);
    s.resume_asked = false;
    if (!s.paused || s.easy == nullptr) {
      return;
    }
    s.paused = false;
  }
  s.last_data = now; // the stall limit starts again from here
  // May hand over the bytes libcurl held back at once, calling on_body (which takes the mutex) again.
  curl_easy_pause(s.easy, CURLPAUSE_CONT);
}

namespace {
// The length the head gives the body, as libcurl read it from the head's lines before their end.
std::optional<std::uint64_t> body_length(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}
} // namespace

std::size_t Transport::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Exchange::State*>(user);
  const std::size_t n = size * count;
  if (s.head) {
    return n; // trailers: nothing of them is kept
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    s.request_id_seen = false; // a new head after an informational one
    s.request_id.reset();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      s.head = true;
      s.status = static_cast<std::uint16_t>(status);
      s.last_data = Clock::now();
      if (s.streamed) {
        {
          std::lock_guard lock(s.owner->m_mutex);
          s.streamed_head = Head{s.status, s.request_id, body_length(s.easy)};
        }
        s.owner->m_done.notify_all();
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && !s.request_id_seen && iequals(line.substr(0, colon), "request-id")) {
    s.request_id_seen = true;
    const auto value = trim_blanks(line.substr(colon + 1));
    if (readable_id(value)) {
      s.request_id = std::string(value);
    }
  }
  return n;
}

std::size_t Transport::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Exchange::State*>(user);
  const std::size_t n = size * count;
  s.last_data = Clock::now();
  if (s.streamed) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t left = n;
    bool wake = false;
    {
      std::lock_guard lock(s.owner->m_mutex);
      if (s.into != nullptr && s.into_filled < s.into_size) {
        // A reader waits: straight into its buffer; only what does not fit waits in the ring (empty now).
        const std::size_t direct = std::min(left, s.into_size - s.into_filled);
        const bool short_before = s.into_filled < s.least;
        std::copy_n(bytes, direct, s.into + s.into_filled);
        s.into_filled += direct;
        bytes += direct;
        left -= direct;
        wake = short_before && s.into_filled >= s.least;
      } else if (s.ring.size() >= s.window) {
        s.paused = true; // libcurl keeps this piece and hands it over again once resumed
        return CURL_WRITEFUNC_PAUSE;
      }
      s.ring.push(std::span(bytes, left));
      s.most_waiting = std::max(s.most_waiting, s.ring.size());
    }
    if (wake) {
      s.readable.notify_all();
    }
    return n;
  }
  const std::size_t keep_at_most = s.cap < std::numeric_limits<std::size_t>::max() ? s.cap + 1 : s.cap;
  const std::size_t take = std::min(n, keep_at_most - s.body->size());
  s.body->insert(s.body->end(), data, data + take);
  if (s.body->size() > s.cap) {
    s.cut = true;
    return 0; // stops the transfer; completed() counts it as success
  }
  return n;
}

std::size_t Transport::on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Exchange::State*>(user);
  const std::size_t take = std::min(size * count, s.request.body.size() - s.sent);
  // memcpy, not a byte loop: every byte of a part passes here.
  std::memcpy(data, s.request.body.data() + s.sent, take);
  s.sent += take;
  return take;
}

// libcurl rewinds when it sends the request again on a fresh connection.
int Transport::on_seek(void* user, curl_off_t offset, int origin) {
  auto& s = *static_cast<Exchange::State*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > s.request.body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  s.sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// ---- Public interface ----

Request::~Request() {
  for (auto& header : headers) {
    core::wipe(header.value);
  }
}

tl::expected<ServerAddress, std::string> check_server_address(std::string_view address) {
  while (!address.empty() && address.back() == '/') {
    address.remove_suffix(1);
  }
  std::string_view host_part;
  bool local_http = false;
  if (address.starts_with("https://") && address.size() > 8) {
    host_part = address.substr(8);
  } else if (address.starts_with("http://")) {
    host_part = address.substr(7);
    local_http = true;
    const auto host = host_without_port(host_part);
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
      return tl::unexpected(std::string(address) + ": plain http:// is allowed only to this computer; use https://");
    }
  } else {
    return tl::unexpected(not_an_address(address));
  }
  if (host_part.empty() || !std::all_of(host_part.begin(), host_part.end(), is_host_char)) {
    return tl::unexpected(not_an_address(address));
  }
  return ServerAddress{std::string(address), local_http};
}

ServiceClient::ServiceClient(ServerAddress address, std::shared_ptr<Transport> transport)
    : m_address(std::move(address)), m_transport(std::move(transport)) {}

const Limits& ServiceClient::limits() const { return m_transport->limits(); }

tl::expected<std::shared_ptr<const ServiceClient>, std::string> make_client(std::string_view address,
                                                                            const Limits& limits) {
  TRY_ASSIGN(auto checked, check_server_address(address));
  const std::string trust_failure(k_trust_failure);
  if (!start_curl()) {
    return tl::unexpected(trust_failure + "the TLS library could not be started");
  }
  // A plain http:// server on this computer needs no roots unless it names an https:// address.
  std::optional<std::string> roots;
  if (!checked.local_http) {
    auto loaded = platform::load_trusted_roots();
    if (!loaded) {
      return tl::unexpected(trust_failure + loaded.error());
    }
    roots = std::move(*loaded);
  }
  MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) {
    return tl::unexpected(trust_failure + "the HTTP client could not be set up");
  }
  // Any bound above the few exchanges a command runs at once keeps every idle connection.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 64L);
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  auto transport = std::make_shared<Transport>(limits, std::move(roots), std::move(multi));
  return std::make_shared<const ServiceClient>(std::move(checked), std::move(transport));
}

Exchange::Exchange(const ServiceClient& client, std::shared_ptr<State> state)
    : m_transport(client.transport()), m_state(std::move(state)) {
  m_transport->submit(m_state);
}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    abandon();
    m_transport = std::move(other.m_transport);
    m_state = std::move(other.m_state);
  }
  return *this;
}
Exchange::~Exchange() { abandon(); }

void Exchange::abandon() {
  if (m_state) {
    m_transport->abandon(m_state);
    m_state.reset();
  }
}

Exchanged Exchange::wait(std::stop_token stop) {
  if (!m_state) {
    return tl::unexpected(std::string(k_abandoned));
  }
  auto outcome = m_transport->wait(m_state, stop);
  m_state.reset();
  return outcome;
}

Exchange start_request(const ServiceClient& client, Request request, std::chrono::nanoseconds head_limit,
                       std::size_t cap) {
  auto state = std::make_shared<Exchange::State>(std::move(request), head_limit);
  state->cap = cap;
  return Exchange(client, std::move(state));
}

Exchange start_streamed(const ServiceClient& client, Request request, std::chrono::nanoseconds head_limit,
                        std::size_t window) {
  auto state = std::make_shared<Exchange::State>(std::move(request), head_limit);
  state->streamed = true;
  state->window = std::max<std::size_t>(window, 1);
  // Made once at its full size, as it holds no more than the window and one piece.
  state->ring = ByteRing(state->window + streamed_piece(state->window));
  return Exchange(client, std::move(state));
}

tl::expected<Head, std::string> Exchange::head(std::stop_token stop) {
  if (!m_state) {
    return tl::unexpected(std::string(k_abandoned));
  }
  return m_transport->head(m_state, stop);
}

tl::expected<std::size_t, std::string> Exchange::read(std::span<std::uint8_t> into, std::stop_token stop) {
  if (!m_state) {
    return tl::unexpected(std::string(k_abandoned));
  }
  return m_transport->read(m_state, into, 1, stop);
}

tl::expected<std::size_t, std::string> Exchange::read_full(std::span<std::uint8_t> into, std::stop_token stop) {
  if (!m_state) {
    return tl::unexpected(std::string(k_abandoned));
  }
  return m_transport->read(m_state, into, into.size(), stop);
}

std::size_t Exchange::most_waiting() const { return m_state ? m_transport->most_waiting(*m_state) : 0; }

Exchanged send_request(const ServiceClient& client, Request request, std::chrono::nanoseconds head_limit,
                       std::size_t cap, std::stop_token stop) {
  return start_request(client, std::move(request), head_limit, cap).wait(stop);
}

} // namespace velmorix::cli
