/*
 * Keeps folders and files findable by id, parent and name while records are added, changed and
 * removed one at a time. Folders that share an id share one node, and the parent named there may
 * be absent, unreadable or part of a loop. node_changed turns it into an effective parent, falling
 * back to the top, and refiles the folders and files this touches. The place functions fill the
 * sets that the lookups read and note the location in `placed`. A change must take an item out
 * under its old name before the new one is stored.
 */
#include "cli/files/files_index.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace velmorix::cli {

namespace {

const std::string k_top;

// Gives a pointer into the map, or null when the key is absent; it must not be used after that
// entry is erased.
template <class Map, class Key> auto* find_in(Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Accepts both kinds of set: plain serials come out in the set's own order, name and serial pairs
// by lower-cased name and then serial. A null set, meaning nothing is filed there, gives an empty
// list.
template <class Set> std::vector<TreeIndex::Serial> serials_of(const Set* set) {
  std::vector<TreeIndex::Serial> out;
  if (set == nullptr) {
    return out;
  }
  out.reserve(set->size());
  for (const auto& element : *set) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(element)>, TreeIndex::Serial>) {
      out.push_back(element);
    } else {
      out.push_back(element.second);
    }
  }
  return out;
}

std::vector<TreeIndex::Serial> named_in(const std::set<std::pair<std::string, TreeIndex::Serial>>* set,
                                        const std::string& key) {
  std::vector<TreeIndex::Serial> out;
  if (set == nullptr) {
    return out;
  }
  // Pairs sort by name first, so equal names lie side by side: in {a,4} {b,2} {b,7} {c,1} the key
  // b starts at {b,2} and stops at {c,1}, giving 2 and 7.
  for (auto at = set->lower_bound({key, 0}); at != set->end() && at->first == key; ++at) {
    out.push_back(at->second);
  }
  return out;
}

// Takes a folder or file out of the sets of the folder it is filed under, if it is filed.
template <class Item, class All, class Live> void unfile(Item& item, TreeIndex::Serial serial, All& all, Live& live) {
  if (!item.placed) {
    return;
  }
  if (auto* in_all = find_in(all, *item.placed)) {
    in_all->erase(serial);
  }
  if (auto* in_live = find_in(live, *item.placed)) {
    // The pair is found by the name it was filed under, so `lower` must still hold the old value
    // here.
    in_live->erase({item.lower, serial});
  }
  item.placed.reset();
}

} // namespace

std::string sort_key(std::string_view name) {
  auto lower = core::lower_full(name);
  return lower ? std::move(*lower) : std::string(name); // clean names are UTF-8, so always lower-cased
}

const TreeIndex::Node* TreeIndex::node(std::string_view id) const { return find_in(m_nodes, id); }

std::optional<TreeIndex::Serial> TreeIndex::first_folder(std::string_view id) const {
  const Node* found = node(id);
  // The list has a front as long as the node exists: a node is created with one serial, and
  // remove_folders drops the node together with its serials.
  return found ? std::optional(found->serials.front()) : std::nullopt;
}

std::optional<TreeIndex::Serial> TreeIndex::first_file(std::string_view id) const {
  const auto* found = find_in(m_file_ids, id);
  return found ? std::optional(found->front()) : std::nullopt;
}

std::vector<TreeIndex::Serial> TreeIndex::files_with_id(std::string_view id) const {
  const auto* found = find_in(m_file_ids, id);
  return found ? *found : std::vector<Serial>{};
}

bool TreeIndex::readable(std::string_view id) const {
  const Node* found = node(id);
  return found != nullptr && found->readable;
}

// Reads the parent already settled by node_changed, without walking the tree; an unknown id counts
// as lying at the top.
const std::string& TreeIndex::parent_or_top(std::string_view id) const {
  const Node* found = node(id);
  return found ? found->effective : k_top;
}

std::string_view TreeIndex::home(Serial file) const {
  const auto* item = find_in(m_files, file);
  core::invariant(item != nullptr, "the index knows every file it is asked about");
  // A file whose record is missing, or whose folder is unknown or unreadable, belongs to the top.
  // The view points into the index, so a caller that changes the index must copy it first.
  return item->record && readable(item->folder) ? std::string_view(item->folder) : std::string_view(k_top);
}

std::vector<TreeIndex::Serial> TreeIndex::live_folders_in(std::string_view id) const {
  return serials_of(find_in(m_live_folders, id));
}
std::vector<TreeIndex::Serial> TreeIndex::live_files_in(std::string_view id) const {
  return serials_of(find_in(m_live_files, id));
}
std::vector<TreeIndex::Serial> TreeIndex::live_folders_named(std::string_view id, const std::string& key) const {
  return named_in(find_in(m_live_folders, id), key);
}
std::vector<TreeIndex::Serial> TreeIndex::live_files_named(std::string_view id, const std::string& key) const {
  return named_in(find_in(m_live_files, id), key);
}
// Unlike the live lists, these include trashed items, but not those whose own record is
// unreadable, since they are not filed at all.
std::vector<TreeIndex::Serial> TreeIndex::folders_in(std::string_view id) const {
  return serials_of(find_in(m_all_folders, id));
}
std::vector<TreeIndex::Serial> TreeIndex::files_in(std::string_view id) const {
  return serials_of(find_in(m_all_files, id));
}

// Walks up from the folder's parent through readable folders, as parent_or_top does, and gives the ids passed
// when the walk comes back to `id`.
std::vector<std::string> TreeIndex::loop_through(const std::string& id) const {
  const Node* start = node(id);
  if (start == nullptr || !start->readable || start->parent.empty()) {
    return {};
  }
  std::vector<std::string> passed;
  std::unordered_set<std::string_view> seen;
  std::string_view current = start->parent;
  for (;;) {
    const Node* at = node(current);
    // `seen` ends a walk that enters a loop not containing `id`. With A under B, B under C and C
    // under B, asking for A gives nothing, while asking for B gives C and B.
    if (at == nullptr || !at->readable || seen.contains(current)) {
      return {};
    }
    if (current == id) {
      passed.push_back(id);
      return passed;
    }
    seen.insert(current);
    passed.emplace_back(current);
    current = at->parent;
  }
}

std::string TreeIndex::effective_parent(const std::string& id) const {
  const Node* folder = node(id);
  if (folder == nullptr || !folder->readable || folder->parent.empty() || !readable(folder->parent)) {
    return k_top;
  }
  // Each folder on a loop moves to the top, while one merely hanging below the loop keeps its
  // parent. In the example above, B and C go to the top and A stays under B.
  return loop_through(id).empty() ? folder->parent : k_top;
}

// A folder's parent can change only when its own node changes, when the node its record names comes, goes or
// changes readability, or when a loop through the changed node forms or breaks: those are all the ids settled.
void TreeIndex::node_changed(const std::string& id, bool exists, const std::optional<FolderEntry>& first) {
  Node* folder = find_in(m_nodes, id);
  core::invariant(folder != nullptr, "a changed folder is indexed");
  const bool was_readable = folder->readable;
  // Taken while the node still has its old parent, because members of a loop that is about to
  // break cannot be found afterwards.
  std::vector<std::string> settle = loop_through(id);
  settle.push_back(id);
  if (was_readable) {
    if (auto* named = find_in(m_named_as_parent, folder->parent)) {
      named->erase(id);
    }
  }
  const bool now_readable = exists && first.has_value();
  if (!exists) {
    m_nodes.erase(m_nodes.find(id));
    folder = nullptr;
  } else {
    folder->readable = now_readable;
    folder->parent = now_readable ? first->parent : std::string();
    if (now_readable) {
      m_named_as_parent[folder->parent].insert(id);
    }
  }
  // Asked again with the new parent in place, to catch a loop that this change closes.
  for (auto& looped : loop_through(id)) {
    settle.push_back(std::move(looped));
  }
  // Children depend on whether this folder is readable, not on where it lies, so a mere move
  // leaves them filed as they are.
  if (was_readable != now_readable) {
    if (const auto* named = find_in(m_named_as_parent, id)) {
      settle.insert(settle.end(), named->begin(), named->end());
    }
  }
  std::sort(settle.begin(), settle.end());
  settle.erase(std::unique(settle.begin(), settle.end()), settle.end());
  for (const auto& settled : settle) {
    if (Node* at = find_in(m_nodes, settled)) {
      // Stored before placing, since place_folder reads it through parent_or_top. The walk uses
      // only the parents named in records, so the order of the settled ids does not matter.
      at->effective = effective_parent(settled);
      for (const Serial serial : at->serials) {
        place_folder(serial);
      }
    }
  }
  // Files follow the same rule: a folder that becomes readable draws its files from the top, and
  // one that stops being readable sends them back there.
  if (was_readable != now_readable) {
    if (const auto* naming = find_in(m_files_naming, id)) {
      for (const Serial serial : *naming) {
        place_file(serial);
      }
    }
  }
}

void TreeIndex::unplace_folder(Serial serial) {
  unfile(m_folders.at(serial), serial, m_all_folders, m_live_folders);
  m_trashed_folders.erase(serial);
}

// Files the folder under its parent again, from its id's node and its own record.
void TreeIndex::place_folder(Serial serial) {
  unplace_folder(serial);
  FolderItem& item = m_folders.at(serial);
  if (!item.readable) {
    return;
  }
  // The parent comes from the id's node, so duplicates lie in the same folder, while the name and
  // the trashed state are each item's own.
  const std::string& parent = parent_or_top(item.id);
  m_all_folders[parent].insert(serial);
  if (item.trashed) {
    // loop_through already sends a folder that names itself as parent to the top, so the two ids
    // can be equal only when the folder's id is the top's own; this keeps it from being listed
    // inside itself.
    m_trashed_folders.insert(serial);
  } else if (item.id != parent) {
    m_live_folders[parent].insert({item.lower, serial});
  }
  // Remembered because the node's effective parent may have changed by the time the item is taken
  // out again.
  item.placed = parent;
}

void TreeIndex::unplace_file(Serial serial) { unfile(m_files.at(serial), serial, m_all_files, m_live_files); }

void TreeIndex::place_file(Serial serial) {
  unplace_file(serial);
  FileItem& item = m_files.at(serial);
  if (!item.record) {
    return;
  }
  // Copied because home gives only a view, and the sets and `placed` need a string of their own.
  const std::string home_id(home(serial));
  m_all_files[home_id].insert(serial);
  if (!item.trashed) {
    m_live_files[home_id].insert({item.lower, serial});
  }
  item.placed = home_id;
}

void TreeIndex::add_folder(Serial serial, const std::string& id, const std::optional<FolderEntry>& entry) {
  FolderItem item{id, entry ? sort_key(entry->name) : std::string(), entry.has_value(),
                  entry && entry->trashed.has_value(), std::nullopt};
  m_folders.emplace(serial, std::move(item));
  if (Node* known = find_in(m_nodes, id)) {
    known->serials.push_back(serial); // a later duplicate: the first one speaks for the id
    place_folder(serial);
    return;
  }
  // The node starts unreadable, so a readable first record counts as a change and pulls in
  // children and files that arrived earlier and were waiting at the top.
  m_nodes.emplace(id, Node{{serial}, false, {}, {}});
  node_changed(id, true, entry);
}

void TreeIndex::change_folder(Serial serial, const std::optional<FolderEntry>& entry) {
  unplace_folder(serial); // under the name it was filed by
  FolderItem& item = m_folders.at(serial);
  item.lower = entry ? sort_key(entry->name) : std::string();
  item.readable = entry.has_value();
  item.trashed = entry && entry->trashed.has_value();
  const Node* folder = node(item.id);
  core::invariant(folder != nullptr, "a listed folder's id is indexed");
  // Only the first serial decides the parent and readability of the id; a change to a later
  // duplicate affects its own filing alone.
  if (folder->serials.front() == serial) {
    node_changed(item.id, true, entry);
  } else {
    place_folder(serial);
  }
}

void TreeIndex::remove_folders(const std::string& id) {
  const Node* folder = node(id);
  if (folder == nullptr) {
    return;
  }
  for (const Serial serial : folder->serials) {
    // Needs the item, so it comes before the erase. node_changed then drops the node and refiles
    // what named this folder.
    unplace_folder(serial);
    m_folders.erase(serial);
  }
  node_changed(id, false, std::nullopt);
}

void TreeIndex::add_file(Serial serial, const std::string& id, bool trashed,
                         const std::optional<VaultFileEntry>& entry) {
  FileItem item{id,
                entry ? entry->folder : std::string(),
                entry ? sort_key(entry->name) : std::string(),
                entry.has_value(),
                trashed,
                std::nullopt};
  if (entry) {
    // Filed under the folder the record names even when that folder is not known yet, so
    // node_changed can find the file once it appears.
    m_files_naming[item.folder].insert(serial);
  }
  if (trashed) {
    m_trashed_files.insert(serial);
  }
  m_files.emplace(serial, std::move(item));
  m_file_ids[id].push_back(serial);
  place_file(serial);
}

void TreeIndex::change_file(Serial serial, bool trashed, const std::optional<VaultFileEntry>& entry) {
  unplace_file(serial);
  FileItem& item = m_files.at(serial);
  if (item.record) {
    // Must run before `folder` is overwritten, or the serial would stay listed under the old
    // folder.
    m_files_naming[item.folder].erase(serial);
  }
  item.folder = entry ? entry->folder : std::string();
  item.lower = entry ? sort_key(entry->name) : std::string();
  item.record = entry.has_value();
  item.trashed = trashed;
  if (item.record) {
    m_files_naming[item.folder].insert(serial);
  }
  if (trashed) {
    m_trashed_files.insert(serial);
  } else {
    m_trashed_files.erase(serial);
  }
  place_file(serial);
}

void TreeIndex::remove_file(Serial serial) {
  unplace_file(serial);
  const FileItem& item = m_files.at(serial);
  if (item.record) {
    m_files_naming[item.folder].erase(serial);
  }
  m_trashed_files.erase(serial);
  auto ids = m_file_ids.find(item.id);
  // Keeps the order of the remaining serials, so the next oldest becomes the one first_file gives;
  // an emptied list is dropped because first_file reads its front unchecked.
  std::erase(ids->second, serial);
  if (ids->second.empty()) {
    m_file_ids.erase(ids);
  }
  // Comes last, because `item` refers into this map.
  m_files.erase(serial);
}

} // namespace velmorix::cli
