// send_note: the note that tells the account's pages of a sent link, its sealing to the account's inbox and
// its post to /api/v1/notes.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/service/api_session.hpp"
#include "core/sealed_account.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmorix::cli {

// What a finished send gives back to the command.
struct SentLink {
  std::string link;                       // "{}/d/{}#{}"
  std::string id;                         // the transfer's id text
  std::string owner;                      // the owner token text
  std::optional<std::int64_t> expires_at; // as the service answered; none when kept or made on "exists"
  bool kept = false;
  bool idle = false;
  bool password = false;
  std::vector<std::string> names; // every name in the link, in stream order
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::string set; // the file-set digest text
};

// The end given to links that have none: 2500-01-01 00:00 UTC.
inline constexpr std::int64_t k_no_end = 16725225600;

// The note as compact JSON with sorted keys, `created` being whole Unix seconds. A secret: it holds the link
// key. Names are the first three, each cut to 120 characters.
core::Secret sent_note_text(const SentLink& link, std::uint64_t created);

// Seals `note` to the inbox key for the account, with a random ephemeral secret and then a random nonce.
// Fails with "The note could not be sealed: {}" and the core's text.
Result<core::Bytes> seal_sent_note(const core::Id& account_id, const core::PublicKey& inbox_key,
                                   const core::Secret& note);

// The body for /api/v1/notes: a random 16-byte note id and the sealed note, both as base64url.
nlohmann::json sent_note_body(std::span<const std::uint8_t> sealed);

// The whole note for `link` as the body to post, made now by the system clock; fails as `seal_sent_note`.
Result<nlohmann::json> sent_note_request(const core::Id& account_id, const core::PublicKey& inbox_key,
                                         const SentLink& link);

// Seals the note of `link` to the account's inbox and posts it to /api/v1/notes. Fails with "The note could
// not be sealed: {}" or the post's error.
Result<void> post_sent_note(const Session& session, const Account& account, const SentLink& link);

} // namespace velmorix::cli
