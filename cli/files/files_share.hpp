// files_share: `files share`, a link to files already stored in My files. Nothing is uploaded: the link's
// file list points at the stored files' sealed data and carries each one's content key, so `get` opens it
// like a sent link. The link's own id, secret and keys are new; its key text is kept for the account in a
// sealed note on the service, which only the vault keys open. Sharing leaves nothing on this computer.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_selection.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"
#include "core/json_record.hpp"
#include "core/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorix::cli {

// The answer of /api/v1/shares.
struct ShareMade {
  std::optional<std::int64_t> expires_at; // none: the link works until it is stopped
};
inline auto json_record(core::json::For<ShareMade>) {
  using namespace core::json;
  return record("Made", member("expires_at", &ShareMade::expires_at));
}

// A made share link.
struct SharedLink {
  std::string link; // "{server}/d/{id}#{key}": it holds the link secret
  std::optional<std::int64_t> expires_at;
};

// Opens every chosen file, seals the list of them under new link keys (with the NFC form of `password`) and
// the note that keeps the link's key, and makes the share. Fails with "There is nothing to share.", "{} cannot
// be a name in a link.", the opening's errors, "These files cannot be shared together: {}", "The keys could
// not be made: {}", require_files_access's message, "The share's note could not be sealed: {}", the call's
// error or "The server's answer could not be read ({}){}." (the share then stays made, its link unshown).
Result<SharedLink> share_items(const VaultTree& tree, std::string_view server, const Selection& chosen,
                               std::optional<std::uint64_t> expires_in, std::optional<std::uint32_t> download_limit,
                               const std::optional<core::Secret>& password);

// "Ends {YYYY-MM-DD}." of the end's UTC date, or `otherwise` when there is no end.
std::string ends_text(std::optional<std::int64_t> expires_at, std::string_view otherwise);

// `files share`: the link on standard output, "{} file(s). {}" on standard error. Fails with "A share link ends
// from 1h to 365d after it is made, or never.", parse_duration's message, find_path's, read_secret's, or as
// share_items.
Result<void> files_share(VaultTree& tree, const FilesCommand::Share& share);

} // namespace velmorix::cli
