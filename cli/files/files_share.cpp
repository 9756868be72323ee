/*
 * Turns a choice of stored files into one link that opens them together. files_share settles the
 * expiry, the paths and the password, then share_items collects the files' content keys into one
 * list, draws new link keys and has make_share seal that list and post it with the note. The
 * unsealed list lives from share_list until make_share has sealed it, and whoever holds it in
 * between must wipe its keys before leaving. The link text is put together last, so a failed call
 * yields no link.
 */
#include "cli/files/files_share.hpp"

#include "cli/base/console.hpp"
#include "cli/base/lib.hpp"
#include "cli/base/link_text.hpp"
#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "cli/files/files_open.hpp"
#include "cli/files/files_records.hpp"
#include "cli/front/console_input.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace velmorix::cli {

namespace {

constexpr std::uint64_t k_shortest_share = 3600;    // one hour
constexpr std::uint64_t k_longest_share = 31536000; // 365 days

// Every '/'-piece a clean name: a receiver writes the list's names as they are.
bool is_clean_link_name(std::string_view name) {
  // For "a/b.txt" the first pass checks "a" and moves start to 2, the second finds no further
  // slash, checks "b.txt" and accepts. A name ending in a slash gets one last pass with an empty
  // piece, since substr allows a start equal to the length.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!is_clean_name(piece)) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// Covers both places a content key can stand: on the list itself for a single file, or on each
// entry for several.
void wipe_keys(core::Manifest& list) {
  if (list.key) {
    core::wipe(*list.key);
  }
  for (auto& file : list.files) {
    if (file.key) {
      core::wipe(*file.key);
    }
  }
}

// The content keys of a list wiped when it goes, on every path out.
struct KeysWiped {
  explicit KeysWiped(core::Manifest& wiped) : list(wiped) {}
  // A copy would wipe the list as soon as it went out of scope, while the first guard's list is
  // still being filled.
  KeysWiped(const KeysWiped&) = delete;
  KeysWiped& operator=(const KeysWiped&) = delete;
  ~KeysWiped() { wipe_keys(list); }
  core::Manifest& list;
};

// The share's list: each stored file's own list entry under its chosen name, written as the core writes a list
// and read back by it, which validates it and gives it the standard form. A single file's key stands for the
// whole list; several files each carry their own.
Result<core::Manifest> share_list(const VaultTree& tree, const Selection& chosen) {
  core::Manifest object;
  // Declared after `object`, so it is destroyed first, while the list it refers to still exists.
  // If the third file fails to open, the keys of the first two are wiped here.
  const KeysWiped wiped{object};
  for (const auto& [name, file] : chosen) {
    if (!is_clean_link_name(name)) {
      return fail(name + " cannot be a name in a link.");
    }
    // One service call per chosen file, made in turn before the share exists. open_stored_list
    // accepts exactly one file, which is why front() can be taken below.
    TRY_ASSIGN(auto opened, open_stored_file(tree, *file));
    core::FileEntry entry = std::move(opened.list.files.front());
    entry.name = name;
    std::string key = core::base64url(opened.streams.front().key.bytes());
    (chosen.size() == 1 ? object.key : entry.key) = std::move(key);
    object.files.push_back(std::move(entry));
  }
  std::string text = core::encode_manifest(object);
  auto list = core::parse_manifest(text);
  core::wipe(text); // it holds the files' content keys
  if (!list) {
    return fail("These files cannot be shared together: " + core::core_error_text(list.error()));
  }
  // The parsed list holds its own copy of the keys, which the guard on `object` does not reach:
  // the caller has to wipe it.
  return std::move(*list);
}

// The note that keeps the link's key text for the account, sealed under the share's name tag.
Result<std::string> sealed_note(const VaultTree& tree, const core::Id& share_id, const std::string& key_text) {
  TRY_ASSIGN(const auto keys, require_files_access(tree.account()));
  std::string note = compact(nlohmann::json{{"key", key_text}, {"kind", "share"}, {"v", 1}});
  auto sealed = seal_record_text(keys.get(), core::vault_name_tag(keys.get(), share_id), note,
                                 "The share's note could not be sealed: ");
  // Wiped before the result is looked at, because the note holds the link's key text whether or
  // not the sealing worked.
  core::wipe(note);
  return sealed;
}

nlohmann::json share_body(const TransferKeys& keys, const Selection& chosen, std::optional<std::uint64_t> expires_in,
                          std::optional<std::uint32_t> download_limit, const core::Bytes& sealed_list, std::string note,
                          const std::string& vault) {
  nlohmann::json body = {{"auth", core::base64url(keys.keys.auth.bytes())},
                         {"id", id_text(keys.id)},
                         {"manifest", core::base64url(sealed_list)},
                         {"note", std::move(note)},
                         {"vault", vault}};
  // An absent limit or expiry is left out of the body altogether, not sent as null or 0.
  if (download_limit) {
    body["download_limit"] = *download_limit;
  }
  if (expires_in) {
    body["expires_in"] = *expires_in;
  }
  // One file goes as "file" with a single id, two or more as "files" with an array. The ids follow
  // the order of `chosen`, the same order share_list gives the entries.
  if (chosen.size() == 1) {
    body["file"] = chosen.front().second->id;
  } else {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& pick : chosen) {
      ids.push_back(pick.second->id);
    }
    body["files"] = std::move(ids);
  }
  if (keys.keys.password_proof) {
    body["password_proof"] = core::base64url(keys.keys.password_proof->bytes());
  }
  return body; // an object's keys come out sorted
}

// Seals the list under the new keys and makes the share on the service.
Result<ShareMade> make_share(const VaultTree& tree, const TransferKeys& keys, core::Manifest& list,
                             const Selection& chosen, std::optional<std::uint64_t> expires_in,
                             std::optional<std::uint32_t> download_limit) {
  core::Nonce nonce{};
  platform::random_bytes(nonce);
  auto sealed_list = core::seal_manifest(keys.keys, list, nonce);
  // Sealing was the last use of the plain keys, so they go before the check and both outcomes
  // leave none behind.
  wipe_keys(list);
  if (!sealed_list) {
    return fail("These files cannot be shared together: " + core::core_error_text(sealed_list.error()));
  }
  std::string key_text = core::link_key_text(keys.secret);
  // Kept as a result instead of using TRY_ASSIGN, whose early return would skip the wipe of
  // `key_text`.
  auto note = sealed_note(tree, keys.id, key_text);
  core::wipe(key_text);
  if (!note) {
    return tl::unexpected(note.error());
  }
  const nlohmann::json body =
      share_body(keys, chosen, expires_in, download_limit, *sealed_list, std::move(*note), tree.account().vault);
  return call_and_read<ShareMade>(tree.session().connection, "/api/v1/shares",
                                  std::make_shared<const std::string>(compact(body)));
}

} // namespace

Result<SharedLink> share_items(const VaultTree& tree, std::string_view server, const Selection& chosen,
                               std::optional<std::uint64_t> expires_in, std::optional<std::uint32_t> download_limit,
                               const std::optional<core::Secret>& password) {
  if (chosen.empty()) {
    return fail("There is nothing to share.");
  }
  TRY_ASSIGN(auto list, share_list(tree, chosen));
  // Named so that it outlives the call below, which gets only a view into it.
  const std::optional<core::Secret> normalised = normalised_password(password);
  auto keys = make_transfer_keys(normalised ? std::optional<std::string_view>(normalised->view()) : std::nullopt);
  if (!keys) {
    // make_share, which otherwise wipes the list, is not reached on this path.
    wipe_keys(list);
    return tl::unexpected(keys.error());
  }
  TRY_ASSIGN(const auto made, make_share(tree, *keys, list, chosen, expires_in, download_limit));

  // Built anew, since make_share wiped its own copy. The wipe below clears this one, but the
  // returned link still contains the secret.
  std::string key_text = core::link_key_text(keys->secret);
  SharedLink link{link_text(server, id_text(keys->id), key_text), made.expires_at};
  core::wipe(key_text);
  return link;
}

std::string ends_text(std::optional<std::int64_t> expires_at, std::string_view otherwise) {
  return expires_at ? "Ends " + date_text(*expires_at) + "." : std::string(otherwise);
}

Result<void> files_share(VaultTree& tree, const FilesCommand::Share& share) {
  // Stays empty for "never", and share_body then sends no expiry. Otherwise it is in seconds, so
  // "1h" is 3600, the lower limit.
  std::optional<std::uint64_t> expires_in;
  if (share.expires != "never") {
    TRY_ASSIGN(expires_in, parse_duration(share.expires, k_shortest_share, k_longest_share,
                                          "A share link ends from 1h to 365d after it is made, or never."));
  }
  Selection chosen;
  for (const auto& path : share.paths) {
    TRY_ASSIGN(auto picked, select_files(tree, path));
    chosen.insert(chosen.end(), picked.begin(), picked.end());
  }
  // Asked for only after all paths have resolved, so a mistyped path fails before the user has
  // entered anything.
  std::optional<core::Secret> password;
  if (share.password) {
    TRY_ASSIGN(password, read_secret(link_password_prompt));
  }
  TRY_ASSIGN(const auto link, share_items(tree, tree.session().server, chosen, expires_in, share.downloads, password));
  // Standard output carries the link alone, so a script can capture it without the summary line.
  print(Stream::out, link.link + "\n");
  print(Stream::err,
        std::to_string(chosen.size()) + " file(s). " + ends_text(link.expires_at, "Works until it is stopped.") + "\n");
  return {};
}

} // namespace velmorix::cli
