// files_navigation: the place rules of My files over the tree. Which folder an item counts as being in, a
// folder's children and their order, the chain of folders above a folder, whether it is live, path texts, a
// user's path resolved to an item, the top of the Trash, a free name in a folder. They read the tree and never
// change it, and never fail on a damaged tree: unknown ids, unreadable records and loops of parents all get a
// place (the top). Each answer comes from the tree's index, with the results the plain scans of the lists
// would give. Lists of items point into the tree and stay valid until it changes.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorix::cli {

// What a path names.
struct Resolved {
  enum class Kind { Top, Folder, File };
  Kind kind = Kind::Top;
  std::string id;                       // the folder's or file's id text; empty for the top
  const StoredFolder* folder = nullptr; // the folder reached (Folder)
  const StoredFile* file = nullptr;     // the file reached (File)
};

// Items of one folder, or of the top of the Trash.
struct Children {
  std::vector<const StoredFolder*> folders;
  std::vector<const StoredFile*> files;
};

// The folder's parent: its record's, or the top ("") when the folder is unknown or unreadable, its parent is
// unknown or unreadable, or its chain of parents leads back to it.
std::string parent_or_top(const VaultTree& tree, std::string_view id);
// The readable folders from the outermost down to the folder itself; empty for the top or an unknown or
// unreadable folder.
std::vector<const StoredFolder*> ancestors(const VaultTree& tree, std::string_view id);
// The top, or a readable folder none of whose ancestors (itself included) is in the Trash.
bool is_live_folder(const VaultTree& tree, std::string_view id);
// A is B or lies below it; always when B is the top.
bool is_inside(const VaultTree& tree, std::string_view a, std::string_view b);
// The folder's names from the top down, joined with '/'; empty for the top.
std::string path_of(const VaultTree& tree, std::string_view id);
// The folder a file counts as being in: its record's folder when that folder is readable, else the top.
std::string home_of(const VaultTree& tree, const StoredFile& file);

// The live child folders and the child files (with a record, not in the Trash), each sorted by name.
Children children(const VaultTree& tree, std::string_view id);
// The file half of `children`.
std::vector<const StoredFile*> files_in_folder(const VaultTree& tree, std::string_view id);
// The first child folder (in `children` order) whose name is exactly `name`, or null.
const StoredFolder* child_folder_named(const VaultTree& tree, std::string_view id, std::string_view name);
// The child files whose lower-cased name is that of `name`, in `children` order.
std::vector<const StoredFile*> child_files_like(const VaultTree& tree, std::string_view id, std::string_view name);
// Every file below the folder at any depth with its path ("{prefix}/{name}", the name alone for an empty
// prefix): a folder's own files first, then each sub-folder's in turn, in `children` order.
std::vector<std::pair<std::string, const StoredFile*>> files_under(const VaultTree& tree, std::string_view id,
                                                                   std::string_view prefix);

// The live item a path names, names matched byte for byte, a folder before a file of the same name; empty and
// "." segments are skipped. Fails with "Nothing in My files is called {}." naming the path as given.
Result<Resolved> find_path(const VaultTree& tree, std::string_view path);
// The id of the folder a path names ("" for the top); fails as find_path, or with "{} is a file, not a
// folder." when it names a file.
Result<std::string> resolve_path(const VaultTree& tree, std::string_view path);
// find_path of each in order; the first failure ends it.
Result<std::vector<Resolved>> resolve_paths(const VaultTree& tree, const std::vector<std::string>& paths);

// The top of the Trash: folders in the Trash whose parent is live, and files in the Trash with a record whose
// home is live, in listing order.
Children trash_items(const VaultTree& tree);
// The file half of `trash_items`.
std::vector<const StoredFile*> trashed_top_files(const VaultTree& tree);
// The ids of the files put in the Trash at or after `since` whose home (the top without a record) lies inside
// `folder`, in listing order.
std::vector<std::string> trashed_since(const VaultTree& tree, std::int64_t since, std::string_view folder);

// `name`, or its `numbered_name` with the first n from 2 that no child of the folder has, names compared
// lower-cased; items with the id `left_out` do not count. For a clean `name` the result is a clean name too:
// a record naming an item otherwise would not read, and the item would vanish from every listing.
std::string unique_name_in(const VaultTree& tree, std::string_view id, std::string_view name,
                           std::optional<std::string_view> left_out = std::nullopt);
// What follows the last '/' once trailing ones are dropped; empty for a path of slashes.
std::string last_segment(std::string_view path);

// The order of `children`: names lower-cased and compared byte by byte; an item without a record first.
bool compare_files_by_name(const StoredFile& a, const StoredFile& b);
bool compare_folders_by_name(const StoredFolder& a, const StoredFolder& b);

} // namespace velmorix::cli
