// files_put: `files put`, local files and folders uploaded into My files in the shape they have here. Each
// argument is gathered alone; the folders the files go into are made on the way, and the files are stored one
// after another, each with its own progress line. A failure stops the command: what was stored stays.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

namespace velmorix::cli {

// Makes the --to folder, then stores every gathered file and prints its My-files path on standard output.
// Fails with make_folder_path's errors (for --to first, before any local file is looked at), gather_files'
// for an argument, or put_file's.
Result<void> files_put(VaultTree& tree, const FilesCommand::Put& put);

} // namespace velmorix::cli
