// files_selection: the stored files a path of My files stands for when they leave the tree, by download or by
// share, each with the relative name it goes under: a file its own name, a folder's files under the folder's
// name, the top's files under their full paths. Only live files with a record are chosen.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorix::cli {

// Pairs of (relative name, file), in the order they go: a folder's own files first, then each sub-folder's.
using Selection = std::vector<std::pair<std::string, const StoredFile*>>;

// What `path` selects; fails as find_path ("Nothing in My files is called {}.").
Result<Selection> select_files(const VaultTree& tree, std::string_view path);

} // namespace velmorix::cli
