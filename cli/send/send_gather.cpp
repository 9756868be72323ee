#include "cli/send/send_gather.hpp"

#include "cli/base/platform.hpp"

#include <algorithm>
#include <system_error>

namespace velmorix::cli {

namespace {

using Kind = platform::FileStatus::Kind;
using Attributes = platform::FileStatus;

tl::unexpected<CliError> system_failure(const std::filesystem::path& path, const std::error_code& error) {
  return fail(platform::path_text(path) + ": " + error.message());
}

tl::unexpected<CliError> too_many_files() {
  return fail("A link holds at most " + std::to_string(k_max_link_files) + " files.");
}

LocalFile local_file(const Attributes& attributes, std::filesystem::path path, std::string name) {
  return LocalFile{attributes.modified_ms, std::move(path), std::move(name), attributes.size};
}

// Every entry is read before any is used, so the folder is taken as it stood at one moment.
Result<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path& folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) {
    return system_failure(folder, entries.error());
  }
  return std::move(*entries);
}

} // namespace

// So "B" (0x42) sorts before "a" (0x61), and "a" before "a.txt", whatever the locale.
bool compare_entry_names(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, so this is byte order.
  return a.compare(b) < 0;
}

// Takes the last piece that is neither empty nor a single dot: "photos/." gives "photos". A path
// without such a piece, like "/" or ".", gives "_", and so does one ending in "..".
std::string argument_name(const std::filesystem::path& path) {
  // The drive and the root are no name; on Windows '\\' separates like '/'.
  std::filesystem::path last;
  for (const auto& piece : path.relative_path()) {
    if (!piece.empty() && piece != ".") {
      last = piece;
    }
  }
  if (last.empty() || last == "..") {
    return "_";
  }
  return platform::path_text(last);
}

Result<void> walk_folder(const std::filesystem::path& folder, std::string_view prefix, std::vector<LocalFile>& files) {
  TRY_ASSIGN(auto entries, list_folder(folder));
  std::sort(entries.begin(), entries.end(), [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
    return compare_entry_names(a.name, b.name);
  });
  // An entry's name is appended to the folder's path in the form the system takes as it is, or "notes." would
  // be read as its sibling "notes" and "CON" as the console: one name sent with another file's bytes.
  const std::filesystem::path verbatim = platform::verbatim_folder(folder);
  for (auto& entry : entries) {
    const std::filesystem::path entry_name = platform::path_from_text(entry.name);
    const std::string name = std::string(prefix) + "/" + platform::path_text(entry_name);
    const std::filesystem::path path = verbatim / entry_name;
    if (entry.status.kind == Kind::folder) {
      TRY(walk_folder(path, name, files));
    } else if (entry.status.kind == Kind::file) {
      files.push_back(local_file(entry.status, path, name));
    }
    // Links, FIFOs, sockets and devices are passed over without a word.
    if (files.size() > k_max_link_files) {
      return too_many_files();
    }
  }
  return {};
}

Result<std::vector<LocalFile>> gather_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<LocalFile> files;
  for (const auto& path : paths) {
    auto attributes = platform::path_status(path);
    if (!attributes) {
      return system_failure(path, attributes.error());
    }
    std::string name = argument_name(path);
    // Named outright, such an entry is an error; found inside a folder, walk_folder skips it.
    if (attributes->kind == Kind::other) {
      return fail(platform::path_text(path) + " is not a file or a folder.");
    }
    if (attributes->kind == Kind::folder) {
      TRY(walk_folder(path, name, files));
    } else {
      files.push_back(local_file(*attributes, path, std::move(name)));
    }
    if (files.size() > k_max_link_files) {
      return too_many_files();
    }
  }
  if (files.empty()) {
    return fail("There is nothing to send: the folders are empty.");
  }
  return files;
}

} // namespace velmorix::cli
