// files_get: `files get`, writing stored files of My files to a local folder.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Not built yet: fails with "The files get command is not available in this build.".
Result<void> files_get(VaultTree& tree, const FilesCommand::Get& get);

} // namespace velmorix::cli
