// files_put: `files put`, uploading local files and folders into My files.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Not built yet: fails with "The files put command is not available in this build.".
Result<void> files_put(VaultTree& tree, const FilesCommand::Put& put);

} // namespace velmorix::cli
