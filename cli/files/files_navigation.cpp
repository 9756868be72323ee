#include "cli/files/files_navigation.hpp"

#include "cli/base/names.hpp"
#include "core/error.hpp"

#include <algorithm>

namespace velmorix::cli {

namespace {

// An unknown folder and one whose record did not open both give null, so callers may read the
// record of a non-null result unchecked.
const StoredFolder* readable_folder(const VaultTree& tree, std::string_view id) {
  const StoredFolder* folder = tree.first_folder(id);
  return folder != nullptr && folder->entry ? folder : nullptr;
}

template <class Item, class Serials, class At> std::vector<const Item*> items_of(const Serials& serials, At at) {
  std::vector<const Item*> out;
  out.reserve(serials.size());
  for (const auto serial : serials) {
    // The address is kept, so `at` must return a reference to the tree's item. The lambdas below
    // spell out their return type because a deduced one would be a copy.
    out.push_back(&at(serial));
  }
  return out;
}

std::vector<const StoredFolder*> folders_of(const VaultTree& tree, const std::vector<TreeIndex::Serial>& serials) {
  return items_of<StoredFolder>(serials, [&](TreeIndex::Serial s) -> const StoredFolder& { return tree.folder_at(s); });
}
std::vector<const StoredFile*> files_of(const VaultTree& tree, const std::vector<TreeIndex::Serial>& serials) {
  return items_of<StoredFile>(serials, [&](TreeIndex::Serial s) -> const StoredFile& { return tree.file_at(s); });
}

// The path's segments, without empty ones and single dots.
std::vector<std::string_view> segments(std::string_view path) {
  // The pieces are views into `path`, which must outlive them. "./a//b/" gives "a" and "b"; ".."
  // gets no special meaning and is looked up as a name.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      out.push_back(piece);
    }
    start = end + 1;
  }
  return out;
}

std::string joined(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
}

CliError nothing_called(std::string_view path) {
  return CliError::message("Nothing in My files is called " + std::string(path) + ".");
}

// Whether a child of the folder, other than the left-out item, has this lower-cased name.
bool name_taken(const VaultTree& tree, std::string_view id, const std::string& key,
                std::optional<std::string_view> left_out) {
  for (const auto serial : tree.index().live_folders_named(id, key)) {
    if (!left_out || tree.folder_at(serial).id != *left_out) {
      return true;
    }
  }
  // Folders and files share one set of names, so a file's name is taken for a folder too, and the
  // reverse.
  for (const auto serial : tree.index().live_files_named(id, key)) {
    if (!left_out || tree.file_at(serial).id != *left_out) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string parent_or_top(const VaultTree& tree, std::string_view id) { return tree.index().parent_or_top(id); }

// The result runs from the outermost folder down to `id` itself, folders in the Trash included. It
// is empty for the top and for a folder that is unknown or unreadable.
std::vector<const StoredFolder*> ancestors(const VaultTree& tree, std::string_view id) {
  std::vector<const StoredFolder*> chain;
  if (id.empty()) {
    return chain;
  }
  std::string_view current = id;
  for (;;) {
    const StoredFolder* folder = readable_folder(tree, current);
    if (folder == nullptr) {
      break;
    }
    chain.push_back(folder);
    // The index's method returns a reference, so this view stays valid. The free parent_or_top
    // returns a new string, which would leave it dangling.
    current = tree.index().parent_or_top(current);
    // The parents form no loop, so the guard never stops a walk; it only bounds one should they.
    if (current.empty() || chain.size() > tree.folders().size()) {
      break;
    }
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool is_live_folder(const VaultTree& tree, std::string_view id) {
  if (id.empty()) {
    return true;
  }
  // Needed because an unreadable folder has an empty chain, and none_of over an empty chain is
  // true.
  if (readable_folder(tree, id) == nullptr) {
    return false;
  }
  const auto chain = ancestors(tree, id);
  return std::none_of(chain.begin(), chain.end(), [](const StoredFolder* f) { return f->entry->trashed.has_value(); });
}

// A folder counts as inside itself, and everything is inside the top. When "a" is to move into
// "a/b", the chain of the target is a, b; it contains a, so files_mv refuses.
bool is_inside(const VaultTree& tree, std::string_view a, std::string_view b) {
  if (b.empty() || a == b) {
    return true;
  }
  const auto chain = ancestors(tree, a);
  return std::any_of(chain.begin(), chain.end(), [&](const StoredFolder* f) { return f->id == b; });
}

std::string path_of(const VaultTree& tree, std::string_view id) {
  std::string path;
  for (const StoredFolder* folder : ancestors(tree, id)) {
    path = joined(path, folder->entry->name);
  }
  return path;
}

std::string home_of(const VaultTree& tree, const StoredFile& file) {
  return file.entry && tree.index().readable(file.entry->folder) ? file.entry->folder : std::string();
}

Children children(const VaultTree& tree, std::string_view id) {
  return {folders_of(tree, tree.index().live_folders_in(id)), files_in_folder(tree, id)};
}

std::vector<const StoredFile*> files_in_folder(const VaultTree& tree, std::string_view id) {
  return files_of(tree, tree.index().live_files_in(id));
}

const StoredFolder* child_folder_named(const VaultTree& tree, std::string_view id, std::string_view name) {
  // Only names equal once lower-cased can be equal: the index finds those without going through the folder.
  for (const auto serial : tree.index().live_folders_named(id, sort_key(name))) {
    const StoredFolder& folder = tree.folder_at(serial);
    // Names that differ only in case share a key, so the exact name is compared here. Among
    // folders with the same name the first listed one wins.
    if (folder.entry->name == name) {
      return &folder;
    }
  }
  return nullptr;
}

std::vector<const StoredFile*> child_files_like(const VaultTree& tree, std::string_view id, std::string_view name) {
  return files_of(tree, tree.index().live_files_named(id, sort_key(name)));
}

// Depth first without recursion: a chain of many thousand folders must not exhaust the stack.
std::vector<std::pair<std::string, const StoredFile*>> files_under(const VaultTree& tree, std::string_view id,
                                                                   std::string_view prefix) {
  std::vector<std::pair<std::string, const StoredFile*>> out;
  std::vector<std::pair<std::string, std::string>> pending{{std::string(id), std::string(prefix)}};
  while (!pending.empty()) {
    // Moved out before pop_back, which destroys the element.
    auto [folder, path] = std::move(pending.back());
    pending.pop_back();
    const Children here = children(tree, folder);
    for (const StoredFile* file : here.files) {
      out.emplace_back(joined(path, file->entry->name), file);
    }
    // Pushed in reverse because the last one pushed is taken first. With children a and b, b goes
    // in before a, so everything under a comes out before b. A folder's own files precede those of
    // its subfolders.
    for (auto child = here.folders.rbegin(); child != here.folders.rend(); ++child) {
      pending.emplace_back((*child)->id, joined(path, (*child)->entry->name));
    }
  }
  return out;
}

Result<Resolved> find_path(const VaultTree& tree, std::string_view path) {
  const auto pieces = segments(path);
  Resolved at;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A folder is preferred to a file of the same name. For "", "/" or "." there are no pieces, so
    // the loop does not run and the starting value is returned.
    if (const StoredFolder* next = child_folder_named(tree, at.id, pieces[i])) {
      at = Resolved{Resolved::Kind::Folder, next->id, next, nullptr};
      continue;
    }
    // Only the last piece may name a file, since nothing can lie below one. In "a/b" a file a
    // therefore ends in the error, which quotes the whole path.
    if (i + 1 == pieces.size()) {
      for (const StoredFile* file : child_files_like(tree, at.id, pieces[i])) {
        if (file->entry->name == pieces[i]) {
          return Resolved{Resolved::Kind::File, file->id, nullptr, file};
        }
      }
    }
    return tl::unexpected(nothing_called(path));
  }
  return at;
}

Result<std::string> resolve_path(const VaultTree& tree, std::string_view path) {
  TRY_ASSIGN(const auto found, find_path(tree, path));
  if (found.kind == Resolved::Kind::File) {
    return fail(std::string(path) + " is a file, not a folder.");
  }
  return found.id;
}

// Keeps the order and any repeats of `paths`, so results match them by position. The first path
// that fails ends it, with no partial result.
Result<std::vector<Resolved>> resolve_paths(const VaultTree& tree, const std::vector<std::string>& paths) {
  std::vector<Resolved> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    TRY_ASSIGN(auto found, find_path(tree, path));
    out.push_back(std::move(found));
  }
  return out;
}

Children trash_items(const VaultTree& tree) {
  Children top;
  for (const auto serial : tree.index().trashed_folders()) {
    const StoredFolder& folder = tree.folder_at(serial);
    // An item counts as top only when its parent is live. If a and a/b are both in the Trash, only
    // a is listed, because b's parent is not live.
    if (is_live_folder(tree, tree.index().parent_or_top(folder.id))) {
      top.folders.push_back(&folder);
    }
  }
  top.files = trashed_top_files(tree);
  return top;
}

std::vector<const StoredFile*> trashed_top_files(const VaultTree& tree) {
  std::vector<const StoredFile*> out;
  for (const auto serial : tree.index().trashed_files()) {
    const StoredFile& file = tree.file_at(serial);
    // The index's set also holds files without a record; these have no name to show and are left
    // out.
    if (file.entry && is_live_folder(tree, home_of(tree, file))) {
      out.push_back(&file);
    }
  }
  return out;
}

std::vector<std::string> trashed_since(const VaultTree& tree, std::int64_t since, std::string_view folder) {
  std::vector<std::string> out;
  for (const auto serial : tree.index().trashed_files()) {
    const StoredFile& file = tree.file_at(serial);
    // Relies on each file in the index's Trash set having its time. `since` itself is included. A
    // file without a record counts as being at the top, so it matches only when `folder` is "".
    if (*file.trashed_at >= since && is_inside(tree, home_of(tree, file), folder)) {
      out.push_back(file.id);
    }
  }
  return out;
}

std::string unique_name_in(const VaultTree& tree, std::string_view id, std::string_view name,
                           std::optional<std::string_view> left_out) {
  if (!name_taken(tree, id, sort_key(name), left_out)) {
    return std::string(name);
  }
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = numbered_name(name, n);
    if (!name_taken(tree, id, sort_key(candidate), left_out)) {
      return candidate;
    }
  }
}

// Trailing slashes are dropped first, so "a/b//" gives "b". A path of slashes alone gives "".
std::string last_segment(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {
template <class Item> bool compare_by_name(const Item& a, const Item& b) {
  if (!a.entry || !b.entry) {
    // Items without a record sort before the others and equal to one another, which keeps the
    // strict ordering that sorting needs.
    return !a.entry && b.entry;
  }
  return sort_key(a.entry->name) < sort_key(b.entry->name);
}
} // namespace

bool compare_files_by_name(const StoredFile& a, const StoredFile& b) { return compare_by_name(a, b); }
bool compare_folders_by_name(const StoredFolder& a, const StoredFolder& b) { return compare_by_name(a, b); }

} // namespace velmorix::cli
