/*
 * Sends a JSON POST to the service and repeats it while the failure may pass, ending in one answer
 * or one error. Each try builds a fresh request around the same shared body, and retry_pause then
 * judges the outcome: a pause leads to another try, while no pause or the last try makes the
 * outcome final. The two post functions turn a JSON value into that body and choose the type the
 * answer is read as.
 */
#include "cli/service/api.hpp"

#include "cli/base/runtime.hpp"
#include "cli/service/api_bodies.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace velmorix::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds k_first_wait = 500ms;
constexpr std::chrono::nanoseconds k_longest_wait = 8s;
constexpr std::uint32_t k_last_retried_try = 4; // so at most 5 tries
constexpr std::uint64_t k_longest_rate_limit = 60;

Request service_request(const Connection& connection, std::string_view path, const std::string& body) {
  Request request;
  request.method = Method::post;
  request.url = connection.client->base() + std::string(path);
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"user-agent", std::string(k_user_agent)});
  if (connection.auth) {
    // This plain copy of the bearer text is wiped by Request's destructor, so it should live
    // nowhere but in the request's headers.
    request.headers.push_back({"authorization", std::string(connection.auth->view())});
  }
  // Only a pointer and a length: the text must outlive the exchange, which holds because call()
  // waits for each exchange to end.
  request.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  return request;
}

// The pause before the next try, or nothing when this outcome is final.
std::optional<std::chrono::nanoseconds> retry_pause(const Exchanged& exchanged, std::chrono::nanoseconds wait) {
  if (!exchanged || exchanged->status == 503) {
    return wait;
  }
  if (exchanged->status != 429) {
    return std::nullopt;
  }
  const auto error = read_refusal(exchanged->status, *exchanged->body);
  const auto* refusal = error.refusal();
  // A 429 with another code, without a wait or with one over 60 seconds is final, so the caller
  // gets the refusal at once.
  if (refusal == nullptr || refusal->code != "rate-limited" || !refusal->retry_after ||
      *refusal->retry_after > k_longest_rate_limit) {
    return std::nullopt;
  }
  // The longer wait wins: 3 seconds asked against 500 ms gives 3 s, 0 seconds asked gives 500 ms.
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(*refusal->retry_after), wait);
}

Body body_of(const nlohmann::json& value) {
  auto body = std::make_shared<std::string>();
  body->reserve(128);
  *body += compact(value);
  return body;
}

} // namespace

CliError abandoned_error() { return CliError::unreachable(std::string(k_abandoned)); }

Result<Answer> call(const Connection& connection, std::string_view path, const Body& body, std::stop_token stop,
                    const Pause& pause) {
  auto wait = k_first_wait;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto exchanged = send_request(*connection.client, service_request(connection, path, *body),
                                  connection.client->limits().call_head, k_answer_cap, stop);
    // Comes before the outcome is looked at, so even an answer that did arrive is dropped once a
    // stop was requested.
    if (stop.stop_requested()) {
      return tl::unexpected(abandoned_error());
    }
    const auto wait_now = retry_pause(exchanged, wait);
    // Without longer rate-limit waits the pauses are 500 ms, 1 s, 2 s and 4 s; the fifth try is
    // reported whatever it gave.
    if (!wait_now || attempt > k_last_retried_try) {
      if (!exchanged) {
        return tl::unexpected(CliError::unreachable(std::move(exchanged.error())));
      }
      if (exchanged->status >= 200 && exchanged->status <= 299) {
        return std::move(*exchanged);
      }
      return tl::unexpected(read_refusal(exchanged->status, *exchanged->body));
    }
    if (!pause(std::chrono::duration_cast<Clock::duration>(*wait_now), stop)) {
      return tl::unexpected(abandoned_error());
    }
    // A longer pause taken for the rate limit leaves the doubling as it was.
    wait = std::min(wait * 2, k_longest_wait);
  }
}

Result<core::json::Value> post_json(const Connection& connection, std::string_view path, const nlohmann::json& value,
                                    std::stop_token stop) {
  return call_and_read<core::json::Value>(connection, path, body_of(value), stop);
}

Result<UrlReply> post_for_url(const Connection& connection, std::string_view path, const nlohmann::json& value,
                              std::stop_token stop) {
  return call_and_read<UrlReply>(connection, path, body_of(value), stop);
}

} // namespace velmorix::cli
