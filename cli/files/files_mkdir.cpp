/*
 * Walks a path from the top one segment at a time, entering the folder with that exact name or
 * posting a new one, and returns the id where it ends. The id found or made for one segment is the
 * parent for the next, so segments have to be taken left to right.
 */
#include "cli/files/files_mkdir.hpp"

#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/files/files_post.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace velmorix::cli {

namespace {

// Only A to Z against a to z; every other byte must be equal.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes come first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

Result<std::string> make_folder(VaultTree& tree, const std::string& parent, std::string_view name) {
  core::Id id{};
  platform::random_bytes(id);
  std::string id_text = core::show_id(id);
  // A failed post returns here, so an id is handed back only for a folder that was posted.
  TRY(post_folders(tree, {{id_text, FolderEntry{1, "folder", std::string(name), parent, std::nullopt}}}));
  return id_text;
}

} // namespace

Result<std::string> make_folder_path(VaultTree& tree, std::string_view path) {
  std::string current;
  std::size_t start = 0;
  // With "a/b" the segments start at 0 and 2. The last find gives npos, which min cuts to 3, so
  // start becomes 4 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    // Advanced before the tests, so that each continue below goes on to the next segment.
    start = end + 1;
    if (segment.empty()) {
      continue;
    }
    if (!is_clean_name(segment)) {
      return fail(std::string(segment) + " cannot be a folder's name.");
    }
    if (const StoredFolder* there = child_folder_named(tree, current, segment)) {
      current = there->id;
      continue;
    }
    // A file's name in another ASCII case would clash with the folder on a system that ignores case.
    for (const StoredFile* file : child_files_like(tree, current, segment)) {
      // The lookup matches by full Unicode lower-casing, which is wider than the rule here: for
      // "é" it also returns a file "É", which is no clash.
      if (equal_ascii_case(file->entry->name, segment)) {
        return fail("A file is called " + std::string(segment) + " there already.");
      }
    }
    TRY_ASSIGN(current, make_folder(tree, current, segment));
  }
  return current;
}

} // namespace velmorix::cli
