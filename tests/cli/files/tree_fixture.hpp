// tree_fixture: a My-files tree in memory, without a service, for the tests of navigation and of what works on
// the tree. Ids may be any text here: navigation compares them byte for byte and never decodes them.
#pragma once

#include "cli/files/files_tree.hpp"
#include "cli/service/api_session.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmorix::test {

// A session that reaches no service and an account with vault keys, for a tree that is never read.
struct TreeHost {
  TreeHost() = default;
  TreeHost(const TreeHost&) = delete; // the tree refers to this host's session and account
  TreeHost& operator=(const TreeHost&) = delete;
  cli::Session session;
  cli::Account account;
  cli::VaultTree tree{session, account};
};

// The id of sixteen bytes `n`, for tests whose ids must decode.
inline core::Id id_of(std::uint8_t n) {
  core::Id id{};
  id.fill(n);
  return id;
}

inline cli::StoredFolder folder(std::string id, std::string name, std::string parent,
                                std::optional<std::int64_t> trashed = std::nullopt) {
  return {std::move(id), cli::FolderEntry{1, "folder", std::move(name), std::move(parent), trashed}};
}
inline cli::StoredFolder unreadable_folder(std::string id) { return {std::move(id), std::nullopt}; }

inline cli::VaultFileEntry file_entry(std::string name, std::string folder, std::uint64_t size = 0) {
  cli::VaultFileEntry entry;
  entry.key = "AQ" + std::string(42, 'A');
  entry.name = std::move(name);
  entry.folder = std::move(folder);
  entry.size = size;
  return entry;
}
inline cli::StoredFile file(std::string id, std::string name, std::string folder,
                            std::optional<std::int64_t> trashed_at = std::nullopt) {
  cli::StoredFile stored;
  stored.id = std::move(id);
  stored.ready = true;
  stored.trashed_at = trashed_at;
  stored.entry = file_entry(std::move(name), std::move(folder));
  return stored;
}
inline cli::StoredFile unreadable_file(std::string id, std::optional<std::int64_t> trashed_at = std::nullopt) {
  cli::StoredFile stored;
  stored.id = std::move(id);
  stored.trashed_at = trashed_at;
  return stored;
}

// `tops` folders at the top with `mids` folders each and 48 leaf folders in each of those, a file in every
// leaf, and loose files at the top up to `items`. Listed deepest first, so every parent comes after its
// children, as the service may list them.
inline std::unique_ptr<TreeHost> layered_tree(int tops, int mids, std::size_t items) {
  auto host = std::make_unique<TreeHost>();
  auto& tree = host->tree;
  std::size_t made = 0;
  for (int a = 0; a < tops; ++a) {
    for (int b = 0; b < mids; ++b) {
      const std::string mid = "b" + std::to_string(a) + "-" + std::to_string(b);
      for (int c = 0; c < 48; ++c) {
        const std::string id = "c" + std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
        tree.add_folder(folder(id, "leaf " + std::to_string(c), mid));
        tree.add_file(file("x" + id, "file " + std::to_string(c) + ".txt", id));
        made += 2;
      }
    }
  }
  for (int a = 0; a < tops; ++a) {
    for (int b = 0; b < mids; ++b) {
      tree.add_folder(folder("b" + std::to_string(a) + "-" + std::to_string(b), "mid " + std::to_string(b),
                             "a" + std::to_string(a)));
      ++made;
    }
    tree.add_folder(folder("a" + std::to_string(a), "top " + std::to_string(a), ""));
    ++made;
  }
  for (int n = 0; made < items; ++n, ++made) {
    tree.add_file(file("t" + std::to_string(n), "loose " + std::to_string(n) + ".txt", ""));
  }
  return host;
}

} // namespace velmorix::test
