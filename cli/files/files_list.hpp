// files_list: `files ls`, what one folder of My files holds or the top of the Trash, as rows for a person or as
// one JSON array for scripts. It sends no request: everything comes from the tree.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/front/commands.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace velmorix::cli {

// Prints the folder's live children on standard output ("{}/" a folder, "{}  {}{}" a file with its size and
// remark), or with `json` their array; with `trash` the top of the Trash and, on standard error, how long the
// Trash keeps things. Fails only as resolve_path does.
Result<void> files_ls(const VaultTree& tree, const FilesCommand::Ls& ls);

// One object a row, folders first: {"kind","name"} and {"blocked","kind","modified","name","ready","size"}.
// Every item must have its record.
nlohmann::json listing_json(const std::vector<const StoredFolder*>& folders,
                            const std::vector<const StoredFile*>& files);

} // namespace velmorix::cli
