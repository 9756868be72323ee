/*
 * Moves files and folders into the Trash, brings them back, or deletes them for good. Each removal
 * first gathers ids from the resolved items, then sends them in batches, and changes the tree's
 * file list only after the service accepted them. Files travel as plain ids with a flag, while a
 * folder's Trash mark lies in its own record, which is posted again. Restoring relies on the time
 * in that mark to pick the files that went with the folder.
 */
#include "cli/files/files_trash.hpp"

#include "cli/base/console.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/files/files_post.hpp"
#include "cli/service/api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace velmorix::cli {

namespace {

// Posts `{"ids": [...], ...extra}` for at most 100 ids a request, in order; no ids, no request.
Result<void> post_ids(const VaultTree& tree, const char* path, const std::vector<std::string>& ids,
                      const nlohmann::json& extra = nlohmann::json::object()) {
  // With a batch of 100, 250 ids go as 0-99, 100-199 and 200-249. The first failed request ends
  // the loop; batches already accepted stay done at the service.
  for (std::size_t start = 0; start < ids.size(); start += k_post_batch) {
    nlohmann::json body = extra;
    body["ids"] =
        std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                 ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + k_post_batch)));
    TRY(post_json(tree.session().connection, path, body));
  }
  return {};
}

// Puts `files` in the Trash at `trashed_at`, or with nothing takes them out: at the service, then in the tree.
Result<void> mark_trashed(VaultTree& tree, const std::vector<std::string>& files,
                          std::optional<std::int64_t> trashed_at) {
  // Only the flag is sent; the time itself goes into the tree.
  TRY(post_ids(tree, "/api/v1/files/trash", files, {{"trash", trashed_at.has_value()}}));
  tree.set_trashed(files, trashed_at);
  return {};
}

// The loop only collects, so a bad item late in the list fails before anything has changed.
Result<void> put_in_trash(VaultTree& tree, const std::vector<Resolved>& items) {
  std::vector<std::string> files;
  std::vector<FolderPair> folders;
  for (const Resolved& item : items) {
    switch (item.kind) {
    case Resolved::Kind::Top:
      return fail("The top of My files cannot go in the Trash.");
    case Resolved::Kind::File:
      files.push_back(item.id);
      break;
    case Resolved::Kind::Folder: {
      for (const auto& [path, file] : files_under(tree, item.id, "")) {
        files.push_back(file->id);
      }
      if (!item.folder->entry) {
        return fail("That folder does not open.");
      }
      // A copy is marked, because the tree is const through `item` and takes the new record by way
      // of `post_folders`.
      FolderEntry trashed = *item.folder->entry;
      trashed.trashed = tree.now; // the folders below leave the live tree with it, unchanged
      folders.emplace_back(item.id, std::move(trashed));
      break;
    }
    }
  }
  // Files and folder records get the same `tree.now`, which lets `restore_folder` match them later
  // in this tree. If this step fails, no folder is marked.
  TRY(mark_trashed(tree, files, tree.now));
  TRY(post_folders(tree, std::move(folders)));
  print(Stream::err, "Put in the Trash, which is emptied after " + std::to_string(tree.trash_days) +
                         " days. `velmorix files restore NAME` brings it back.\n");
  return {};
}

// The folder and every folder below it, breadth first, then every file whose home is one of them, in the Trash
// or not, in listing order.
void collect_below(const VaultTree& tree, const std::string& id, std::vector<std::string>& files,
                   std::vector<std::string>& folders) {
  // `below` is both the queue and the result. It is walked by index because `push_back` may move
  // its elements, and `seen` stops a repeated id or a loop of parents from running forever.
  std::vector<std::string> below{id};
  std::unordered_set<std::string> seen{id};
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (const auto serial : tree.index().folders_in(below[i])) {
      const std::string& child = tree.folder_at(serial).id;
      if (seen.insert(child).second) {
        below.push_back(child);
      }
    }
  }
  std::vector<TreeIndex::Serial> homed;
  for (const auto& folder : below) {
    const auto here = tree.index().files_in(folder);
    homed.insert(homed.end(), here.begin(), here.end());
  }
  // Serials rise in listing order, but were gathered folder by folder: 4, 9 from one folder and 6
  // from the next become 4, 6, 9.
  std::sort(homed.begin(), homed.end());
  for (const auto serial : homed) {
    files.push_back(tree.file_at(serial).id);
  }
  folders.insert(folders.end(), below.begin(), below.end());
}

Result<void> delete_for_good(VaultTree& tree, const std::vector<Resolved>& items) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (const Resolved& item : items) {
    switch (item.kind) {
    case Resolved::Kind::Top:
      return fail("The top of My files cannot be deleted.");
    case Resolved::Kind::File:
      files.push_back(item.id);
      break;
    case Resolved::Kind::Folder:
      collect_below(tree, item.id, files, folders);
      break;
    }
  }
  // Files go before the folders that hold them. The tree drops both only after both calls succeed,
  // so an error leaves it as it was.
  TRY(post_ids(tree, "/api/v1/files/delete", files));
  TRY(post_ids(tree, "/api/v1/folders/delete", folders));
  tree.remove_files(files);
  tree.remove_folders(folders);
  print(Stream::err, "Deleted for good.\n");
  return {};
}

// A minute before `t`, without wrapping for a time far in the past.
std::int64_t minute_before(std::int64_t t) {
  // 1000 gives 940. Within 60 of the smallest value the subtraction would overflow, so the result
  // stays at that smallest value.
  return t < std::numeric_limits<std::int64_t>::min() + 60 ? std::numeric_limits<std::int64_t>::min() : t - 60;
}

// The folder must have an opened record, which is read here without a check.
Result<void> restore_folder(VaultTree& tree, const StoredFolder& folder) {
  // The id and record are copied first, since `folder` refers into the tree and `mark_trashed`
  // changes it.
  const std::string id = folder.id;
  FolderEntry restored = *folder.entry;
  // A folder trashed at 1000 takes back files trashed from 940 on; one trashed at 500 stays. A
  // record without a mark counts from `tree.now`.
  const std::int64_t since = minute_before(restored.trashed.value_or(tree.now));
  const auto files = trashed_since(tree, since, id);
  // Files come out first: if that fails, the folder keeps its mark and can still be found in the
  // Trash by name.
  TRY(mark_trashed(tree, files, std::nullopt));
  restored.trashed.reset();
  return post_folders(tree, {{id, std::move(restored)}});
}

Result<void> restore_one(VaultTree& tree, const std::string& name) {
  const Children top = trash_items(tree);
  const auto folder = std::find_if(top.folders.begin(), top.folders.end(),
                                   [&](const StoredFolder* f) { return f->entry->name == name; });
  if (folder != top.folders.end()) {
    return restore_folder(tree, **folder);
  }
  const auto file =
      std::find_if(top.files.begin(), top.files.end(), [&](const StoredFile* f) { return f->entry->name == name; });
  if (file == top.files.end()) {
    return fail("Nothing in the Trash is called " + name + ".");
  }
  // The braces copy the id into a new vector, so it does not depend on the tree while the tree
  // changes.
  return mark_trashed(tree, {(*file)->id}, std::nullopt);
}

} // namespace

Result<void> files_rm(VaultTree& tree, const FilesCommand::Rm& rm) {
  TRY_ASSIGN(const auto items, resolve_paths(tree, rm.paths));
  return rm.for_good ? delete_for_good(tree, items) : put_in_trash(tree, items);
}

Result<void> files_restore(VaultTree& tree, const FilesCommand::Restore& restore) {
  // The first name that fails ends the command; names restored before it stay restored.
  for (const auto& name : restore.names) {
    TRY(restore_one(tree, name)); // a later name sees the Trash as this one left it
  }
  return {};
}

} // namespace velmorix::cli
