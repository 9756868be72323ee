/*
 * Seals changed records and sends them through one shared template, then updates the local tree
 * only once every batch has succeeded.
 */
#include "cli/files/files_post.hpp"

#include "cli/service/api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmorix::cli {

namespace {

template <class Pair, class Seal>
Result<void> post_in_batches(const VaultTree& tree, const std::vector<Pair>& pairs, const char* member,
                             const char* path, Seal seal) {
  // With 250 pairs the ranges are 0 to 100, 100 to 200 and 200 to 250. An empty list sends no
  // request and succeeds.
  for (std::size_t start = 0; start < pairs.size(); start += k_post_batch) {
    const std::size_t end = std::min(pairs.size(), start + k_post_batch);
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t i = start; i < end; ++i) {
      // A record that fails to seal ends the call before its own batch is sent.
      TRY_ASSIGN(auto record, seal(tree.account(), pairs[i]));
      records.push_back(std::move(record));
    }
    TRY(post_json(tree.session().connection, path, {{member, std::move(records)}, {"vault", tree.account().vault}}));
  }
  return {};
}

} // namespace

Result<void> post_entries(VaultTree& tree, std::vector<EntryPair> pairs) {
  TRY(post_in_batches(tree, pairs, "entries", "/api/v1/files/entries", seal_entry_record));
  // The records can be moved from only now, because the batches above read them by const
  // reference.
  for (auto& [id, entry] : pairs) {
    tree.set_file_entry(id, std::move(entry));
  }
  return {};
}

Result<void> post_folders(VaultTree& tree, std::vector<FolderPair> pairs) {
  TRY(post_in_batches(tree, pairs, "folders", "/api/v1/folders", seal_folder_record));
  for (auto& [id, entry] : pairs) {
    tree.set_folder_entry(id, std::move(entry));
  }
  return {};
}

} // namespace velmorix::cli
