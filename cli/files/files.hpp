// files: the `files` command, which works with the account's encrypted store "My files".
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Runs one `files` subcommand. None is built yet: each fails with "The files {} command is not available in
// this build.".
Result<void> files_command(const Cli& cli, const FilesCommand& command);

} // namespace velmorix::cli
