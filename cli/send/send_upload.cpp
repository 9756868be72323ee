#include "cli/send/send_upload.hpp"

#include "cli/base/runtime_tasks.hpp"
#include "cli/send/send_digest.hpp"
#include "cli/send/send_entries.hpp"
#include "cli/send/send_stream.hpp"
#include "cli/service/api_bodies.hpp"
#include "cli/service/api_records.hpp"
#include "cli/service/storage_retry.hpp"
#include "core/error.hpp"
#include "core/json_record.hpp"
#include "core/manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace velmorix::cli {

namespace {

struct PartAddresses {
  std::vector<PartAddress> urls;
};
inline auto json_record(core::json::For<PartAddresses>) {
  using namespace core::json;
  return record("PartAddresses", member("urls", &PartAddresses::urls));
}

// What a sealing job hands back: the reader, moved out and in again, and the sealed part or its error.
struct SealedPart {
  PartReader reader;
  Result<core::Bytes> sealed;
};

std::string transfer_path(const std::string& id_text, const char* what) {
  return "/api/v1/transfers/" + id_text + "/" + what;
}

// What an upload task hands back: put_part's outcome, and the part's buffer for a later part to be sealed in.
struct PartDone {
  Result<void> outcome;
  core::Bytes sealed;
};

// The first failed task ends the upload: put_part's own error, or the task's end as "Sending stopped: {}".
// The buffer of a finished task goes to `spare`.
Result<void> part_outcome(TaskResult<PartDone> finished, std::vector<core::Bytes>& spare) {
  if (!finished) {
    return fail("Sending stopped: " + finished.error());
  }
  spare.push_back(std::move(finished->sealed));
  return std::move(finished->outcome);
}

bool is_fresh(const FetchedAddress& address, std::chrono::milliseconds life) {
  const auto now = Clock::now();
  // An address stamped after now cannot be aged; it counts as fresh.
  return address.fetched_at > now || now - address.fetched_at < life;
}

// Starts the upload of part `part` in `uploads`; the address and the sealed bytes move into the task.
void start_part_upload(TaskSet<PartDone>& uploads, const UploadJob& job, const std::string& id_text,
                       const std::shared_ptr<std::atomic<std::uint64_t>>& uploaded, std::uint64_t part,
                       FetchedAddress address, core::Bytes sealed) {
  PartUpload upload{job.session.connection, id_text, job.keys.owner, std::move(address), std::move(sealed), uploaded,
                    job.progress,           part,    job.plan,       job.timing};
  uploads.start([upload = std::move(upload)](std::stop_token stop) mutable {
    // `put_part` may send the bytes several times, so the buffer is given up only after it
    // returns, whatever the outcome.
    auto outcome = put_part(upload, stop);
    return PartDone{std::move(outcome), std::move(upload.sealed)};
  });
}

// Seals the file list with the fingerprints the reader computed and posts it with the completion request.
Result<std::string> complete_transfer(const UploadJob& job, const std::string& id_text, PartReader reader) {
  // Comes first, so a file that grew or was not read to its end stops the transfer before anything
  // is posted. The hashes serve both the file list and the digest returned.
  TRY_ASSIGN(auto fingerprints, finish_reading(std::move(reader)));
  const core::Manifest manifest = file_list_entries(job.files, job.names, fingerprints);
  core::Nonce nonce{};
  const core::Secret drawn = random_bytes(nonce.size());
  std::copy(drawn.bytes().begin(), drawn.bytes().end(), nonce.begin());
  const auto sealed = core::seal_manifest(job.keys.keys, manifest, nonce);
  if (!sealed) {
    return fail("The file list could not be sealed: " + core::core_error_text(sealed.error()));
  }

  std::vector<FileDigest> digests;
  digests.reserve(job.files.size());
  // Sizes and hashes are paired by position, which holds because the reader was made from
  // `job.files` and keeps its order.
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    digests.push_back({job.files[i].size, (fingerprints)[i]});
  }
  std::string digest = file_set_digest(digests);

  TRY(post_json(job.session.connection, transfer_path(id_text, "complete"),
                nlohmann::json{{"manifest", core::base64url(*sealed)}, {"owner", job.keys.owner}}));
  return digest;
}

} // namespace

Result<std::string> upload_transfer(const UploadJob& job) {
  const std::string id = id_text(job.keys.id);
  const auto cipher = std::make_shared<const core::ContentCipher>(job.keys.keys.content.bytes());
  // Optional because the reader leaves for the sealing task in each round and is put back when the
  // part returns.
  std::optional<PartReader> reader(std::in_place, job.files);
  AddressCache cache;
  // Shared by all upload tasks, which add to it from their own threads.
  const auto uploaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The buffers of parts stored, sealed over again by later parts: no more are made than the window and the
  // part being sealed need.
  std::vector<core::Bytes> spare;
  // Declared last, so on every way out the running uploads are stopped and joined before anything else goes.
  TaskSet<PartDone> uploads;

  if (job.progress) {
    job.progress(0, job.plan.sealed_size);
  }
  for (std::uint64_t part = 1; part <= job.plan.part_count; ++part) {
    // A batch starts at the part that lacks a fresh address and takes the parts after it. If a
    // batch held 4 and there were 10 parts, the requests would be for 1 to 4, 5 to 8 and 9 to 10,
    // as long as no address ages in between.
    if (!address_is_fresh(cache, part, job.timing.address_life)) {
      std::vector<std::uint64_t> batch;
      for (std::uint64_t p = part; p <= job.plan.part_count && batch.size() < k_address_batch; ++p) {
        batch.push_back(p);
      }
      TRY_ASSIGN(auto fetched, fetch_part_addresses(job.session.connection, id, job.keys.owner, batch));
      for (auto& [number, address] : fetched) {
        // Replaces an aged address; a plain insert would keep the old one.
        cache.insert_or_assign(number, std::move(address));
      }
    }

    // One sealing at a time on a thread of its own; the reader goes in and comes back with the part.
    core::Bytes buffer;
    // Without a spare buffer an empty one goes in, and `seal_part` makes it the size it needs.
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    Task<SealedPart> sealing([cursor = std::move(*reader), cipher, plan = job.plan, part,
                              buffer = std::move(buffer)](std::stop_token) mutable -> TaskResult<SealedPart> {
      auto sealed = seal_part(cursor, *cipher, plan, part, std::move(buffer));
      return SealedPart{std::move(cursor), std::move(sealed)};
    });
    // What is left after the move is an emptied reader; dropping it leaves nothing to use by
    // mistake until the part comes back.
    reader.reset();
    auto done = sealing.wait();
    // Two failures are told apart: the task itself ending without a result, and `seal_part`
    // returning an error inside one.
    if (!done) {
      return fail("Sealing stopped: " + done.error());
    }
    if (!done->sealed) {
      return tl::unexpected(done->sealed.error());
    }
    reader.emplace(std::move(done->reader));

    // Room is made only after sealing, so the next part is prepared while the window is still
    // full. If the window were 4, part 5 would be sealed first and then wait for one of the four
    // uploads to finish.
    while (uploads.size() >= k_upload_window) {
      TRY(part_outcome(uploads.take_finished(), spare));
    }

    const auto found = cache.find(part);
    // The server's answer may leave out a part that was asked for, and this is where that shows.
    if (found == cache.end()) {
      return tl::unexpected(CliError::answer("The server gave no address for a part."));
    }
    FetchedAddress address = std::move(found->second);
    // The address now belongs to the upload task, which fetches another by itself if it needs one.
    cache.erase(found);
    start_part_upload(uploads, job, id, uploaded, part, std::move(address), std::move(*done->sealed));
  }

  // Every part has to be stored before the transfer is completed, and an upload that fails here
  // still prevents completion.
  while (!uploads.empty()) {
    TRY(part_outcome(uploads.take_finished(), spare));
  }
  spare.clear();
  return complete_transfer(job, id, std::move(*reader));
}

Result<std::vector<std::pair<std::uint64_t, FetchedAddress>>>
fetch_part_addresses(const Connection& connection, const std::string& id_text, const std::string& owner,
                     const std::vector<std::uint64_t>& parts, std::stop_token stop) {
  const Body body = std::make_shared<const std::string>(compact(nlohmann::json{{"owner", owner}, {"parts", parts}}));
  TRY_ASSIGN(auto read, call_and_read<PartAddresses>(connection, transfer_path(id_text, "parts"), body, stop));
  // One time for the whole batch, taken when the answer has arrived; the age of each address
  // counts from here.
  const auto fetched_at = Clock::now();
  std::vector<std::pair<std::uint64_t, FetchedAddress>> addresses;
  for (auto& element : read.urls) {
    // Parts that were not asked for are dropped. Missing ones are not reported, so callers look
    // for them, and a part named twice stays twice: the cache keeps the last, `fetch_part_address`
    // the first.
    if (std::find(parts.begin(), parts.end(), element.part) != parts.end()) {
      addresses.emplace_back(element.part, FetchedAddress{std::move(element.url), element.size, fetched_at});
    }
  }
  return addresses;
}

Result<FetchedAddress> fetch_part_address(const Connection& connection, const std::string& id_text,
                                          const std::string& owner, std::uint64_t part, std::stop_token stop) {
  TRY_ASSIGN(auto addresses, fetch_part_addresses(connection, id_text, owner, {part}, stop));
  if (addresses.empty()) {
    return tl::unexpected(CliError::answer("The server gave no address for a part."));
  }
  return std::move(addresses.front().second);
}

bool address_is_fresh(const AddressCache& cache, std::uint64_t part, std::chrono::milliseconds life) {
  const auto found = cache.find(part);
  return found != cache.end() && is_fresh(found->second, life);
}

std::chrono::seconds part_time_limit(std::uint64_t length) {
  // One second for each 32768 bytes, but at least 180. A part of 8 MiB gets 256 seconds; up to
  // 5898240 bytes the minimum holds.
  return std::chrono::seconds(std::max<std::uint64_t>(180, length / 32768));
}

namespace {

// Replaces the part's address with a fresh one; fails with the address request's error, or as stopped.
Result<void> refresh_address(PartUpload& upload, std::stop_token stop) {
  auto fresh = fetch_part_address(upload.connection, upload.id_text, upload.owner, upload.part, stop);
  if (stop.stop_requested()) {
    return tl::unexpected(abandoned_error());
  }
  if (!fresh) {
    return tl::unexpected(fresh.error());
  }
  upload.address = std::move(*fresh);
  return {};
}

// Adds the stored part's sealed length to the upload's count with one atomic add, and reports the total.
void count_stored(const PartUpload& upload) {
  const std::uint64_t added = part_length(upload.plan, upload.part);
  const std::uint64_t total = upload.uploaded->fetch_add(added) + added;
  if (upload.progress) {
    upload.progress(total, upload.plan.sealed_size);
  }
}

// One PUT of the part. `refreshed_after_403` counts the fresh addresses a 403 has cost so far.
StorageAttempt put_once(PartUpload& upload, std::uint32_t& refreshed_after_403, std::stop_token stop) {
  if (upload.address.size != upload.sealed.size()) {
    return final_error(CliError::answer("The server asked for a part of another size."));
  }
  if (!is_fresh(upload.address, upload.timing.address_life)) {
    if (auto refreshed = refresh_address(upload, stop); !refreshed) {
      return final_error(std::move(refreshed.error()));
    }
  }
  if (!storage_address_allowed(*upload.connection.client, upload.address.url)) {
    return retry(std::string(k_not_https));
  }
  Request request;
  request.method = Method::put;
  request.url = upload.address.url;
  request.headers = {{"user-agent", std::string(k_user_agent)}};
  request.body = upload.sealed;
  const auto exchanged =
      send_request(*upload.connection.client, std::move(request), part_time_limit(upload.sealed.size()), 1048576, stop);
  if (stop.stop_requested()) {
    return final_error(abandoned_error());
  }
  if (!exchanged) {
    return retry(exchanged.error());
  }
  const std::uint16_t status = exchanged->status;
  if (status == 200) {
    count_stored(upload);
    return {};
  }
  if (status == 403) {
    // An address that ran out: one fresh address is worth an attempt at once, a second 403 is final.
    if (++refreshed_after_403 == 2) {
      return final_error(CliError::unreachable("storage refused a part"));
    }
    if (auto refreshed = refresh_address(upload, stop); !refreshed) {
      return final_error(std::move(refreshed.error()));
    }
    return retry_at_once("403");
  }
  if (storage_may_retry(status)) {
    return retry(std::to_string(status));
  }
  return final_error(CliError::unreachable("storage refused a part (" + std::to_string(status) + ")"));
}

} // namespace

Result<void> put_part(PartUpload& upload, std::stop_token stop) {
  std::uint32_t refreshed_after_403 = 0;
  return with_storage_retries([&] { return put_once(upload, refreshed_after_403, stop); },
                              "a part could not be sent ({})", upload.timing.pause, stop);
}

} // namespace velmorix::cli
