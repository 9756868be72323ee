/*
 * Runs a storage request again and again until it is done, fails for good or runs out of attempts.
 * The callback makes one request and judges it through `retry`, `retry_at_once` or `final_error`;
 * the loop in `with_storage_retries` counts, waits and words the last failure.
 */
#include "cli/service/storage_retry.hpp"

#include "cli/service/api.hpp"
#include "core/error.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace velmorix::cli {

tl::unexpected<std::variant<Retry, CliError>> retry(std::string text) {
  return tl::unexpected(std::variant<Retry, CliError>(Retry{std::move(text), true}));
}
tl::unexpected<std::variant<Retry, CliError>> retry_at_once(std::string text) {
  return tl::unexpected(std::variant<Retry, CliError>(Retry{std::move(text), false}));
}
tl::unexpected<std::variant<Retry, CliError>> final_error(CliError error) {
  return tl::unexpected(std::variant<Retry, CliError>(std::move(error)));
}

bool storage_address_allowed(const ServiceClient& client, std::string_view url) {
  return url.starts_with("https://") || (client.local_http() && url.starts_with("http://"));
}

bool storage_may_retry(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

std::chrono::seconds storage_wait(std::uint32_t n) {
  // Capping the shift at 5 keeps it defined for a large `n`: 5 and above give 32, which the outer
  // min cuts to 30.
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << std::min(n, 5u), 30));
}

Result<void> with_storage_retries(const std::function<StorageAttempt()>& attempt, std::string_view gave_up,
                                  const Pause& pause, std::stop_token stop) {
  for (std::uint32_t n = 0;; ++n) {
    auto outcome = attempt();
    if (outcome) {
      return {};
    }
    // Looked at before the stop, so a final error is reported as itself even when a stop has come.
    if (auto* error = std::get_if<CliError>(&outcome.error())) {
      return tl::unexpected(std::move(*error));
    }
    const Retry& failed = std::get<Retry>(outcome.error());
    if (stop.stop_requested()) {
      return tl::unexpected(abandoned_error());
    }
    // `n` counts from 0, so the seventh failure has `n` = 6 and returns before a wait.
    if (n + 1 >= k_storage_attempts) {
      std::string text(gave_up);
      const std::size_t at = text.find("{}");
      // A `gave_up` without "{}" goes unnoticed until the attempts run out, and then ends the
      // program.
      core::invariant(at != std::string::npos, "the text of giving up has a place for the last failure");
      return tl::unexpected(CliError::unreachable(text.replace(at, 2, failed.text)));
    }
    if (failed.wait && !pause(storage_wait(n), stop)) {
      return tl::unexpected(abandoned_error());
    }
  }
}

} // namespace velmorix::cli
