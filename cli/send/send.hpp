// send: the `send` command. Its command half reads the options, the password and the files and, once the
// transfer is up, records the link, posts the note and prints the outcome; its transfer half checks the limits,
// makes the keys, creates the transfer, uploads it and builds the link. Nothing exists on the service before
// the transfer is created; after that, a failure removes the half-made transfer before it is reported.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/lib.hpp"
#include "cli/base/progress.hpp"
#include "cli/front/commands.hpp"
#include "cli/send/send_gather.hpp"
#include "cli/send/send_note.hpp"
#include "cli/send/send_upload.hpp"
#include "cli/service/api_records.hpp"
#include "cli/service/api_session.hpp"
#include "core/secret.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmorix::cli {

// How long a sent link lives.
struct Lifetime {
  enum class Kind { temporary, expires, keep } kind = Kind::temporary;
  std::uint64_t seconds = 0; // for `expires`: 300 to 604800
};

inline constexpr std::uint64_t k_temporary_seconds = 864000;   // ten days after the last download
inline constexpr std::uint64_t k_temporary_limit = 5368709120; // bytes a link with an end may hold
inline constexpr std::uint64_t k_kept_limit = 107374182400;    // bytes a kept link may hold

// The answer of /api/v1/plan.
struct Plan {
  bool active = false;
  bool keeping = false;
};

// `Keep` when the plan is active and keeps links, else `Temporary`. Fails with the call's error or
// "The server's answer could not be read ({}){}.".
Result<Lifetime> ask_plan(const Session& session);

// The body and path of the create request: sorted keys with `expires_in` (and `idle`) for a link with an end;
// declared order on /api/v1/kept.
struct CreateRequest {
  std::string path;
  std::string body;
};
CreateRequest create_request(const TransferKeys& keys, const PartPlan& plan, const Lifetime& lifetime,
                             std::optional<std::uint32_t> downloads);

// Creates the transfer. Gives the answer, or nothing when the service says it exists already (a repeated
// request after a lost answer). Fails with the call's error or "The server's answer could not be read ({}){}.";
// then nothing was created.
Result<std::optional<Made>> create_transfer(const Session& session, const TransferKeys& keys, const PartPlan& plan,
                                            const Lifetime& lifetime, std::optional<std::uint32_t> downloads);

// Asks the service to remove a half-made transfer and returns when it answered or after `limit`, whichever
// comes first. Nothing is reported: the caller reports the error that made it remove the transfer.
void delete_transfer(const Session& session, const std::string& id_text, const std::string& owner,
                     std::chrono::milliseconds limit = std::chrono::seconds(15));

// The transfer half: limits, names, keys, layout, pre-check, creation, upload, link. Fails with "A link holds
// 1 to {} files.", "That is {} bytes; a {} link holds at most {} bytes.", "A password cannot be empty.", the
// keys' or pre-check's sentence, the create request's error, "The server laid the transfer out otherwise than
// this program does. Update it." or the upload's error; the last two after the transfer was removed.
Result<SentLink> send_transfer(const Session& session, std::vector<LocalFile> files, const Lifetime& lifetime,
                               const std::optional<core::Secret>& password, std::optional<std::uint32_t> downloads,
                               const ProgressFn& progress, const UploadTiming& timing = {});

// "{} file(s), {}. {}\n" with the lifetime's sentence, or the empty text when the end is unknown.
std::string send_summary(const SentLink& link);
// The `--json` object: bytes, expires_at (null when none), files, id, kept, link; one line.
std::string send_report(const SentLink& link);

// The `send` command: every step in order; warnings for the record and the note do not fail it. A link that
// cannot be written out fails it ("Could not write the output: {}"), after the record.
Result<void> send_files(const Cli& cli, const SendArgs& args);

} // namespace velmorix::cli
