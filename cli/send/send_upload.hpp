// send_upload: the upload engine. It seals a new transfer's files part by part, puts each sealed part to the
// storage address the service hands out, and completes the transfer with the sealed file list.
// It never removes a transfer: on an error the caller does, after every part upload has been stopped and joined.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/lib.hpp"
#include "cli/base/progress.hpp"
#include "cli/base/runtime.hpp"
#include "cli/send/send_gather.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_session.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmorix::cli {

// One part's storage address as held: `fetched_at` is taken once per answer, right after it was read.
struct FetchedAddress {
  std::string url;
  std::uint64_t size = 0;
  Clock::time_point fetched_at{};
};

// Addresses of the parts whose upload has not started yet, by part number.
using AddressCache = std::unordered_map<std::uint64_t, FetchedAddress>;

inline constexpr std::uint64_t k_address_batch = 32;
inline constexpr std::size_t k_upload_window = 4;

// The clock of the engine's waits. The program uses these values; tests record or shorten them.
struct UploadTiming {
  Pause pause = sleep_for;                           // the waits between a part's attempts
  std::chrono::milliseconds address_life{2'700'000}; // an address this old is fetched again
};

// What one upload reads; every member is lent for the length of the call.
struct UploadJob {
  const Session& session;
  const std::vector<LocalFile>& files;   // stream order
  const std::vector<std::string>& names; // each file's name in the link, same order
  const TransferKeys& keys;
  const PartPlan& plan; // the layout the service holds the transfer under
  ProgressFn progress;  // (sealed bytes stored, sealed size), from any thread
  UploadTiming timing{};
};

// Seals and uploads every part, then completes the transfer; gives the file-set digest text. Fails with the
// first error it sees: an address request's, "The server gave no address for a part.", "Sealing stopped: {}",
// the sealing's, a part upload's, "Sending stopped: {}", the reader's, "The file list could not be sealed: {}"
// or the completion's. Every part upload has ended when it returns.
Result<std::string> upload_transfer(const UploadJob& job);

// Addresses of `parts` as the service names them, in the answer's order; parts not asked for are dropped.
// Fails with the call's error or "The server's answer could not be read ({}){}.".
Result<std::vector<std::pair<std::uint64_t, FetchedAddress>>>
fetch_part_addresses(const Connection& connection, const std::string& id_text, const std::string& owner,
                     const std::vector<std::uint64_t>& parts, std::stop_token stop = {});
// One part's address; fails as above or with "The server gave no address for a part.".
Result<FetchedAddress> fetch_part_address(const Connection& connection, const std::string& id_text,
                                          const std::string& owner, std::uint64_t part, std::stop_token stop = {});

// True when the cache holds an address for `part` younger than `life` (or fetched, by the clock, in the future).
bool address_is_fresh(const AddressCache& cache, std::uint64_t part,
                      std::chrono::milliseconds life = UploadTiming{}.address_life);

// What one part upload holds; moved into its task.
struct PartUpload {
  Connection connection; // the client for the PUT, and with the bearer text for fresh addresses
  std::string id_text;
  std::string owner;
  FetchedAddress address;
  core::Bytes sealed; // every attempt sends these same bytes, never copied
  std::shared_ptr<std::atomic<std::uint64_t>> uploaded;
  ProgressFn progress;
  std::uint64_t part = 0;
  PartPlan plan;
  UploadTiming timing{};
};

// Puts the sealed part, retrying by the storage rule with the waits through `timing.pause`. Fails with "The
// server asked for a part of another size.", a fresh address's error, or the Unreachable "storage refused a
// part", "storage refused a part ({})" or "a part could not be sent ({})". A stop ends it soon, without
// touching the count or the progress.
Result<void> put_part(PartUpload& upload, std::stop_token stop);

// The time limit for putting a part of `length` bytes: one second per 32768 bytes, at least 180 seconds.
std::chrono::seconds part_time_limit(std::uint64_t length);

} // namespace velmorix::cli
