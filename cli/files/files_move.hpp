// files_move: `files mv`, moving a file or folder into another folder, renaming it, or both. Nothing is copied:
// the item's record is sealed again with its new name and place and posted; its id never changes, so what is
// below a moved folder goes with it.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Every check before the one request, in this order: FROM found, TO not a file ("A file is called {} already."),
// TO's parent found and a folder, the new name clean ("{} cannot be a name in My files."), FROM not the top
// ("The top of My files cannot be moved."), a folder not into itself ("A folder cannot go into itself."), the
// record readable. A clash in the target folder gets a free name. Prints nothing.
Result<void> files_mv(VaultTree& tree, const FilesCommand::Mv& mv);

} // namespace velmorix::cli
