/*
 * Reads the vault's listing page by page and keeps it in a tree that can be changed in place.
 * read_vault asks for pages until one names no next token, and add_page opens the items of each
 * and hands them to the tree. A file or folder gets a rising serial, kept in a vector beside the
 * items, and the index names items by serial rather than by position, so removals can shift the
 * vectors without touching the index entries of the rest. The change methods therefore have to
 * update items and index together.
 */
#include "cli/files/files_tree.hpp"

#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "cli/service/api_error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace velmorix::cli {

namespace {

// Drops every item listed with one of the ids, and its serial beside it, keeping the order of the rest.
template <class Item>
void drop_listed(std::vector<Item>& items, std::vector<TreeIndex::Serial>& serials,
                 const std::vector<std::string>& ids) {
  const std::unordered_set<std::string> gone(ids.begin(), ids.end());
  // Take ids A, B, C with serials 0, 1, 2 and drop B: A stays, C moves to slot 1, and both vectors
  // shrink to 2 with serials 0, 2. The serials stay in rising order, which the binary searches in
  // file_position and folder_position need.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!gone.contains(items[i].id)) {
      if (kept != i) { // a self-move would empty the item
        items[kept] = std::move(items[i]);
        serials[kept] = serials[i];
      }
      ++kept;
    }
  }
  items.resize(kept);
  serials.resize(kept);
}

Body list_body(const std::optional<std::string>& after) {
  return std::make_shared<const std::string>(compact(nlohmann::json{{"after", value_or_null(after)}}));
}

Result<StoredFolder> open_folder(const core::VaultKeys& keys, ListedFolder listed) {
  TRY_ASSIGN(const auto id, parse_server_id(listed.id));
  // The braces are evaluated left to right, so listed.id is already moved from when the record is
  // opened; the opening uses the parsed id instead.
  return StoredFolder{std::move(listed.id), open_folder_entry(keys, id, listed.sealed)};
}

Result<StoredShare> open_share(const core::VaultKeys& keys, ListedShare listed) {
  TRY_ASSIGN(const auto id, parse_server_id(listed.id));
  StoredShare share;
  // A share of several files lists them under files, a share of one may give just file; both end
  // up as a vector.
  share.files = listed.files ? std::move(*listed.files) : std::vector<std::string>{std::move(listed.file)};
  if (listed.note) {
    share.key = open_share_key(keys, id, *listed.note);
  }
  share.id = std::move(listed.id);
  share.created_at = listed.created_at;
  share.expires_at = listed.expires_at;
  share.download_limit = listed.download_limit;
  share.downloads = listed.downloads;
  share.password = listed.password;
  return share;
}

Result<StoredFile> open_file(const core::VaultKeys& keys, ListedFile listed) {
  TRY_ASSIGN(const auto id, parse_server_id(listed.id));
  StoredFile file{std::move(listed.id), listed.sealed_size, listed.created_at, listed.ready,
                  listed.blocked,       listed.trashed_at,  std::nullopt};
  if (listed.entry) {
    file.entry = open_file_entry(keys, id, *listed.entry);
  }
  return file;
}

// Folders, then share links, then files, each in the page's order.
Result<void> add_page(VaultTree& tree, const core::VaultKeys& keys, ListReply page) {
  // Each page overwrites these two, so the last page's values remain.
  tree.trash_days = page.trash_days;
  tree.now = page.now;
  // A page without folders or shares counts as having none. An id that does not parse fails the
  // whole page, and with it the read.
  for (auto& listed : page.folders.value_or(std::vector<ListedFolder>{})) {
    TRY_ASSIGN(auto folder, open_folder(keys, std::move(listed)));
    tree.add_folder(std::move(folder));
  }
  for (auto& listed : page.shares.value_or(std::vector<ListedShare>{})) {
    TRY_ASSIGN(auto share, open_share(keys, std::move(listed)));
    tree.shares.push_back(std::move(share));
  }
  for (auto& listed : page.files) {
    TRY_ASSIGN(auto file, open_file(keys, std::move(listed)));
    tree.add_file(std::move(file));
  }
  return {};
}

} // namespace

std::size_t VaultTree::file_position(TreeIndex::Serial serial) const {
  // The serials are in rising order and line up with m_files, so the place found here is also the
  // file's place there. Gaps are normal: files and folders draw from one counter, and removals
  // leave holes. The invariant catches a serial that the vector no longer has.
  const auto at = std::lower_bound(m_file_serials.begin(), m_file_serials.end(), serial);
  core::invariant(at != m_file_serials.end() && *at == serial, "a file the index names is in the tree");
  return static_cast<std::size_t>(at - m_file_serials.begin());
}

std::size_t VaultTree::folder_position(TreeIndex::Serial serial) const {
  const auto at = std::lower_bound(m_folder_serials.begin(), m_folder_serials.end(), serial);
  core::invariant(at != m_folder_serials.end() && *at == serial, "a folder the index names is in the tree");
  return static_cast<std::size_t>(at - m_folder_serials.begin());
}

const StoredFile& VaultTree::file_at(TreeIndex::Serial serial) const { return m_files[file_position(serial)]; }
const StoredFolder& VaultTree::folder_at(TreeIndex::Serial serial) const { return m_folders[folder_position(serial)]; }

// The pointer goes into m_files, so adding or removing files can leave it dangling.
const StoredFile* VaultTree::first_file(std::string_view id) const {
  const auto serial = m_index.first_file(id);
  return serial ? &file_at(*serial) : nullptr;
}

const StoredFolder* VaultTree::first_folder(std::string_view id) const {
  const auto serial = m_index.first_folder(id);
  return serial ? &folder_at(*serial) : nullptr;
}

void VaultTree::add_file(StoredFile file) {
  const TreeIndex::Serial serial = m_next_serial++;
  // The index must read the id and entry before the next line moves the file away.
  m_index.add_file(serial, file.id, file.trashed_at.has_value(), file.entry);
  m_files.push_back(std::move(file));
  m_file_serials.push_back(serial);
}

void VaultTree::add_folder(StoredFolder folder) {
  const TreeIndex::Serial serial = m_next_serial++;
  m_index.add_folder(serial, folder.id, folder.entry);
  m_folders.push_back(std::move(folder));
  m_folder_serials.push_back(serial);
}

void VaultTree::set_file_entry(std::string_view id, VaultFileEntry entry) {
  const auto serial = m_index.first_file(id);
  // An id that is not in the tree is ignored here, while set_folder_entry adds a new folder for
  // it.
  if (!serial) {
    return;
  }
  StoredFile& file = m_files[file_position(*serial)];
  file.entry = std::move(entry);
  m_index.change_file(*serial, file.trashed_at.has_value(), file.entry);
}

void VaultTree::set_folder_entry(std::string_view id, FolderEntry entry) {
  const auto serial = m_index.first_folder(id);
  if (!serial) {
    add_folder(StoredFolder{std::string(id), std::move(entry)});
    return;
  }
  StoredFolder& folder = m_folders[folder_position(*serial)];
  folder.entry = std::move(entry);
  m_index.change_folder(*serial, folder.entry);
}

void VaultTree::set_trashed(const std::vector<std::string>& ids, std::optional<std::int64_t> trashed_at) {
  for (const auto& id : ids) {
    // Each file listed with the id is changed, where set_file_entry changes just the first. An
    // empty time takes the files out of the Trash.
    for (const TreeIndex::Serial serial : m_index.files_with_id(id)) {
      StoredFile& file = m_files[file_position(serial)];
      file.trashed_at = trashed_at;
      m_index.change_file(serial, trashed_at.has_value(), file.entry);
    }
  }
}

void VaultTree::remove_files(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Index and vectors must lose the same items: a serial left in the index alone would fail the
    // invariant in file_position.
    for (const TreeIndex::Serial serial : m_index.files_with_id(id)) {
      m_index.remove_file(serial);
    }
  }
  drop_listed(m_files, m_file_serials, ids);
}

void VaultTree::remove_folders(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    m_index.remove_folders(id);
  }
  drop_listed(m_folders, m_folder_serials, ids);
}

Result<VaultTree> read_vault(const Session& session, const Account& account) {
  TRY_ASSIGN(const auto keys, require_files_access(account));
  VaultTree tree(session, account);
  // Empty for the first page. Next tokens a, b, then none mean three calls; a, b, a ends in an
  // error after the third page, when a cannot be inserted again.
  std::optional<std::string> after;
  // A service that hands out a token twice would have us read forever, the tree growing all the while.
  std::unordered_set<std::string> asked;
  for (;;) {
    TRY_ASSIGN(const auto answer, call(session.connection, "/api/v1/files/list", list_body(after)));
    TRY_ASSIGN(auto page, read_answer<ListReply>(answer));
    // Taken out first, because page is moved into add_page on the next line.
    std::optional<std::string> next = std::move(page.next);
    TRY(add_page(tree, keys.get(), std::move(page)));
    if (!next) {
      return tree;
    }
    if (!asked.insert(*next).second) {
      // The token is the service's text and may hold anything, so the line does not repeat it.
      return tl::unexpected(unreadable_answer("a page token came a second time", answer.request_id));
    }
    after = std::move(next);
  }
}

} // namespace velmorix::cli
