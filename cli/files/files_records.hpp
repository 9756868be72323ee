// files_records: the sealed records of My files. A stored file's `VaultFileEntry` and a folder's `FolderEntry`:
// their JSON text, their sealing under the account's vault keys and their opening, with the 16 bytes that bind
// each record to its item (a file's or share's name tag, a folder's own id). Also the two checks every sealer and
// the tree's reader make: an id the service names, and whether the account may use My files at all.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/service/api_session.hpp"
#include "core/json_record.hpp"
#include "core/kdf.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmorix::cli {

// A stored file's record. Written with its members in this order; `set` only once the upload completed.
struct VaultFileEntry {
  std::uint8_t v = 1;
  std::string kind{"file"};
  std::string key; // the link key text of the file's link secret: whoever holds it opens the file
  std::string name;
  std::string folder;         // the holding folder's id text; empty for the top
  std::string type;           // media type, or empty
  std::uint64_t modified = 0; // milliseconds since 1970; 0 when unknown
  std::uint64_t size = 0;     // plaintext bytes
  std::optional<std::string> set;
  friend bool operator==(const VaultFileEntry&, const VaultFileEntry&) = default;
};

// A folder's record. `trashed` (Unix seconds) only while the folder is in the Trash.
struct FolderEntry {
  std::uint8_t v = 1;
  std::string kind{"folder"};
  std::string name;
  std::string parent; // the parent's id text; empty for the top
  std::optional<std::int64_t> trashed;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

inline auto json_record(core::json::For<VaultFileEntry>) {
  using namespace core::json;
  return record("FileEntry", ArrayForm::trailing_may_be_left_out, member("v", &VaultFileEntry::v),
                member("kind", &VaultFileEntry::kind), member("key", &VaultFileEntry::key),
                member("name", &VaultFileEntry::name), member("folder", &VaultFileEntry::folder),
                defaulted("type", &VaultFileEntry::type), defaulted("modified", &VaultFileEntry::modified),
                member("size", &VaultFileEntry::size), member("set", &VaultFileEntry::set));
}
inline auto json_record(core::json::For<FolderEntry>) {
  using namespace core::json;
  return record("FolderEntry", ArrayForm::trailing_may_be_left_out, member("v", &FolderEntry::v),
                member("kind", &FolderEntry::kind), member("name", &FolderEntry::name),
                member("parent", &FolderEntry::parent), member("trashed", &FolderEntry::trashed));
}

// Lists handed to sealing and posting: the item's id text beside its record.
using EntryPair = std::pair<std::string, VaultFileEntry>;
using FolderPair = std::pair<std::string, FolderEntry>;

// The 16 bytes of an id text the service named; fails with the AnswerError "The server named something with an
// id that is not one." unless it is the strict base64url text of exactly 16 bytes.
Result<core::Id> parse_server_id(std::string_view text);

// The account's vault keys; fails with "This API key may not read My files. Make one that may, on the account
// page." when the account holds none.
Result<std::reference_wrapper<const core::VaultKeys>> require_files_access(const Account& account);

// Compact JSON in declared order, `set` and `trashed` left out when absent. The file's text holds its key.
std::string file_entry_text(const VaultFileEntry& entry);
std::string folder_entry_text(const FolderEntry& entry);

// `text` sealed under the vault's item key, bound to `binding`, with a fresh nonce: the base64url sealed text.
// The core's refusal fails with `failure` followed by its text ("The entry could not be sealed: ").
Result<std::string> seal_record_text(const core::VaultKeys& keys, const core::Id& binding, std::string_view text,
                                     std::string_view failure);

// The sealed text of a file's record under its id's name tag. Fails as require_files_access, parse_server_id, or
// with "The entry could not be sealed: {}".
Result<std::string> seal_file_entry(const Account& account, std::string_view id, const VaultFileEntry& entry);
// {"id", "sealed"} of one file, for /api/v1/files/entries; fails as seal_file_entry.
Result<nlohmann::json> seal_entry_record(const Account& account, const EntryPair& pair);
// {"id", "sealed"} of one folder, bound to the folder's own id, for /api/v1/folders. Fails as
// require_files_access, parse_server_id, or with "The folder could not be sealed: {}".
Result<nlohmann::json> seal_folder_record(const Account& account, const FolderPair& pair);

// The record of a listed item, or nothing when its sealed text does not decode, open, read as the record, or has
// another version, kind or a name that is not clean. Never an error: such an item is kept without its record.
std::optional<VaultFileEntry> open_file_entry(const core::VaultKeys& keys, const core::Id& id, std::string_view sealed);
std::optional<FolderEntry> open_folder_entry(const core::VaultKeys& keys, const core::Id& id, std::string_view sealed);
// The link key text a share's note keeps, or nothing when the note does not open, is not {"v": 1, "kind":
// "share", ...} or its "key" is not a text.
std::optional<std::string> open_share_key(const core::VaultKeys& keys, const core::Id& id, std::string_view sealed);

} // namespace velmorix::cli
