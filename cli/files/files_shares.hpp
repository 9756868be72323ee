// files_shares: the account's share links, listed from the tree with the files each serves, and stopped one
// at a time. A whole link can be shown because each share's note, which the tree opened, keeps its key text;
// a share whose note did not open is shown by its id. Stopping a link removes nothing from My files.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

#include <string>
#include <vector>

namespace velmorix::cli {

// The names of a share's files, in its order: each file's full path in My files (Trash or not), or "(a file
// that is gone)" when the tree holds no file with that id or its record did not open.
std::vector<std::string> share_file_names(const VaultTree& tree, const StoredShare& share);

// `files shares`: two lines per share, or with --json one array of objects, on standard output. Cannot fail.
Result<void> files_shares(const VaultTree& tree, const FilesCommand::Shares& shares);

// `files unshare`: posts the id of the link (or of the id given) to /api/v1/shares/delete and says so on
// standard error. Fails with post_json's errors.
Result<void> files_unshare(const VaultTree& tree, const FilesCommand::Unshare& unshare);

} // namespace velmorix::cli
