#include "cli/files/files_move.hpp"

#include "cli/base/names.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/files/files_post.hpp"

namespace velmorix::cli {

namespace {

struct Destination {
  std::string folder; // the id of the folder the item goes into ("" for the top)
  std::string name;   // its name there, before the free-name rule
};

// Into a folder that is there, keeping the name; else to a new name in the folder before TO's last '/'.
Result<Destination> destination(const VaultTree& tree, const FilesCommand::Mv& mv) {
  const auto to = find_path(tree, mv.to);
  if (to) {
    if (to->kind == Resolved::Kind::File) {
      return fail("A file is called " + mv.to + " already.");
    }
    return Destination{to->id, last_segment(mv.from)};
  }
  const std::size_t slash = mv.to.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : mv.to.substr(0, slash);
  TRY_ASSIGN(auto folder, resolve_path(tree, parent));
  return Destination{std::move(folder), slash == std::string::npos ? mv.to : mv.to.substr(slash + 1)};
}

} // namespace

Result<void> files_mv(VaultTree& tree, const FilesCommand::Mv& mv) {
  TRY_ASSIGN(const auto from, find_path(tree, mv.from));
  TRY_ASSIGN(const auto to, destination(tree, mv));
  // The name is checked before the kind of FROM, so moving the top onto a folder fails on the name.
  if (!is_clean_name(to.name)) {
    return fail(to.name + " cannot be a name in My files.");
  }
  switch (from.kind) {
  case Resolved::Kind::Top:
    return fail("The top of My files cannot be moved.");
  case Resolved::Kind::Folder: {
    if (is_inside(tree, to.folder, from.id)) {
      return fail("A folder cannot go into itself.");
    }
    if (!from.folder->entry) {
      return fail("That folder does not open.");
    }
    FolderEntry moved = *from.folder->entry;
    moved.name = unique_name_in(tree, to.folder, to.name, from.id);
    moved.parent = to.folder;
    return post_folders(tree, {{from.id, std::move(moved)}});
  }
  case Resolved::Kind::File: {
    if (!from.file->entry) {
      return fail("That file does not open.");
    }
    VaultFileEntry moved = *from.file->entry;
    moved.name = unique_name_in(tree, to.folder, to.name, from.id);
    moved.folder = to.folder;
    return post_entries(tree, {{from.id, std::move(moved)}});
  }
  }
  return {};
}

} // namespace velmorix::cli
