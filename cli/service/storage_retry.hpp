// storage_retry: when a request to storage is made again, shared by part uploads and range fetches.
// Storage answers with a bare status, so its rule is its own: seven attempts, waits of 1, 2, 4, 8, 16 and 30
// seconds between them, and only the statuses that may pass are tried again. Service calls retry by call's rule.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/runtime.hpp"
#include "cli/service/net.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace velmorix::cli {

inline constexpr std::uint32_t k_storage_attempts = 7;

// A failed attempt that another attempt may mend, with its failure text.
struct Retry {
  std::string text;
  bool wait = true; // false: the next attempt goes at once
};
// What one attempt came to: done, a Retry, or a final error.
using StorageAttempt = tl::expected<void, std::variant<Retry, CliError>>;

tl::unexpected<std::variant<Retry, CliError>> retry(std::string text);
// A failure mended by what the attempt already did (a fresh address): no wait before the next one.
tl::unexpected<std::variant<Retry, CliError>> retry_at_once(std::string text);
tl::unexpected<std::variant<Retry, CliError>> final_error(CliError error);

// The failure text of an attempt whose address storage must not be sent to.
inline constexpr std::string_view k_not_https = "the server named a storage address that is not https://";
// True for an https:// address, or an http:// one when the server itself is plain http on this computer;
// compared byte for byte, so "HTTPS://" does not pass.
bool storage_address_allowed(const ServiceClient& client, std::string_view url);

// Whether a status that the caller has no case of its own for may pass: 408, 429 and every one from 500.
bool storage_may_retry(std::uint16_t status);

// The wait after the failed attempt of index `n` (from 0): 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds storage_wait(std::uint32_t n);

// Makes attempts until one is done or final, at most 7, with storage_wait through `pause` between them. After
// the 7th failed attempt fails at once with the Unreachable `gave_up`, whose "{}" takes the last failure text. A
// stop seen after a failed attempt, or one that ends a wait, gives the Unreachable k_abandoned.
Result<void> with_storage_retries(const std::function<StorageAttempt()>& attempt, std::string_view gave_up,
                                  const Pause& pause, std::stop_token stop);

} // namespace velmorix::cli
