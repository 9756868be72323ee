// files_trash: `files rm` (into the Trash, or with --for-good deleted for good) and `files restore` (back from the
// top of the Trash). The service keeps the Trash of files; the folders' own records keep theirs. Every path is
// resolved and every item checked before the first request; each change on the service is then made in the tree.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Into the Trash: the files named and every live file below the folders named, then the folders' records marked.
// With `for_good`: the files, then every folder below each folder named (trashed ones too) with all their files.
// Fails with "Nothing in My files is called {}.", "The top of My files cannot go in the Trash.", "The top of My
// files cannot be deleted.", "That folder does not open." or a request's error; says what it did on standard error.
Result<void> files_rm(VaultTree& tree, const FilesCommand::Rm& rm);

// Each name in turn, from the top of the Trash as the name before left it: a folder before a file of that name; a
// folder comes back with the files trashed with it (from a minute before it). Fails with "Nothing in the Trash is
// called {}." or a request's error. Prints nothing.
Result<void> files_restore(VaultTree& tree, const FilesCommand::Restore& restore);

} // namespace velmorix::cli
