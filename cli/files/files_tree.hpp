// files_tree: the account's whole My files in memory, read once per `files` command page by page from
// /api/v1/files/list, every folder record, file record and share note opened with the account's vault keys.
// A record that does not open leaves its item in the tree without it, silently; an id that is not one fails the
// whole reading. The tree keeps its lists in listing order and changes them only through its own routines, so
// the index that navigation asks stays true to them.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_index.hpp"
#include "cli/files/files_records.hpp"
#include "cli/service/api_records.hpp"
#include "cli/service/api_session.hpp"
#include "core/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::cli {

// One page of /api/v1/files/list.
struct ListReply {
  ListedFiles files;
  std::optional<std::string> next; // the page token to send back as `after`; none on the last page
  ListedFolders folders;
  ListedShares shares;
  std::int64_t trash_days = 0;
  std::int64_t now = 0; // the service's time, Unix seconds
};
inline auto json_record(core::json::For<ListReply>) {
  using namespace core::json;
  return record("ListReply", member("files", &ListReply::files), member("next", &ListReply::next),
                member("folders", &ListReply::folders), member("shares", &ListReply::shares),
                member("trash_days", &ListReply::trash_days), member("now", &ListReply::now));
}

// A stored file: its listing with the opened record in place of the sealed text.
struct StoredFile {
  std::string id; // as listed
  std::uint64_t sealed_size = 0;
  std::int64_t created_at = 0;
  bool ready = false;
  bool blocked = false;
  std::optional<std::int64_t> trashed_at; // the service holds the Trash of files
  std::optional<VaultFileEntry> entry;    // none when the record is missing or did not open
  friend bool operator==(const StoredFile&, const StoredFile&) = default;
};

struct StoredFolder {
  std::string id;
  std::optional<FolderEntry> entry; // none when the record did not open
  friend bool operator==(const StoredFolder&, const StoredFolder&) = default;
};

struct StoredShare {
  std::string id;
  std::vector<std::string> files; // the listed `files`, even when empty; else the one `file`
  std::optional<std::string> key; // the link key text from the share's note, unchecked
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint32_t> download_limit;
  std::uint32_t downloads = 0;
  bool password = false;
  friend bool operator==(const StoredShare&, const StoredShare&) = default;
};

// The store as one command sees it. It refers to the session and account it was read with, so it must not
// outlive them. References it hands out stay valid until the tree changes.
class VaultTree {
public:
  VaultTree(const Session& session, const Account& account) : m_session(&session), m_account(&account) {}

  const Session& session() const { return *m_session; }
  const Account& account() const { return *m_account; }

  std::vector<StoredShare> shares; // in listing order; nothing else looks shares up
  std::int64_t trash_days = 0;     // of the last page
  std::int64_t now = 0;            // of the last page: the service's time when the tree was read

  // Every listed file and folder, in listing order, duplicates kept.
  const std::vector<StoredFile>& files() const { return m_files; }
  const std::vector<StoredFolder>& folders() const { return m_folders; }

  // Appends an item after every one listed so far.
  void add_file(StoredFile file);
  void add_folder(StoredFolder folder);
  // The first file with this id takes the record; nothing changes when none has the id.
  void set_file_entry(std::string_view id, VaultFileEntry entry);
  // The first folder with this id takes the record; a folder with an id not listed is appended.
  void set_folder_entry(std::string_view id, FolderEntry entry);
  // Every file listed with one of these ids is put in the Trash at `trashed_at`, or taken out with none.
  void set_trashed(const std::vector<std::string>& ids, std::optional<std::int64_t> trashed_at);
  // Every file (folder) listed with one of these ids is gone.
  void remove_files(const std::vector<std::string>& ids);
  void remove_folders(const std::vector<std::string>& ids);

  // The navigation's lookups (files_navigation), and the items its serials name.
  const TreeIndex& index() const { return m_index; }
  const StoredFile& file_at(TreeIndex::Serial serial) const;
  const StoredFolder& folder_at(TreeIndex::Serial serial) const;
  // The first listed file (folder) with this id, or null.
  const StoredFile* first_file(std::string_view id) const;
  const StoredFolder* first_folder(std::string_view id) const;

private:
  std::size_t file_position(TreeIndex::Serial serial) const;
  std::size_t folder_position(TreeIndex::Serial serial) const;

  const Session* m_session;
  const Account* m_account;
  std::vector<StoredFile> m_files;
  std::vector<StoredFolder> m_folders;
  std::vector<TreeIndex::Serial> m_file_serials; // beside m_files, ascending
  std::vector<TreeIndex::Serial> m_folder_serials;
  TreeIndex::Serial m_next_serial = 0;
  TreeIndex m_index;
};

// Reads every page and opens every record. Fails before any request with require_files_access's message;
// then with the call's error, "The server's answer could not be read ({}){}." for a page that does not read or
// that names a page token given before, or "The server named something with an id that is not one.".
Result<VaultTree> read_vault(const Session& session, const Account& account);

} // namespace velmorix::cli
