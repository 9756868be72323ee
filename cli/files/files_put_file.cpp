/*
 * Stores one local file by choosing a free name, making fresh keys, creating the file on the
 * service and then uploading its content. The create request already carries a sealed record, so
 * the file has its name and key before any content arrives. After the upload the file joins the
 * local tree, and its record is sealed and posted a second time, now with the value the upload
 * returned. That order matters: the tree must hold the id before the second post can update it.
 */
#include "cli/files/files_put_file.hpp"

#include "cli/base/lib.hpp"
#include "cli/base/names.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/files/files_post.hpp"
#include "cli/send/send.hpp"
#include "cli/send/send_upload.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmorix::cli {

namespace {

bool is_plain_type(std::string_view type) {
  // The range leaves out the space (0x20), so "text/plain" passes while "text/plain;
  // charset=utf-8" does not and is stored as an empty type.
  return !type.empty() && type.size() <= 127 &&
         std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Creates the stored file. Gives the answer, or nothing when the service says it exists already: a repeated
// request after a lost answer, whose layout then is not checked.
Result<std::optional<FileMade>> create_stored_file(const VaultTree& tree, const TransferKeys& keys,
                                                   const PartPlan& plan, const std::string& id,
                                                   const VaultFileEntry& entry) {
  TRY_ASSIGN(auto sealed, seal_file_entry(tree.account(), id, entry));
  const nlohmann::json body = {{"auth", core::base64url(keys.keys.auth.bytes())},
                               {"entry", std::move(sealed)},
                               {"id", id},
                               {"owner", keys.owner},
                               {"sealed_size", plan.sealed_size}};
  auto made = call_and_read<FileMade>(tree.session().connection, "/api/v1/files",
                                      std::make_shared<const std::string>(compact(body)));
  if (!made) {
    // Only a refusal with the code "exists" counts as success; any other refusal, and an error
    // that is no refusal, goes back to the caller.
    if (const auto* refused = made.error().refusal(); refused != nullptr && refused->code == "exists") {
      return std::optional<FileMade>{};
    }
    return tl::unexpected(made.error());
  }
  return std::optional<FileMade>(*made);
}

} // namespace

VaultFileEntry new_file_entry(const LocalFile& file, std::string_view name, std::string_view folder_id,
                              std::string key_text) {
  VaultFileEntry entry;
  entry.key = std::move(key_text);
  entry.name = std::string(name);
  entry.folder = std::string(folder_id);
  const auto type = media_type(name);
  entry.type = type && is_plain_type(*type) ? std::string(*type) : std::string();
  entry.modified = file.modified.value_or(0);
  entry.size = file.size;
  return entry;
}

Result<std::string> put_file(VaultTree& tree, const LocalFile& file, const std::string& folder_id,
                             const ProgressFn& progress) {
  // Cleaning comes before the search for a free name, since cleaning afterwards could turn a free
  // name into a taken one. A gathered "docs/a.txt" is stored as "a.txt", because the folders in it
  // are not used here.
  const std::string name = unique_name_in(tree, folder_id, clean_path(last_segment(file.name)));
  TRY_ASSIGN(const auto keys, make_transfer_keys(std::nullopt));
  TRY_ASSIGN(const auto plan, plan_parts(file.size));
  const std::string id = id_text(keys.id);
  VaultFileEntry entry = new_file_entry(file, name, folder_id, core::link_key_text(keys.secret));

  TRY_ASSIGN(const auto made, create_stored_file(tree, keys, plan, id, entry));
  // An empty `made` skips this check. Otherwise both numbers must equal the plan, because the
  // upload below cuts the content by that plan.
  if (made && (made->part_size != plan.part_size || made->part_count != plan.part_count)) {
    delete_transfer(tree.session(), id, keys.owner);
    return tl::unexpected(
        CliError::answer("The server laid the file out otherwise than this program does. Update it."));
  }
  const std::vector<LocalFile> files{file};
  const std::vector<std::string> names{name};
  auto set = upload_transfer(UploadJob{tree.session(), files, names, keys, plan, progress});
  if (!set) {
    delete_transfer(tree.session(), id, keys.owner);
    return tl::unexpected(set.error());
  }

  // Later files of the same command see the name as taken.
  StoredFile stored;
  stored.id = id;
  stored.sealed_size = plan.sealed_size;
  stored.created_at = tree.now;
  stored.ready = true;
  // This is a copy without `set`, so the tree still has a usable record if the last post fails.
  stored.entry = entry;
  tree.add_file(std::move(stored));

  // Set only after the copy above; the tree gets this fuller record through post_entries, once the
  // service has accepted it.
  entry.set = std::move(*set);
  // The file is stored and complete; a record without its digest only lacks what `set` adds.
  (void)post_entries(tree, {{id, std::move(entry)}});
  return name;
}

} // namespace velmorix::cli
