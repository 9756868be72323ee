/*
 * Shows the shares held in the tree as text or JSON and stops one share at the service. Both
 * listings go through the same helpers for the link and the file names, and they work from the
 * tree alone, with no request. Stopping a share does send a request, and leaves the share in the
 * tree that was passed in.
 */
#include "cli/files/files_shares.hpp"

#include "cli/base/console.hpp"
#include "cli/base/link_text.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace velmorix::cli {

namespace {

// With no key there is no whole link to build, so the text listing falls back to the bare id.
std::optional<std::string> share_link(const VaultTree& tree, const StoredShare& share) {
  if (!share.key) {
    return std::nullopt;
  }
  return link_text(tree.session().server, share.id, *share.key);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    // The separator goes before a name once there is text: "a" and "b" give "a, b".
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

std::string share_lines(const VaultTree& tree, const StoredShare& share) {
  const std::string end = share.expires_at ? "ends " + date_text(*share.expires_at) : "until stopped";
  return share_link(tree, share).value_or(share.id) + "\n    " + joined(share_file_names(tree, share)) + "  (" + end +
         ", " + std::to_string(share.downloads) + " download(s))\n";
}

nlohmann::json share_object(const VaultTree& tree, const StoredShare& share) {
  nlohmann::json object; // its keys come out sorted
  object["created"] = share.created_at;
  object["download_limit"] = value_or_null(share.download_limit);
  object["downloads"] = share.downloads;
  object["expires_at"] = value_or_null(share.expires_at);
  object["files"] = share_file_names(tree, share);
  object["id"] = share.id;
  object["link"] = value_or_null(share_link(tree, share));
  object["password"] = share.password;
  return object;
}

} // namespace

std::vector<std::string> share_file_names(const VaultTree& tree, const StoredShare& share) {
  std::vector<std::string> names;
  names.reserve(share.files.size());
  for (const auto& id : share.files) {
    const StoredFile* file = tree.first_file(id);
    if (file == nullptr || !file->entry) {
      // The placeholder keeps one name for each listed id, so positions still match `share.files`.
      names.emplace_back("(a file that is gone)");
      continue;
    }
    const std::string folder = path_of(tree, home_of(tree, *file));
    // Folder "Trips" and name "a.txt" give "Trips/a.txt"; an empty folder path adds no leading
    // slash.
    names.push_back(folder.empty() ? file->entry->name : folder + "/" + file->entry->name);
  }
  return names;
}

Result<void> files_shares(const VaultTree& tree, const FilesCommand::Shares& shares) {
  if (shares.json) {
    // Made an array from the start: a default json value is null, and no shares must still give an
    // empty array.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& share : tree.shares) {
      list.push_back(share_object(tree, share));
    }
    print(Stream::out, compact(list) + "\n");
    return {};
  }
  std::string out;
  for (const auto& share : tree.shares) {
    out += share_lines(tree, share);
  }
  if (!out.empty()) {
    print(Stream::out, out);
  }
  return {};
}

Result<void> files_unshare(const VaultTree& tree, const FilesCommand::Unshare& unshare) {
  // The service alone knows whether the id is a share of this account.
  const nlohmann::json body{{"id", link_id(unshare.link)}};
  // An error returns here, so the message below appears only after the request succeeded.
  TRY(post_json(tree.session().connection, "/api/v1/shares/delete", body));
  print(Stream::err, "The link is stopped. The files stay in My files.\n");
  return {};
}

} // namespace velmorix::cli
