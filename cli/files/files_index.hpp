// files_index: what navigating My files looks up, kept beside the tree's two flat lists so that no step scans
// them. Items are named by serials: numbers the tree gives in listing order and never reuses, so a removal
// shifts no one. The index is told every change and answers as the linear rules over the lists would:
// the first listed folder of an id speaks for that id, a folder whose chain of parents loops back to itself or
// whose parent is unknown or unreadable stands at the top, a file whose folder is unknown or unreadable is at the
// top. It owns no record; the tree does.
#pragma once

#include "cli/files/files_records.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmorix::cli {

class TreeIndex {
public:
  using Serial = std::uint64_t;

  // A folder listed after every one before it; `entry` is its record, when it opened.
  void add_folder(Serial serial, const std::string& id, const std::optional<FolderEntry>& entry);
  // The folder's record replaced.
  void change_folder(Serial serial, const std::optional<FolderEntry>& entry);
  // Every folder listed with this id gone.
  void remove_folders(const std::string& id);
  void add_file(Serial serial, const std::string& id, bool trashed, const std::optional<VaultFileEntry>& entry);
  void change_file(Serial serial, bool trashed, const std::optional<VaultFileEntry>& entry);
  void remove_file(Serial serial);

  // The first listed folder (file) with this id; nothing when none is.
  std::optional<Serial> first_folder(std::string_view id) const;
  std::optional<Serial> first_file(std::string_view id) const;
  // Every listed file with this id, in listing order.
  std::vector<Serial> files_with_id(std::string_view id) const;
  // The first listed folder with this id is there and its record opened.
  bool readable(std::string_view id) const;
  // The parent a folder counts as having: its record's parent, or the top ("") in the damaged cases.
  const std::string& parent_or_top(std::string_view id) const;
  // The folder a file counts as being in: its record's folder when that is readable, else the top.
  std::string_view home(Serial file) const;

  // Readable folders not in the Trash whose parent is `id`, and files with a record not in the Trash whose
  // home is `id`: each sorted by lower-cased name, listing order among equal names.
  std::vector<Serial> live_folders_in(std::string_view id) const;
  std::vector<Serial> live_files_in(std::string_view id) const;
  // Of those, the ones whose lower-cased name is `key` (a sort_key), in listing order.
  std::vector<Serial> live_folders_named(std::string_view id, const std::string& key) const;
  std::vector<Serial> live_files_named(std::string_view id, const std::string& key) const;
  // Readable folders whose parent is `id`, and files with a record whose home is `id`, in the Trash or not, in
  // listing order.
  std::vector<Serial> folders_in(std::string_view id) const;
  std::vector<Serial> files_in(std::string_view id) const;
  // Readable folders whose record carries `trashed`, and files the service lists as in the Trash (with a record or
  // not), in listing order.
  const std::set<Serial>& trashed_folders() const { return m_trashed_folders; }
  const std::set<Serial>& trashed_files() const { return m_trashed_files; }

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class T> using ById = std::unordered_map<std::string, T, Hash, std::equal_to<>>;
  using NameKey = std::pair<std::string, Serial>; // lower-cased name, then listing order

  // One id of the folder list, as its first listed folder gives it.
  struct Node {
    std::vector<Serial> serials; // every folder listed with the id, in order
    bool readable = false;
    std::string parent;    // the record's parent, when readable
    std::string effective; // parent_or_top
  };
  struct FolderItem {
    std::string id;
    std::string lower;
    bool readable = false;
    bool trashed = false;
    std::optional<std::string> placed; // the parent it is filed under
  };
  struct FileItem {
    std::string id;
    std::string folder; // its record's folder
    std::string lower;
    bool record = false;
    bool trashed = false;
    std::optional<std::string> placed; // the home it is filed under
  };

  const Node* node(std::string_view id) const;
  // The ids of the loop that leads from `id` through its parents back to it, `id` included; empty when none does.
  std::vector<std::string> loop_through(const std::string& id) const;
  std::string effective_parent(const std::string& id) const;
  // The node's readability or parent changed (or it came or went): settles every id whose place may follow.
  void node_changed(const std::string& id, bool exists, const std::optional<FolderEntry>& first);
  void place_folder(Serial serial);
  void unplace_folder(Serial serial);
  void place_file(Serial serial);
  void unplace_file(Serial serial);

  ById<Node> m_nodes;
  ById<std::unordered_set<std::string>> m_named_as_parent; // parent text -> ids whose readable record names it
  ById<std::unordered_set<Serial>> m_files_naming;         // folder text -> files whose record names it
  ById<std::vector<Serial>> m_file_ids;                    // id -> every file listed with it, in order
  std::unordered_map<Serial, FolderItem> m_folders;
  std::unordered_map<Serial, FileItem> m_files;
  ById<std::set<NameKey>> m_live_folders;
  ById<std::set<NameKey>> m_live_files;
  ById<std::set<Serial>> m_all_folders;
  ById<std::set<Serial>> m_all_files;
  std::set<Serial> m_trashed_folders;
  std::set<Serial> m_trashed_files;
};

// The name as children sort it: full Unicode lower-casing, compared byte by byte.
std::string sort_key(std::string_view name);

} // namespace velmorix::cli
