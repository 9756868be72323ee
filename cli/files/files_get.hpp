// files_get: `files get`, stored files of My files written to a local folder. Each path selects a file (written
// under its own name), a folder (rebuilt under its own name) or the top (every live file under its full path);
// the files are downloaded one at a time, each opened with its own keys and written by the download engine,
// which keeps a file only once its fingerprint matches. Two different stored files never land on one file here
// in one command (paths equal as this system's file systems compare names, or a part file on a file before):
// the second is refused before its folders are made.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Writes the selected files under `get.output` and prints each written path on standard output. Fails, for
// the file it is at, with "Nothing in My files is called {}.", "{} cannot be written here.", "Two stored files
// would be written to {}.", a folder's "{}: {}", "{} is there already. Write over it with --force.",
// the opening's errors, the unlock call's error, "The server's answer could not be read ({}){}." or the
// download engine's; the files written before stay.
Result<void> files_get(VaultTree& tree, const FilesCommand::Get& get);

} // namespace velmorix::cli
