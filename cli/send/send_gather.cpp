#include "cli/send/send_gather.hpp"

#include "cli/base/platform.hpp"

#include <algorithm>
#include <cerrno>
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

struct Entry {
  std::string name; // the entry's own bytes
  Attributes attributes;
};

// Every entry is read before any is used, so the folder is taken as it stood at one moment.
Result<std::vector<Entry>> list_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) {
    return system_failure(folder, error);
  }
  std::vector<Entry> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      break;
    }
    auto attributes = platform::path_status(it->path());
    if (!attributes) {
      return system_failure(folder, attributes.error());
    }
    entries.push_back({it->path().filename().native(), *attributes});
  }
  if (error) {
    return system_failure(folder, error);
  }
  return entries;
}

} // namespace

bool compare_entry_names(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, so this is byte order.
  return a.compare(b) < 0;
}

std::string argument_name(const std::filesystem::path& path) {
  const std::string_view raw = path.native();
  std::string_view last;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t slash = raw.find('/', start);
    if (slash == std::string_view::npos) {
      slash = raw.size();
    }
    const std::string_view piece = raw.substr(start, slash - start);
    if (!piece.empty() && piece != ".") {
      last = piece;
    }
    start = slash + 1;
  }
  if (last.empty() || last == "..") {
    return "_";
  }
  return platform::path_text(std::filesystem::path(last));
}

Result<void> walk_folder(const std::filesystem::path& folder, std::string_view prefix, std::vector<LocalFile>& files) {
  TRY_ASSIGN(auto entries, list_folder(folder));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return compare_entry_names(a.name, b.name); });
  for (auto& entry : entries) {
    const std::string name = std::string(prefix) + "/" + platform::path_text(std::filesystem::path(entry.name));
    const std::filesystem::path path = folder / entry.name;
    if (entry.attributes.kind == Kind::folder) {
      TRY(walk_folder(path, name, files));
    } else if (entry.attributes.kind == Kind::file) {
      files.push_back(local_file(entry.attributes, path, name));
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
