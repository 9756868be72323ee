/*
 * Turns file and folder records into sealed base64url text and back. Sealing goes from record to
 * compact JSON, then under the vault keys with a binding made from the item's id; opening runs the
 * same steps in reverse and then checks the content. Both directions must use the same binding, or
 * a record no longer opens. Sealing reports errors to its caller, while opening gives nothing for
 * a record it cannot use.
 */
#include "cli/files/files_records.hpp"

#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/json_read.hpp"
#include "core/sealed_account.hpp"

namespace velmorix::cli {

namespace {

constexpr const char* k_no_files_access = "This API key may not read My files. Make one that may, on the account page.";

// The record's opened plaintext, or nothing; its buffer is wiped on every path out.
std::optional<core::Secret> open_record(const core::VaultKeys& keys, const core::Id& binding, std::string_view sealed) {
  const auto bytes = core::decode_strict(sealed);
  if (!bytes) {
    return std::nullopt;
  }
  auto opened = core::open_vault_item(keys, binding, *bytes);
  if (!opened) {
    return std::nullopt;
  }
  return std::move(*opened);
}

// The checks run after the JSON has been read as the entry type. `kind` is compared because a
// record that opens and parses could still be of another sort, and the name must already be clean,
// since it is refused here rather than repaired.
template <class Entry> std::optional<Entry> read_entry(const core::Secret& plain, std::string_view kind) {
  auto entry = core::json::read<Entry>(plain.bytes());
  if (!entry || entry->v != 1 || entry->kind != kind || !is_clean_name(entry->name)) {
    return std::nullopt;
  }
  return std::move(*entry);
}

} // namespace

Result<core::Id> parse_server_id(std::string_view text) {
  auto id = core::parse_id(text);
  if (!id) {
    return tl::unexpected(CliError::answer("The server named something with an id that is not one."));
  }
  return *id;
}

Result<std::reference_wrapper<const core::VaultKeys>> require_files_access(const Account& account) {
  if (!account.vault_keys) {
    return fail(k_no_files_access);
  }
  // The result refers into `account`, so the account must outlive it and keep its keys in place.
  return std::cref(*account.vault_keys);
}

std::string file_entry_text(const VaultFileEntry& entry) {
  // The ordered JSON type keeps members as they are listed here, where the plain one would sort
  // them by name. `set` is appended after the rest, so it comes last when present.
  nlohmann::ordered_json out = {
      {"v", entry.v},           {"kind", entry.kind}, {"key", entry.key},           {"name", entry.name},
      {"folder", entry.folder}, {"type", entry.type}, {"modified", entry.modified}, {"size", entry.size}};
  if (entry.set) {
    out["set"] = *entry.set;
  }
  return compact(out);
}

std::string folder_entry_text(const FolderEntry& entry) {
  nlohmann::ordered_json out = {{"v", entry.v}, {"kind", entry.kind}, {"name", entry.name}, {"parent", entry.parent}};
  if (entry.trashed) {
    out["trashed"] = *entry.trashed;
  }
  return compact(out);
}

Result<std::string> seal_record_text(const core::VaultKeys& keys, const core::Id& binding, std::string_view text,
                                     std::string_view failure) {
  core::Nonce nonce{};
  // Drawn anew for each call, so sealing the same text twice does not reuse a nonce under the same
  // key.
  platform::random_bytes(nonce);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto sealed = core::seal_vault_item(keys, binding, nonce, bytes);
  if (!sealed) {
    return fail(std::string(failure) + core::text(sealed.error()));
  }
  return core::base64url(*sealed);
}

Result<std::string> seal_file_entry(const Account& account, std::string_view id, const VaultFileEntry& entry) {
  // Access is checked before the text is built, so this early return leaves no copy of the file's
  // key behind. From the next line on, each way out has to wipe `text` first, which is why the id
  // is tested by hand instead of with TRY_ASSIGN.
  TRY_ASSIGN(const auto keys, require_files_access(account));
  std::string text = file_entry_text(entry);
  const auto item = parse_server_id(id);
  if (!item) {
    core::wipe(text);
    return tl::unexpected(item.error());
  }
  // The record is bound to a tag derived from the vault keys and the id, not to the id itself;
  // open_file_entry derives the same tag to open it.
  const core::Id tag = core::vault_name_tag(keys.get(), *item);
  auto sealed = seal_record_text(keys.get(), tag, text, "The entry could not be sealed: ");
  core::wipe(text); // it holds the file's key
  return sealed;
}

Result<nlohmann::json> seal_entry_record(const Account& account, const EntryPair& pair) {
  TRY_ASSIGN(auto sealed, seal_file_entry(account, pair.first, pair.second));
  return nlohmann::json{{"id", pair.first}, {"sealed", std::move(sealed)}};
}

Result<nlohmann::json> seal_folder_record(const Account& account, const FolderPair& pair) {
  TRY_ASSIGN(const auto keys, require_files_access(account));
  TRY_ASSIGN(const auto id, parse_server_id(pair.first));
  // Unlike a file's record, a folder's is bound to the plain id, and open_folder_entry passes that
  // id unchanged. The text holds no key, so it is not wiped.
  TRY_ASSIGN(auto sealed,
             seal_record_text(keys.get(), id, folder_entry_text(pair.second), "The folder could not be sealed: "));
  return nlohmann::json{{"id", pair.first}, {"sealed", std::move(sealed)}};
}

std::optional<VaultFileEntry> open_file_entry(const core::VaultKeys& keys, const core::Id& id,
                                              std::string_view sealed) {
  const auto plain = open_record(keys, core::vault_name_tag(keys, id), sealed);
  return plain ? read_entry<VaultFileEntry>(*plain, "file") : std::nullopt;
}

std::optional<FolderEntry> open_folder_entry(const core::VaultKeys& keys, const core::Id& id, std::string_view sealed) {
  const auto plain = open_record(keys, id, sealed);
  return plain ? read_entry<FolderEntry>(*plain, "folder") : std::nullopt;
}

std::optional<std::string> open_share_key(const core::VaultKeys& keys, const core::Id& id, std::string_view sealed) {
  // Shares use the same kind of tag as files, so the binding alone does not tell a share's note
  // from a file's record; the "kind" test below does.
  const auto plain = open_record(keys, core::vault_name_tag(keys, id), sealed);
  if (!plain) {
    return std::nullopt;
  }
  // Any JSON value reads here; the note's members are judged one by one, and a repeated name never reads.
  const auto note = core::json::read<core::json::Value>(plain->bytes());
  if (!note || note->kind != core::json::Value::Kind::object) {
    return std::nullopt;
  }
  const auto* v = note->find("v");
  const auto* kind = note->find("kind");
  // The value's type is tested before the value itself, so a "v" written as the text "1" is turned
  // down just like the number 2. Other members of the note are ignored.
  if (v == nullptr || v->kind != core::json::Value::Kind::unsigned_integer || v->unsigned_integer != 1 ||
      kind == nullptr || kind->kind != core::json::Value::Kind::string || kind->string != "share") {
    return std::nullopt;
  }
  const auto* key = note->find("key");
  if (key == nullptr || key->kind != core::json::Value::Kind::string) {
    return std::nullopt;
  }
  return key->string;
}

} // namespace velmorix::cli
