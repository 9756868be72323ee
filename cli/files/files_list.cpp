/*
 * Builds text rows from the tree for a folder or the top of the Trash, or a JSON array for a
 * folder. files_ls chooses between the two, and both get a Children pair from the navigation
 * functions, gather their output in one string and print it in one go, folders before files. The
 * text rows read each record without a check, so they depend on those lookups handing over only
 * items that have one.
 */
#include "cli/files/files_list.hpp"

#include "cli/base/console.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/error.hpp"

namespace velmorix::cli {

namespace {

// Blocked is tested first, so a file that is both blocked and not ready shows only as blocked.
std::string remark(const StoredFile& file) {
  return file.blocked ? "  (blocked)" : !file.ready ? "  (still uploading)" : "";
}

Result<void> list_folder(const VaultTree& tree, const FilesCommand::Ls& ls) {
  // No path becomes "", which resolves to the top. A path that fails returns here, before anything
  // is printed.
  TRY_ASSIGN(const auto id, resolve_path(tree, ls.path.value_or("")));
  const Children here = children(tree, id);
  if (ls.json) {
    print(Stream::out, compact(listing_json(here.folders, here.files)) + "\n");
    return {};
  }
  std::string rows;
  for (const StoredFolder* folder : here.folders) {
    rows += folder->entry->name + "/\n";
  }
  for (const StoredFile* file : here.files) {
    rows += file->entry->name + "  " + size_text(file->entry->size) + remark(*file) + "\n";
  }
  print(Stream::out, rows);
  return {};
}

void list_trash(const VaultTree& tree) {
  const Children top = trash_items(tree);
  std::string rows;
  for (const StoredFolder* folder : top.folders) {
    rows += folder->entry->name + "/\n";
  }
  for (const StoredFile* file : top.files) {
    rows += file->entry->name + "  " + size_text(file->entry->size) + "\n";
  }
  print(Stream::out, rows);
  // Sent to standard error so that redirected standard output holds the rows alone.
  print(Stream::err, "The Trash is emptied after " + std::to_string(tree.trash_days) + " days.\n");
}

} // namespace

Result<void> files_ls(const VaultTree& tree, const FilesCommand::Ls& ls) {
  if (ls.trash) {
    list_trash(tree); // the Trash has the text form only, and no path
    return {};
  }
  return list_folder(tree, ls);
}

nlohmann::json listing_json(const std::vector<const StoredFolder*>& folders,
                            const std::vector<const StoredFile*>& files) {
  nlohmann::json rows = nlohmann::json::array();
  // The JSON value has no reserve of its own, so it is reached through its array type.
  rows.get_ref<nlohmann::json::array_t&>().reserve(folders.size() + files.size());
  for (const StoredFolder* folder : folders) {
    // Reading an empty record below would be undefined, so callers who build their own lists are
    // held to the rule here.
    core::invariant(folder->entry.has_value(), "a listed folder has its record");
    rows.push_back({{"kind", "folder"}, {"name", folder->entry->name}});
  }
  for (const StoredFile* file : files) {
    core::invariant(file->entry.has_value(), "a listed file has its record");
    rows.push_back({{"blocked", file->blocked},
                    {"kind", "file"},
                    {"modified", file->entry->modified},
                    {"name", file->entry->name},
                    {"ready", file->ready},
                    {"size", file->entry->size}});
  }
  return rows;
}

} // namespace velmorix::cli
