// files_mkdir: making a folder of My files and every folder on the way to it, for `files mkdir` and for the
// folders `files put` needs. Folders that are there are used as they are; each missing one is posted on its own,
// parents first, and stays made when a later step fails.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"

#include <string>
#include <string_view>

namespace velmorix::cli {

// The id of the folder `path` names ("" for the top), made where missing. Empty segments are skipped; every other
// one must be a clean name ("{} cannot be a folder's name."), and no live file of its folder may have it with
// ASCII letters in any case ("A file is called {} there already."). Fails also as post_folders.
Result<std::string> make_folder_path(VaultTree& tree, std::string_view path);

} // namespace velmorix::cli
