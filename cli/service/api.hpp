// api: the call routine, the only way a request reaches the service's API.
// It adds the service's headers, runs one exchange per try under the service's limits, retries what may pass
// (a lost connection, 503, a short rate limit) and turns a final refusal into CliError. It decodes nothing
// itself; call_and_read, post_json and post_for_url read the answer.
#pragma once

#include "cli/base/runtime.hpp"
#include "cli/service/api_error.hpp"
#include "cli/service/net.hpp"
#include "core/json_read.hpp"
#include "core/secret.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmorix::cli {

// What a call uses of the session: the shared client and, when a key is loaded, the shared bearer text.
struct Connection {
  std::shared_ptr<const ServiceClient> client;
  std::shared_ptr<const core::Secret> auth;
};

// A request body: compact JSON, built once and shared by every try.
using Body = std::shared_ptr<const std::string>;

inline constexpr std::size_t k_answer_cap = 33'554'432;

// What a call, a part upload or a range fetch that a stop ended fails with: the Unreachable k_abandoned.
CliError abandoned_error();

// POSTs `body` to the client's base followed by `path` ("/api/v1/..."). Gives the answer of a status from
// 200 to 299; `Refused` for any other final answer; `Unreachable` when no try got an answer or `stop` came.
// The waits between tries go through `pause`: real sleeps in the program, recorded ones in tests.
Result<Answer> call(const Connection& connection, std::string_view path, const Body& body, std::stop_token stop = {},
                    const Pause& pause = sleep_for);

// Reads a whole answer body as one T; a body that does not read gives "The server's answer could not be
// read ({}){}." with the reader's text and the request suffix.
template <class T> Result<T> read_answer(const Answer& answer) {
  auto read = core::json::read<T>(std::span<const std::uint8_t>(*answer.body));
  if (!read) {
    return tl::unexpected(unreadable_answer(read.error().text(), answer.request_id));
  }
  return std::move(*read);
}

// Calls and reads the whole answer as one T: the one way a caller gets a record from the service. Fails with
// the call's error (a refusal unchanged, its code and wait included) or as read_answer.
template <class T>
Result<T> call_and_read(const Connection& connection, std::string_view path, const Body& body,
                        std::stop_token stop = {}) {
  auto answer = call(connection, path, body, stop);
  if (!answer) {
    return tl::unexpected(std::move(answer.error()));
  }
  return read_answer<T>(*answer);
}

// The answer that hands out one address.
struct UrlReply {
  std::string url;
};
inline auto json_record(core::json::For<UrlReply>) {
  using namespace core::json;
  return record("UrlReply", member("url", &UrlReply::url));
}

// call_and_read with `value`, written compactly, as the body: the answer as any JSON value.
Result<core::json::Value> post_json(const Connection& connection, std::string_view path, const nlohmann::json& value,
                                    std::stop_token stop = {});
// The same, reading the answer as a UrlReply.
Result<UrlReply> post_for_url(const Connection& connection, std::string_view path, const nlohmann::json& value,
                              std::stop_token stop = {});

} // namespace velmorix::cli
