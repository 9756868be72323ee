// net: the server address rule, the command's one pooled HTTPS client, and one HTTP exchange.
// The only module that touches the network. It never retries and never judges a status: callers do.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::cli {

using Bytes = std::vector<std::uint8_t>;

// The one header of ours that every request carries, storage requests included.
inline constexpr std::string_view k_user_agent = "velmorix-cli/0.1.1";

// The failure text of an exchange, a call or a fetch that a stop ended.
inline constexpr std::string_view k_abandoned = "the request was abandoned";

// Time limits of a client. The program uses these values; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{30'000};    // setting up one connection
  std::chrono::milliseconds body_stall{60'000}; // the longest wait for a piece of an answer's body
  std::chrono::milliseconds call_head{180'000}; // a service call: start of a try to the answer's head
  std::chrono::seconds idle{90};                // how long a kept connection may wait for reuse
};

// The checked server address: `base` without trailing '/', `local_http` for plain http to this computer.
struct ServerAddress {
  std::string base;
  bool local_http = false;
};
// The server address rule; fails with the user's sentence.
tl::expected<ServerAddress, std::string> check_server_address(std::string_view address);

class Transport;

// The command's HTTP/1.1 client over TLS. One I/O thread drives every exchange of the command over one
// connection pool, so kept connections are reused but never touched by two threads at once.
// Never changed after creation; shared by the session and the transfer tasks.
class ServiceClient {
public:
  explicit ServiceClient(ServerAddress address, std::shared_ptr<Transport> transport);
  const std::string& base() const { return m_address.base; }
  bool local_http() const { return m_address.local_http; }
  const Limits& limits() const;
  const std::shared_ptr<Transport>& transport() const { return m_transport; }

private:
  ServerAddress m_address;
  std::shared_ptr<Transport> m_transport;
};

// Checks the address, loads the trusted roots and starts the client's I/O thread; connects nothing yet.
// Fails with the user's sentence (the caller's `Message`).
tl::expected<std::shared_ptr<const ServiceClient>, std::string> make_client(std::string_view address,
                                                                            const Limits& limits = {});

enum class Method { get, post, put };

struct Header {
  std::string name;
  std::string value;
};

// One request, built completely by the caller. Header values are wiped when it dies: one may be the bearer text.
struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;        // sent in this order, and nothing else but Host and the body's length
  std::span<const std::uint8_t> body; // borrowed, never copied: must outlive the exchange
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;
  ~Request();
};

// What one exchange brings back.
struct Answer {
  std::uint16_t status = 0;
  std::optional<std::string> request_id; // the first `request-id` header, when it is readable text
  std::shared_ptr<const Bytes> body;     // at most the caller's cap and one byte; never null
};

// The failure of an exchange: a lower-case phrase meant to follow a colon.
using Exchanged = tl::expected<Answer, std::string>;

// The head of an answer whose body is read as it arrives.
struct Head {
  std::uint16_t status = 0;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> length; // the body's length as the head gives it; none for a body in chunks
};

// One exchange in flight. Dropping it, or a stop while waiting, abandons the request; either returns
// only after the I/O thread has let go of the request and its body.
class Exchange {
public:
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();
  // The answer or the failure text; k_abandoned when `stop` came first.
  // Only for an exchange of start_request.
  Exchanged wait(std::stop_token stop = {});

  // Only for an exchange of start_streamed: the answer's head, or the failure text.
  tl::expected<Head, std::string> head(std::stop_token stop = {});
  // The next body bytes, in order, at most `into.size()` of them: how many, 0 once the body has ended, or the
  // failure text (after every byte that came before the failure). Waits only while nothing is there.
  tl::expected<std::size_t, std::string> read(std::span<std::uint8_t> into, std::stop_token stop = {});
  // As `read`, but waits until `into` is full, the body has ended or it failed: fewer bytes only at the end
  // or before a failure. The bytes go from the connection straight into `into`.
  tl::expected<std::size_t, std::string> read_full(std::span<std::uint8_t> into, std::stop_token stop = {});
  // The most body bytes that waited for the reader at once.
  std::size_t most_waiting() const;

  struct State;

private:
  friend Exchange start_request(const ServiceClient&, Request, std::chrono::nanoseconds, std::size_t);
  friend Exchange start_streamed(const ServiceClient&, Request, std::chrono::nanoseconds, std::size_t);
  // Queues `state` on the client's I/O thread.
  Exchange(const ServiceClient& client, std::shared_ptr<State> state);
  void abandon();
  std::shared_ptr<Transport> m_transport;
  std::shared_ptr<State> m_state;
};

// Queues one exchange on the client's I/O thread. `head_limit` runs from now to the answer's head
// ("no answer in time"); then each wait for body data may last the client's `body_stall` ("the connection
// stalled"); a body longer than `cap` is cut after cap + 1 bytes without an error.
Exchange start_request(const ServiceClient& client, Request request, std::chrono::nanoseconds head_limit,
                       std::size_t cap);
// Like start_request, but the body is read piece by piece with `Exchange::read` once `head` has given the
// head. When `window` bytes wait for the reader the transfer is paused until it takes some, so the waiting
// bytes stay within `window` and one piece of the connection. A paused transfer never counts as stalled: the
// stall limit runs only while the program waits on the connection.
Exchange start_streamed(const ServiceClient& client, Request request, std::chrono::nanoseconds head_limit,
                        std::size_t window);
// start_request and wait: blocks the calling thread until the exchange ends or `stop` abandons it.
Exchanged send_request(const ServiceClient& client, Request request, std::chrono::nanoseconds head_limit,
                       std::size_t cap, std::stop_token stop = {});

} // namespace velmorix::cli
