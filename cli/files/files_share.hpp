// files_share: share links to stored files: `files share` makes one, `files shares` lists them, `files unshare`
// stops one.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Not built yet: each fails with "The files {} command is not available in this build." naming itself.
Result<void> files_share(VaultTree& tree, const FilesCommand::Share& share);
Result<void> files_shares(const VaultTree& tree, const FilesCommand::Shares& shares);
Result<void> files_unshare(const VaultTree& tree, const FilesCommand::Unshare& unshare);

} // namespace velmorix::cli
