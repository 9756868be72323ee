// files: the `files` command, the one road into the account's encrypted store "My files". It opens the session
// (a key is needed), fetches the account record, reads the whole tree once and runs the one subcommand on it.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Runs one `files` subcommand. Fails with the session's, the account's or the tree's error before the
// subcommand starts, or with the subcommand's; what a subcommand did before it failed stays done.
Result<void> files_command(const Cli& cli, const FilesCommand& command);

} // namespace velmorix::cli
