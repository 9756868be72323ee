// files_post: sending changed records to the service in batches, then putting them into the tree, so that later
// steps of the same command see the new names, places and folders. A failing batch ends the posting: batches
// before it stay accepted by the service, and the tree is left as it was.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_records.hpp"
#include "cli/files/files_tree.hpp"

#include <cstddef>
#include <vector>

namespace velmorix::cli {

inline constexpr std::size_t k_post_batch = 100;

// Seals and posts the file records to /api/v1/files/entries, at most 100 a request, in order; then the first file
// of the tree with each id takes its record (an id the tree does not hold changes nothing). Fails with the
// sealing's message or the call's error.
Result<void> post_entries(VaultTree& tree, std::vector<EntryPair> pairs);

// The same for folder records and /api/v1/folders; a folder whose id the tree does not hold is added to it.
Result<void> post_folders(VaultTree& tree, std::vector<FolderPair> pairs);

} // namespace velmorix::cli
