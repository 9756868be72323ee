/*
 * Resolves the path once: a file becomes a single pair, while a folder or the top goes to
 * files_under, with an empty id and name for the top.
 */
#include "cli/files/files_selection.hpp"

#include "cli/files/files_navigation.hpp"

namespace velmorix::cli {

Result<Selection> select_files(const VaultTree& tree, std::string_view path) {
  TRY_ASSIGN(const auto found, find_path(tree, path));
  switch (found.kind) {
  case Resolved::Kind::File:
    return Selection{{found.file->entry->name, found.file}};
  case Resolved::Kind::Folder:
    return files_under(tree, found.id, last_segment(path_of(tree, found.id)));
  case Resolved::Kind::Top:
    break;
  }
  return files_under(tree, "", "");
}

} // namespace velmorix::cli
