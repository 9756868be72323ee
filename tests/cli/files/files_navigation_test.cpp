// The place rules of My files: tables of paths, free names and damaged trees, and the indexed routines compared
// with plain scans of the lists, written here as the rules read, on generated damaged trees that change.
#include "cli/files/files_navigation.hpp"

#include "cli/base/names.hpp"
#include "cli/service/api_error.hpp"
#include "core/unicode.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace velmorix::cli {

// Readable items in failure messages.
void PrintTo(const StoredFolder& f, std::ostream* out) {
  *out << f.id << (f.entry ? " \"" + f.entry->name + "\" in " + f.entry->parent : " (unreadable)")
       << (f.entry && f.entry->trashed ? " trashed" : "");
}
// The trashed mark is read from the file itself, not from its entry, so an unreadable file can
// print both "(unreadable)" and " trashed". A folder keeps its mark inside the entry and cannot.
void PrintTo(const StoredFile& f, std::ostream* out) {
  *out << f.id << (f.entry ? " \"" + f.entry->name + "\" in " + f.entry->folder : " (unreadable)")
       << (f.trashed_at ? " trashed" : "");
}

namespace {

using test::file;
using test::folder;
using test::layered_tree;
using test::TreeHost;
using test::unreadable_file;
using test::unreadable_folder;

// The rules as they read: linear scans of the lists, computed afresh at every use.
namespace linear {

using Folders = std::vector<StoredFolder>;
using Files = std::vector<StoredFile>;

// The first item with an id speaks for it; later ones with the same id are never returned. Gives
// null for an id that is not listed, so callers test for that before reading the entry.
const StoredFolder* listed(const Folders& folders, std::string_view id) {
  for (const auto& f : folders) {
    if (f.id == id) {
      return &f;
    }
  }
  return nullptr;
}

// An empty result means the top. It is given for an unknown or unreadable folder, for one whose
// parent is unknown or unreadable, and for a folder that is part of a loop.
std::string parent_or_top(const Folders& folders, std::string_view id) {
  const StoredFolder* f = listed(folders, id);
  if (f == nullptr || !f->entry || f->entry->parent.empty()) {
    return "";
  }
  const std::string parent = f->entry->parent;
  const StoredFolder* p = listed(folders, parent);
  if (p == nullptr || !p->entry) {
    return "";
  }
  // Ends the climb when it enters a loop the folder is not part of. With "into" in p, and p and q
  // naming each other, the climb sees p, q, then p again and stops, so "into" keeps p as its
  // parent.
  std::set<std::string> seen;
  std::string current = parent;
  for (;;) {
    const StoredFolder* at = listed(folders, current);
    // Reaching the top or a broken ancestor further up also ends the climb. Only the direct parent
    // has to be readable for the folder to stay there.
    if (at == nullptr || !at->entry || seen.count(current) != 0) {
      break;
    }
    // The climb came back to the folder it started from, so the folder belongs to the loop and
    // moves to the top. For p and q naming each other this holds from either side, so both land
    // there.
    if (current == id) {
      return "";
    }
    seen.insert(current);
    current = at->entry->parent;
  }
  return parent;
}

// Runs from the outermost folder down to the folder itself, which is the last item. The list is
// empty for the top and for an unknown or unreadable id.
std::vector<const StoredFolder*> ancestors(const Folders& folders, std::string_view id) {
  std::vector<const StoredFolder*> list;
  if (id.empty()) {
    return list;
  }
  std::string current(id);
  for (;;) {
    const StoredFolder* f = listed(folders, current);
    if (f == nullptr || !f->entry) {
      break;
    }
    list.push_back(f);
    // Climbs by the corrected parent, not the stored one, so a loop is already cut: "into" leads
    // to p, and p leads to the top, which gives ping/into.
    current = parent_or_top(folders, current);
    // A chain of distinct folders cannot be longer than the whole list, so this bounds the climb
    // whatever the parents say.
    if (current.empty() || list.size() > folders.size()) {
      break;
    }
  }
  std::reverse(list.begin(), list.end());
  return list;
}

// The top is live. Any other folder must be listed and readable, with no trashed folder in its
// chain, itself included.
bool is_live_folder(const Folders& folders, std::string_view id) {
  if (id.empty()) {
    return true;
  }
  const StoredFolder* f = listed(folders, id);
  // Needed before the loop: ancestors gives an empty list for such a folder, and the loop would
  // then fall through to true.
  if (f == nullptr || !f->entry) {
    return false;
  }
  for (const auto* a : ancestors(folders, id)) {
    if (a->entry->trashed) {
      return false;
    }
  }
  return true;
}

// A folder counts as inside itself, and anything is inside the top, even an id that is not listed.
// The first test settles both without looking at the lists.
bool is_inside(const Folders& folders, std::string_view a, std::string_view b) {
  if (b.empty() || a == b) {
    return true;
  }
  for (const auto* f : ancestors(folders, a)) {
    if (f->id == b) {
      return true;
    }
  }
  return false;
}

// Joins the names from the outermost folder down, with no leading slash. Empty for the top and for
// unknown or unreadable folders.
std::string path_of(const Folders& folders, std::string_view id) {
  std::string path;
  for (const auto* f : ancestors(folders, id)) {
    path += (path.empty() ? "" : "/") + f->entry->name;
  }
  return path;
}

// The folder a file is shown in. A file without a readable entry, or whose folder is unknown or
// unreadable, belongs to the top. A trashed folder is still returned, so callers test for that
// themselves.
std::string home(const Folders& folders, const StoredFile& file) {
  if (!file.entry) {
    return "";
  }
  const StoredFolder* f = listed(folders, file.entry->folder);
  return f != nullptr && f->entry ? file.entry->folder : "";
}

// Dereferenced without a test, so the names given here must be ones lower_full has an answer for.
std::string lower(const std::string& name) { return *core::lower_full(name); }

// Lists what lies directly in the folder and is not trashed itself. The folder's own state is not
// asked: a trashed folder still lists its untrashed contents. The pointers lead into the given
// lists and hold only while those do not change.
Children children(const Files& files, const Folders& folders, std::string_view id) {
  Children out;
  for (const auto& f : folders) {
    // The entry must be this item's own, but the parent is looked up by id, so it comes from the
    // first folder with that id. Two folders listed as "twice" therefore appear side by side where
    // the first one belongs.
    if (f.entry && !f.entry->trashed && f.id != id && parent_or_top(folders, f.id) == id) {
      out.folders.push_back(&f);
    }
  }
  for (const auto& f : files) {
    // The entry is tested apart from home, which answers "" for a file without one. Such a file
    // would otherwise be listed at the top and the sort would read a missing name.
    if (!f.trashed_at && f.entry && home(folders, f) == id) {
      out.files.push_back(&f);
    }
  }
  const auto by_name = [](const auto* a, const auto* b) { return lower(a->entry->name) < lower(b->entry->name); };
  // A stable sort keeps the order of the lists among names that differ only in case, which the
  // comparison by position depends on.
  std::stable_sort(out.folders.begin(), out.folders.end(), by_name);
  std::stable_sort(out.files.begin(), out.files.end(), by_name);
  return out;
}

// Gives the files of a folder before those of its subfolders, and goes down one subfolder at a
// time in name order. The recursion ends because children places folders by parent_or_top, which
// leaves no loops. Two untrashed folders sharing an id list the same contents, so a file in them
// comes out once under each name.
void files_under(const Files& files, const Folders& folders, std::string_view id, const std::string& prefix,
                 std::vector<std::pair<std::string, const StoredFile*>>& out) {
  const auto here = children(files, folders, id);
  const auto path = [&](const std::string& name) { return prefix.empty() ? name : prefix + "/" + name; };
  for (const auto* f : here.files) {
    out.emplace_back(path(f->entry->name), f);
  }
  for (const auto* f : here.folders) {
    files_under(files, folders, f->id, path(f->entry->name), out);
  }
}

// The kind, the id and the item reached, or the failure's text.
std::string find_path(const Files& files, const Folders& folders, const std::string& path) {
  std::vector<std::string> segments;
  std::string piece;
  // The added slash closes the last piece, so no separate step is needed after the loop.
  for (const char c : path + "/") {
    if (c != '/') {
      piece += c;
    } else {
      // Doubled slashes and "." vanish: "/docs//./2026/" becomes docs and 2026. ".." gets no
      // special meaning and is looked up as an ordinary name.
      if (!piece.empty() && piece != ".") {
        segments.push_back(piece);
      }
      piece.clear();
    }
  }
  std::string current;
  // The address goes into the answer beside the id, since with duplicate ids the id alone would
  // not show which item was reached.
  const void* reached = nullptr;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto here = children(files, folders, current);
    // Names are compared exactly here, unlike in unique_name_in. Folders are tried before files,
    // so a folder wins over a file of the same name, and among equal names the first in sorted
    // order wins.
    const auto folder = std::find_if(here.folders.begin(), here.folders.end(),
                                     [&](const auto* f) { return f->entry->name == segments[i]; });
    if (folder != here.folders.end()) {
      current = (*folder)->id;
      reached = *folder;
      continue;
    }
    // A file can only end a path. In "notes.txt/x" the first segment is a file but not the last
    // segment, so the path leads nowhere.
    if (i + 1 == segments.size()) {
      for (const auto* f : here.files) {
        if (f->entry->name == segments[i]) {
          return "File " + f->id + " " + std::to_string(reinterpret_cast<std::uintptr_t>(f));
        }
      }
    }
    // Quotes the path as given, not the cleaned segments. For "docs/.." the text ends in three
    // dots, the last being the full stop.
    return "Nothing in My files is called " + path + ".";
  }
  return reached == nullptr ? "Top"
                            : "Folder " + current + " " + std::to_string(reinterpret_cast<std::uintptr_t>(reached));
}

// Lists only trashed items whose surroundings are live; anything below a trashed folder is covered
// by that folder. The order of the lists is kept, with no sort by name.
Children trash_items(const Files& files, const Folders& folders) {
  Children out;
  for (const auto& f : folders) {
    // Asks about the parent, not the folder itself, which is trashed and so could never be live.
    if (f.entry && f.entry->trashed && is_live_folder(folders, parent_or_top(folders, f.id))) {
      out.folders.push_back(&f);
    }
  }
  for (const auto& f : files) {
    if (f.trashed_at && f.entry && is_live_folder(folders, home(folders, f))) {
      out.files.push_back(&f);
    }
  }
  return out;
}

// Takes files trashed at the time t or later. Unlike trash_items it asks for no entry and no live
// surroundings, so it finds unreadable files and files inside trashed folders. A duplicate id is
// given once for each file that has it.
std::vector<std::string> trashed_since(const Files& files, const Folders& folders, std::int64_t t, std::string_view x) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.trashed_at && *f.trashed_at >= t && is_inside(folders, home(folders, f), x)) {
      out.push_back(f.id);
    }
  }
  return out;
}

// Folders and files share one set of taken names, compared without regard to case. This scan never
// shortens a name, so it can only be compared with the real routine on short names.
std::string unique_name_in(const Files& files, const Folders& folders, std::string_view id, const std::string& name,
                           std::optional<std::string> left_out) {
  std::set<std::string> taken;
  const auto here = children(files, folders, id);
  for (const auto* f : here.folders) {
    // The item left out is the one being renamed, so its present name does not count against it.
    if (!left_out || f->id != *left_out) {
      taken.insert(lower(f->entry->name));
    }
  }
  for (const auto* f : here.files) {
    if (!left_out || f->id != *left_out) {
      taken.insert(lower(f->entry->name));
    }
  }
  if (taken.count(lower(name)) == 0) {
    return name;
  }
  const auto dot = name.rfind('.');
  // A dot in first place starts no extension: ".env" becomes ".env (2)". The extension keeps its
  // dot, so "notes." becomes "notes (2)." and only the last dot of "archive.tar.gz" splits it.
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string extension = split ? name.substr(dot) : "";
  // Ends because the set is finite: with k names taken, one of the first k + 1 numbers must be
  // free.
  for (int n = 2;; ++n) {
    const std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (taken.count(lower(candidate)) == 0) {
      return candidate;
    }
  }
}

} // namespace linear

// Builds the same text as linear::find_path, address included, so both answers can be compared as
// strings. A change to either format has to be made in both.
std::string described(const Result<Resolved>& found) {
  if (!found) {
    return text(found.error());
  }
  switch (found->kind) {
  case Resolved::Kind::Top:
    return "Top";
  case Resolved::Kind::Folder:
    return "Folder " + found->id + " " + std::to_string(reinterpret_cast<std::uintptr_t>(found->folder));
  case Resolved::Kind::File:
    return "File " + found->id + " " + std::to_string(reinterpret_cast<std::uintptr_t>(found->file));
  }
  return "";
}

// Positions in the lists, so a failing comparison names the items.
template <class Item>
std::vector<std::string> places(const std::vector<const Item*>& items, const std::vector<Item>& list) {
  std::vector<std::string> out;
  for (const Item* item : items) {
    // The items must point into the given list, or the subtraction has no meaning. The position
    // tells items with the same id apart: "3:f1" is not "5:f1".
    out.push_back(std::to_string(item - list.data()) + ":" + item->id);
  }
  return out;
}

// Every routine against the plain scans, for every id and path the generated trees use.
void expect_same_answers(const VaultTree& tree, const std::vector<std::string>& ids,
                         const std::vector<std::string>& names) {
  // The scans read the tree's own lists rather than copies, so pointers and addresses from both
  // sides can be compared directly.
  const auto& folders = tree.folders();
  const auto& files = tree.files();
  for (const auto& id : ids) {
    SCOPED_TRACE("id " + id);
    EXPECT_EQ(parent_or_top(tree, id), linear::parent_or_top(folders, id));
    EXPECT_EQ(places(ancestors(tree, id), folders), places(linear::ancestors(folders, id), folders));
    EXPECT_EQ(is_live_folder(tree, id), linear::is_live_folder(folders, id));
    EXPECT_EQ(path_of(tree, id), linear::path_of(folders, id));
    const auto got = children(tree, id);
    const auto want = linear::children(files, folders, id);
    EXPECT_EQ(places(got.folders, folders), places(want.folders, folders));
    EXPECT_EQ(places(got.files, files), places(want.files, files));
    std::vector<std::pair<std::string, const StoredFile*>> under;
    linear::files_under(files, folders, id, "p", under);
    EXPECT_EQ(files_under(tree, id, "p"), under);
    for (const auto& other : ids) {
      EXPECT_EQ(is_inside(tree, id, other), linear::is_inside(folders, id, other)) << "inside " << other;
      // The generated times run from 100 to 200, so 150 leaves some trashed files out and takes
      // others in.
      EXPECT_EQ(trashed_since(tree, 150, other), linear::trashed_since(files, folders, 150, other)) << other;
    }
    for (const auto& name : names) {
      EXPECT_EQ(unique_name_in(tree, id, name), linear::unique_name_in(files, folders, id, name, std::nullopt));
      // The second id is left out here, so the list needs at least two. The caller puts a folder's
      // id there.
      EXPECT_EQ(unique_name_in(tree, id, name, ids[1]), linear::unique_name_in(files, folders, id, name, ids[1]));
    }
  }
  for (const auto& file : files) {
    EXPECT_EQ(home_of(tree, file), linear::home(folders, file)) << file.id;
  }
  const auto trash = trash_items(tree);
  const auto want_trash = linear::trash_items(files, folders);
  EXPECT_EQ(places(trash.folders, folders), places(want_trash.folders, folders));
  EXPECT_EQ(places(trash.files, files), places(want_trash.files, files));
  // The count grows with the cube of the names: seven give 4 + 7 + 2 * 49 + 343 = 452 paths at
  // each check.
  std::vector<std::string> paths{"", "/", "./", "nope"};
  for (const auto& a : names) {
    paths.push_back(a);
    for (const auto& b : names) {
      paths.push_back(a + "/" + b);
      paths.push_back("/" + a + "//./" + b + "/");
      for (const auto& c : names) {
        paths.push_back(a + "/" + b + "/" + c);
      }
    }
  }
  for (const auto& path : paths) {
    EXPECT_EQ(described(find_path(tree, path)), linear::find_path(files, folders, path)) << "path " << path;
  }
}

// A small damaged store: few ids, so duplicates and loops are common; unknown parents; unreadable records.
struct Generator {
  // Has to stay the first member, because the test builds a Generator from the engine alone and
  // leaves the rest to their defaults.
  std::mt19937 random;
  std::vector<std::string> folder_ids{"f0", "f1", "f2", "f3", "f4", "f5", "f6"};
  std::vector<std::string> file_ids{"g0", "g1", "g2", "g3", "g4", "g5"};
  // Holds pairs that differ only in case, one of them outside ASCII, and "a (2)", which can occupy
  // the first name tried when "a" is taken.
  std::vector<std::string> names{"a", "A", "docs", "x.txt", "X.TXT", "é", "É", "a (2)"};

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; }
  template <class T> const T& pick(const std::vector<T>& from) {
    // The list must not be empty, since the upper bound is its size less one. The reference leads
    // into that list.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  }
  std::string place() {
    const int roll = std::uniform_int_distribution<int>(0, 9)(random);
    // Two rolls in ten give the top and one an id no folder has. The other seven pick from the
    // folder ids, which need not be in the tree at that moment.
    return roll < 2 ? "" : roll < 3 ? "unknown" : pick(folder_ids);
  }
  std::optional<std::int64_t> time(int percent) {
    return chance(percent) ? std::optional<std::int64_t>(std::uniform_int_distribution<int>(100, 200)(random))
                           : std::nullopt;
  }
  FolderEntry folder_entry() { return FolderEntry{1, "folder", pick(names), place(), time(20)}; }
  VaultFileEntry file_entry() { return test::file_entry(pick(names), place()); }
  StoredFolder stored_folder() {
    return chance(80) ? StoredFolder{pick(folder_ids), folder_entry()} : unreadable_folder(pick(folder_ids));
  }
  StoredFile stored_file() {
    // The name and place given here are only fillers, replaced below when the file is readable. An
    // unreadable file keeps no entry.
    StoredFile f = chance(80) ? file(pick(file_ids), "n", "") : unreadable_file(pick(file_ids));
    if (f.entry) {
      f.entry = file_entry();
    }
    // Set for unreadable files as well, so the tree also holds trashed files without a record.
    f.trashed_at = time(30);
    return f;
  }
  std::vector<std::string> some(const std::vector<std::string>& from) {
    std::vector<std::string> out;
    for (const auto& id : from) {
      // Each id is drawn on its own, so the result may be empty and the tree is also asked to
      // change nothing.
      if (chance(25)) {
        out.push_back(id);
      }
    }
    return out;
  }
};

// The same changes made the way the tree documents them, on plain lists.
struct Mirror {
  std::vector<StoredFolder> folders;
  std::vector<StoredFile> files;
};

void change_both(Generator& g, VaultTree& tree, Mirror& mirror) {
  switch (std::uniform_int_distribution<int>(0, 6)(g.random)) {
  case 0: {
    auto f = g.stored_folder();
    // The copy must be taken before the move below, which may leave f empty.
    mirror.folders.push_back(f);
    tree.add_folder(std::move(f));
    break;
  }
  case 1: {
    auto f = g.stored_file();
    mirror.files.push_back(f);
    tree.add_file(std::move(f));
    break;
  }
  case 2: {
    // "new" is in no generated list, so its first use adds a folder, and later ones change it
    // unless it has been removed by hand from the lists.
    const std::string id = g.chance(85) ? g.pick(g.folder_ids) : "new";
    const auto entry = g.folder_entry();
    // Only the first folder with the id is changed; later duplicates keep their entries. An id
    // that is not listed is added at the end.
    const auto first = std::find_if(mirror.folders.begin(), mirror.folders.end(), [&](auto& f) { return f.id == id; });
    if (first == mirror.folders.end()) {
      mirror.folders.push_back({id, entry});
    } else {
      first->entry = entry;
    }
    tree.set_folder_entry(id, entry);
    break;
  }
  case 3: {
    const std::string id = g.pick(g.file_ids);
    const auto entry = g.file_entry();
    const auto first = std::find_if(mirror.files.begin(), mirror.files.end(), [&](auto& f) { return f.id == id; });
    // Unlike a folder, a file that is not listed is not added, and the tree is expected to ignore
    // the call. The trashed time is outside the entry and stays as it was.
    if (first != mirror.files.end()) {
      first->entry = entry;
    }
    tree.set_file_entry(id, entry);
    break;
  }
  case 4: {
    const auto ids = g.some(g.file_ids);
    // Without a time, four draws in ten, the files are taken out of the Trash. Here all files with
    // a chosen id change, not just the first.
    const auto at = g.time(60);
    for (auto& f : mirror.files) {
      if (std::find(ids.begin(), ids.end(), f.id) != ids.end()) {
        f.trashed_at = at;
      }
    }
    tree.set_trashed(ids, at);
    break;
  }
  case 5: {
    const auto ids = g.some(g.file_ids);
    std::erase_if(mirror.files, [&](auto& f) { return std::find(ids.begin(), ids.end(), f.id) != ids.end(); });
    tree.remove_files(ids);
    break;
  }
  default: {
    const auto ids = g.some(g.folder_ids);
    // All duplicates of a chosen id go. What lay in those folders stays listed and now names an
    // unknown parent, so it moves to the top.
    std::erase_if(mirror.folders, [&](auto& f) { return std::find(ids.begin(), ids.end(), f.id) != ids.end(); });
    tree.remove_folders(ids);
    break;
  }
  }
}

TEST(TreeNavigation, GivesThePlainScansAnswersOnGeneratedDamagedTreesAsTheyChange) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A seed repeats its trees with the same standard library. The engine's numbers are fixed by
    // the standard but those of the distributions are not, so another library may build other
    // trees.
    Generator g{std::mt19937(seed)};
    TreeHost host;
    Mirror mirror;
    const int folders = std::uniform_int_distribution<int>(0, 12)(g.random);
    for (int i = 0; i < folders; ++i) {
      mirror.folders.push_back(g.stored_folder());
      host.tree.add_folder(mirror.folders.back());
    }
    const int files = std::uniform_int_distribution<int>(0, 12)(g.random);
    for (int i = 0; i < files; ++i) {
      mirror.files.push_back(g.stored_file());
      host.tree.add_file(mirror.files.back());
    }
    // The order matters: the top comes first and "f0" second, where expect_same_answers takes the
    // item to leave out.
    std::vector<std::string> ids{""};
    ids.insert(ids.end(), g.folder_ids.begin(), g.folder_ids.end());
    ids.push_back("new");
    ids.push_back("unknown");
    const std::vector<std::string> names{"a", "A", "docs", "x.txt", "é", "a (2)", "nope"};
    // Checks the tree as built and again after each of eight changes, so an index that is not kept
    // up to date shows up at the step that broke it.
    for (int step = 0; step <= 8; ++step) {
      SCOPED_TRACE("after " + std::to_string(step) + " changes, folders " +
                   ::testing::PrintToString(host.tree.folders()));
      // The lists are compared first and end the test when they differ, since every later answer
      // is computed from them.
      ASSERT_EQ(host.tree.folders(), mirror.folders);
      ASSERT_EQ(host.tree.files(), mirror.files);
      expect_same_answers(host.tree, ids, names);
      // Stops at the first step with a failure; otherwise the following steps would repeat it many
      // times over.
      if (::testing::Test::HasFailure()) {
        return;
      }
      change_both(g, host.tree, mirror);
    }
  }
}

// docs/2026/report.pdf, a file "docs" beside the folder, a file at the top, a trashed folder and trashed file.
void fill_store(VaultTree& tree) {
  tree.add_folder(folder("d", "docs", ""));
  tree.add_folder(folder("y", "2026", "d"));
  tree.add_folder(folder("o", "old", "d", 120));
  // Not trashed itself, only its parent is. It tests that a path cannot pass through a trashed
  // folder.
  tree.add_folder(folder("i", "inner", "o"));
  tree.add_file(file("r", "report.pdf", "y"));
  tree.add_file(file("R", "Report.pdf", "y"));
  tree.add_file(file("n", "docs", ""));
  tree.add_file(file("t", "notes.txt", ""));
  tree.add_file(file("z", "gone.txt", "", 130));
  tree.add_file(file("w", "within.txt", "o"));
}

TEST(TreeNavigation, ResolvesPathsAndNamesEachFailure) {
  TreeHost host;
  fill_store(host.tree);
  const struct {
    const char* path;
    const char* found;  // kind and id, or the failure
    const char* folder; // resolve_path: the folder's id, or its failure
  } cases[] = {
      {"", "Top", ""},
      {"/", "Top", ""},
      {"././/", "Top", ""},
      {"docs", "Folder d", "d"},
      {"docs/", "Folder d", "d"},
      {"/docs//./2026/", "Folder y", "y"},
      {"docs/2026/report.pdf", "File r", "docs/2026/report.pdf is a file, not a folder."},
      {"docs/2026/Report.pdf", "File R", "docs/2026/Report.pdf is a file, not a folder."},
      {"docs/2026/REPORT.pdf", "Nothing in My files is called docs/2026/REPORT.pdf.",
       "Nothing in My files is called docs/2026/REPORT.pdf."},
      {"Docs", "Nothing in My files is called Docs.", "Nothing in My files is called Docs."},
      {"notes.txt", "File t", "notes.txt is a file, not a folder."},
      {"notes.txt/x", "Nothing in My files is called notes.txt/x.", "Nothing in My files is called notes.txt/x."},
      {"docs/2027/report.pdf", "Nothing in My files is called docs/2027/report.pdf.",
       "Nothing in My files is called docs/2027/report.pdf."},
      {"docs/old", "Nothing in My files is called docs/old.", "Nothing in My files is called docs/old."},
      {"docs/old/inner", "Nothing in My files is called docs/old/inner.",
       "Nothing in My files is called docs/old/inner."},
      {"gone.txt", "Nothing in My files is called gone.txt.", "Nothing in My files is called gone.txt."},
      {
          "docs/..",
          "Nothing in My files is called docs/...",
          "Nothing in My files is called docs/...",
      },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = find_path(host.tree, c.path);
    // The id is appended for the top too, so these rows also require it to be empty there.
    EXPECT_EQ(found ? std::string(found->kind == Resolved::Kind::Top      ? "Top"
                                  : found->kind == Resolved::Kind::Folder ? "Folder "
                                                                          : "File ") +
                          found->id
                    : text(found.error()),
              c.found);
    const auto resolved = resolve_path(host.tree, c.path);
    EXPECT_EQ(resolved ? *resolved : text(resolved.error()), c.folder);
  }
  // A folder wins over a file of the same name.
  const auto docs = find_path(host.tree, "docs");
  ASSERT_TRUE(docs);
  // Compares addresses, so the answer must point at the tree's own item and not at a copy.
  EXPECT_EQ(docs->folder, host.tree.first_folder("d"));
  // The first path that fails decides the error: "nope" is named and "also-nope" is not.
  const auto all = resolve_paths(host.tree, {"docs", "nope", "also-nope"});
  ASSERT_FALSE(all);
  EXPECT_EQ(text(all.error()), "Nothing in My files is called nope.");
}

TEST(TreeNavigation, FreeNamesCountFromTwoKeepingTheExtension) {
  TreeHost host;
  const char* taken[] = {"report.PDF", "Report (2).pdf", ".env", "archive.tar.gz", "notes.", "notes", "Ä"};
  int n = 0;
  for (const char* name : taken) {
    // The ids follow the order of the names, which makes ".env" t2. The last case leaves out t2,
    // so a reordered list needs that case changed.
    host.tree.add_file(file("t" + std::to_string(n++), name, ""));
  }
  host.tree.add_file(file("trashed", "trashed.txt", "", 100));
  host.tree.add_folder(folder("f", "photos", ""));
  host.tree.add_file(file("elsewhere", "inside.txt", "f"));
  // The two report names at the top push the free number there to 3, while in this folder only
  // REPORT.PDF is taken and 2 is free.
  host.tree.add_file(file("upper", "REPORT.PDF", "f"));
  const struct {
    const char* folder;
    const char* name;
    std::optional<std::string_view> left_out;
    const char* free;
  } cases[] = {
      {"f", "Report.pdf", std::nullopt, "Report (2).pdf"},
      {"", "Report.pdf", std::nullopt, "Report (3).pdf"},
      {"", ".env", std::nullopt, ".env (2)"},
      {"", "archive.tar.gz", std::nullopt, "archive.tar (2).gz"},
      {"", "notes.", std::nullopt, "notes (2)."},
      {"", "NOTES", std::nullopt, "NOTES (2)"},
      {"", "ä", std::nullopt, "ä (2)"},
      {"", "Photos", std::nullopt, "Photos (2)"},
      {"", "trashed.txt", std::nullopt, "trashed.txt"},
      {"", "inside.txt", std::nullopt, "inside.txt"},
      {"", "new.txt", std::nullopt, "new.txt"},
      {"", ".ENV", "t2", ".ENV"}, // the item being renamed does not clash with itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unique_name_in(host.tree, c.folder, c.name, c.left_out), c.free);
  }
}

// A free name longer than 255 bytes would be stored under a record that does not read, hiding the item.
TEST(TreeNavigation, FreeNamesOfLongNamesCutTheStemAndStayCleanNames) {
  // Counts repeats of the text, not bytes: n(127, "é") is 254 bytes long.
  const auto n = [](std::size_t count, const char* text = "n") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      out += text;
    }
    return out;
  };
  // The limit is 255 bytes. " (2)" takes 4 and leaves 251 for the stem, or 247 beside ".txt"; "
  // (10)" takes 5 and leaves 250. A stem of two-byte characters cut at 251 would split the 126th,
  // so 125 remain. An extension of 254 bytes leaves no room for any stem, so "_" stands in and the
  // whole is cut at 255.
  const struct {
    std::string name;
    std::vector<std::string> taken; // the first a folder, the rest files; `name` alone when empty
    std::string free;
  } cases[] = {
      {n(250), {}, n(250) + " (2)"}, // room enough: nothing is cut
      {n(251), {}, n(251) + " (2)"},
      {n(252), {}, n(251) + " (2)"},
      {n(255), {}, n(251) + " (2)"},
      {n(246) + ".txt", {}, n(246) + " (2).txt"},
      {n(247) + ".txt", {}, n(247) + " (2).txt"},
      {n(251) + ".txt", {}, n(247) + " (2).txt"},
      {n(255),
       {n(255), n(251) + " (2)", n(251) + " (3)", n(251) + " (4)", n(251) + " (5)", n(251) + " (6)", n(251) + " (7)",
        n(251) + " (8)", n(251) + " (9)"},
       n(250) + " (10)"},                                         // a longer number takes one more byte of the stem
      {n(127, "\u00E9") + "a", {}, n(125, "\u00E9") + " (2)"},    // the cut falls inside a character, which goes
      {n(245, "x") + ".tar.gz", {}, n(244, "x") + ".tar (2).gz"}, // the stem keeps its own short extension
      {"." + n(254, "p"), {}, "." + n(250, "p") + " (2)"},        // a leading '.' starts no extension
      {"a." + n(253, "e"), {}, ("_ (2)." + n(253, "e")).substr(0, 255)}, // no room beside the extension
      {n(255, "N"), {n(255)}, n(251, "N") + " (2)"},                     // letter case ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 12) + "... of " + std::to_string(c.name.size()) + " bytes");
    TreeHost host;
    const auto taken = c.taken.empty() ? std::vector<std::string>{c.name} : c.taken;
    // The first name belongs to a folder, so these cases also need a file's name to clash with a
    // folder's.
    host.tree.add_folder(folder("f", taken[0], ""));
    for (std::size_t i = 1; i < taken.size(); ++i) {
      host.tree.add_file(file("t" + std::to_string(i), taken[i], ""));
    }
    const std::string free = unique_name_in(host.tree, "", c.name);
    EXPECT_EQ(free, c.free);
    EXPECT_LE(free.size(), 255u);
    EXPECT_TRUE(is_clean_name(free));
  }
}

TEST(TreeNavigation, GivesDamagedFoldersAPlace) {
  TreeHost host;
  auto& tree = host.tree;
  tree.add_folder(folder("self", "self", "self")); // its own parent
  tree.add_folder(folder("p", "ping", "q"));       // two that name each other
  tree.add_folder(folder("q", "pong", "p"));
  tree.add_folder(folder("lost", "lost", "nowhere")); // an unknown parent
  tree.add_folder(unreadable_folder("u"));
  tree.add_folder(folder("under", "under", "u")); // below an unreadable folder
  tree.add_folder(folder("into", "into", "p"));   // into a loop it is not part of
  tree.add_folder(folder("twice", "first", ""));  // the first of two with one id speaks for it
  tree.add_folder(folder("twice", "second", "lost"));
  tree.add_file(file("f1", "stray.txt", "nowhere"));
  tree.add_file(file("f2", "hidden.txt", "u"));
  tree.add_file(unreadable_file("f3"));
  tree.add_file(unreadable_file("f4", 150));
  const struct {
    const char* id;
    const char* parent;
    const char* path;
  } cases[] = {
      {"self", "", "self"},   {"p", "", "ping"},          {"q", "", "pong"},      {"lost", "", "lost"}, {"u", "", ""},
      {"under", "", "under"}, {"into", "p", "ping/into"}, {"twice", "", "first"}, {"nowhere", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parent_or_top(tree, c.id), c.parent);
    EXPECT_EQ(path_of(tree, c.id), c.path);
  }
  std::vector<std::string> top;
  for (const auto* f : children(tree, "").folders) {
    top.push_back(f->entry->name);
  }
  // Both folders listed with the id "twice" stand where the first one puts them.
  EXPECT_EQ(top, (std::vector<std::string>{"first", "lost", "ping", "pong", "second", "self", "under"}));
  std::vector<std::string> files;
  for (const auto* f : children(tree, "").files) {
    files.push_back(f->entry->name);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"hidden.txt", "stray.txt"}));
  // Neither an unreadable nor an unknown folder is live, yet what names them as its place is shown
  // at the top, which is.
  EXPECT_FALSE(is_live_folder(tree, "u"));
  EXPECT_FALSE(is_live_folder(tree, "nowhere"));
  EXPECT_TRUE(is_inside(tree, "into", "p"));
  EXPECT_TRUE(is_inside(tree, "nowhere", ""));
  // A file without a record is listed nowhere, yet the Trash places it at the top.
  EXPECT_EQ(trashed_since(tree, 100, ""), std::vector<std::string>{"f4"});
  // f4 has a trashed time but no entry, so there is no name to list it under.
  EXPECT_TRUE(trash_items(tree).files.empty());
}

TEST(TreeNavigation, SortsByLowerCasedNameKeepingListingOrderAmongEquals) {
  TreeHost host;
  for (const char* name : {"B", "Docs", "a b", "docs", "a", "DOCS"}) {
    host.tree.add_folder(folder(std::string("id-") + name, name, ""));
  }
  std::vector<std::string> order;
  for (const auto* f : children(host.tree, "").folders) {
    order.push_back(f->entry->name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a b", "B", "Docs", "docs", "DOCS"}));
  EXPECT_TRUE(compare_folders_by_name(*host.tree.first_folder("id-a"), *host.tree.first_folder("id-a b")));
  // Equal names must compare as not less, as the standard sorts require, and that is what leaves
  // their order to the listing.
  EXPECT_FALSE(compare_folders_by_name(*host.tree.first_folder("id-docs"), *host.tree.first_folder("id-Docs")));
}

TEST(TreeNavigation, ListsTheTopOfTheTrashAndWhatCameWithAFolder) {
  TreeHost host;
  fill_store(host.tree);
  host.tree.add_file(file("late", "late.txt", "i", 200)); // trashed inside a trashed folder
  const auto trash = trash_items(host.tree);
  ASSERT_EQ(trash.folders.size(), 1u);
  EXPECT_EQ(trash.folders[0]->id, "o");
  ASSERT_EQ(trash.files.size(), 1u);
  EXPECT_EQ(trash.files[0]->id, "z");
  EXPECT_EQ(trashed_since(host.tree, 150, "o"), std::vector<std::string>{"late"});
  // Only files are reported: the folder "o" was trashed at 120 but is not in the list.
  EXPECT_EQ(trashed_since(host.tree, 0, ""), (std::vector<std::string>{"z", "late"}));
  std::vector<std::string> under;
  for (const auto& [path, f] : files_under(host.tree, "", "")) {
    under.push_back(path);
  }
  // "docs" is the file of that name. The files of each level come before those in its folders, and
  // the folder "old" is passed over with all it holds.
  EXPECT_EQ(under, (std::vector<std::string>{"docs", "notes.txt", "docs/2026/report.pdf", "docs/2026/Report.pdf"}));
}

TEST(TreeNavigation, LastSegment) {
  // Empty segments do not count, so trailing and doubled slashes are skipped, and a path of
  // slashes alone has no last segment.
  const struct {
    const char* path;
    const char* last;
  } cases[] = {{"a/b/c/", "c"}, {"c", "c"}, {"", ""}, {"///", ""}, {"a//b", "b"}, {"/a", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(last_segment(c.path), c.last);
  }
}

// 50,000 items: 10 folders at the top, 50 in each, 48 in each of those; a file in every folder of the last level
// and the rest at the top. Listed deepest first, so every parent arrives after its children. What each step costs
// as the tree grows is bench/navigation's.
TEST(TreeNavigation, FiftyThousandItemsListedBeforeTheirParentsAreEachFoundInTheirPlace) {
  const auto host = layered_tree(10, 50, 50'000);
  auto& tree = host->tree;
  const auto top = children(tree, "");
  const auto found = find_path(tree, "top 7/mid 33/leaf 41/file 41.txt");
  const auto named = unique_name_in(tree, "", "loose 5.txt");
  const auto under = files_under(tree, "a3", "top 3");
  ASSERT_EQ(tree.files().size() + tree.folders().size(), 50'000u);
  EXPECT_EQ(top.folders.size(), 10u);
  // The folders are 10 + 500 + 24,000 = 24,510. Of the 25,490 files 24,000 lie in the last level,
  // which leaves 1,490 at the top.
  EXPECT_EQ(top.files.size(), 50'000u - 2 * 24'000 - 510);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "xc7-33-41");
  EXPECT_EQ(path_of(tree, "c7-33-41"), "top 7/mid 33/leaf 41");
  EXPECT_EQ(named, "loose 5 (2).txt");
  // One top folder holds 50 folders of 48 each, with one file in each of those: 2,400.
  EXPECT_EQ(under.size(), 2'400u);
}

} // namespace
} // namespace velmorix::cli
