// send_gather: the files that the path arguments of `send` and `files put` stand for.
// Reads attributes only, never contents, and never follows a link: a symbolic link inside a folder is skipped,
// as is anything that is neither a regular file nor a folder (a FIFO, a socket, a device).
#pragma once

#include "cli/base/cli_error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::cli {

// One file to send or to put into My files.
struct LocalFile {
  std::optional<std::uint64_t> modified; // last write, ms since 1970; none before 1970 or at exactly 0
  std::filesystem::path path;            // where it is read
  std::string name;                      // its name in the link before cleaning, '/'-separated
  std::uint64_t size = 0;                // bytes when gathered; the upload expects it to stay so
};

inline constexpr std::size_t k_max_link_files = 1000;

// One file per regular file found, arguments in order, folders depth first in byte order of entry names.
// Fails with the first failure's sentence: "{}: {}", "{} is not a file or a folder.", "A link holds at most
// {} files." or "There is nothing to send: the folders are empty.".
Result<std::vector<LocalFile>> gather_files(const std::vector<std::filesystem::path>& paths);

// Appends every file below `folder` to `files`, each named "{}/{}" from `prefix` and its entry's name. Fails
// with "{}: {}" (the folder's path) when it cannot be listed or an entry's attributes cannot be read, and with
// "A link holds at most {} files." as soon as `files` passes the limit.
Result<void> walk_folder(const std::filesystem::path& folder, std::string_view prefix, std::vector<LocalFile>& files);

// True when entry name `a` sorts before `b`: byte by byte, a prefix first.
bool compare_entry_names(std::string_view a, std::string_view b);

// The name of a path argument: its last component, a trailing "." ignored; "_" for a root, ".", or a path
// ending in "..". Bytes that are not UTF-8 become U+FFFD.
std::string argument_name(const std::filesystem::path& path);

} // namespace velmorix::cli
