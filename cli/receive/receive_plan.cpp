#include "cli/receive/receive_plan.hpp"

#include "cli/base/lib.hpp"
#include "cli/base/platform.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace velmorix::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_part_suffix = ".velmorix-part";
// The longest file name the file systems we write to take, in bytes (no fewer than the UTF-16 units Windows counts).
constexpr std::size_t k_longest_file_name = 255;

CliError mismatch() { return CliError::answer("What is stored does not match the file list."); }

// A content key named by the file list: base64url of exactly 32 bytes.
std::optional<core::Secret> listed_key(const std::string& text) { return core::decode_exact(text, 32); }

Result<std::vector<DownloadStream>> one_stream(const core::LinkKeys& keys, const core::Manifest& list,
                                               std::uint64_t sealed_size) {
  std::uint64_t size = 0;
  for (const auto& file : list.files) {
    // Checked per file so the sum cannot wrap on a list no one validated.
    if (file.size > core::k_max_stream_size - size) {
      return tl::unexpected(mismatch());
    }
    size += file.size;
  }
  if (core::sealed_size_of(size) != sealed_size) {
    return tl::unexpected(mismatch());
  }
  core::Secret key;
  if (list.key) {
    // A list key that does not decode is a mismatch: the link's own key is not tried in its place.
    auto decoded = listed_key(*list.key);
    if (!decoded) {
      return tl::unexpected(mismatch());
    }
    key = std::move(*decoded);
  } else {
    key = keys.content.clone();
  }
  std::vector<DownloadStream> streams;
  streams.push_back({std::move(key), 0, list.files.size(), sealed_size, size});
  return streams;
}

// The stream of file `index` alone, stored under the file's own key.
Result<DownloadStream> stored_file_streams(const core::FileEntry& file, std::uint64_t index,
                                           std::uint64_t sealed_size) {
  if (!file.key) {
    return tl::unexpected(mismatch());
  }
  auto key = listed_key(*file.key);
  if (!key || file.size > core::k_max_stream_size || core::sealed_size_of(file.size) != sealed_size) {
    return tl::unexpected(mismatch());
  }
  return DownloadStream{std::move(*key), index, index + 1, sealed_size, file.size};
}

// The path as the user reads it, and the form it is compared in: Windows does not tell letter cases apart.
std::string shown(const fs::path& path) { return platform::path_text(path); }
std::string folded(const std::string& text) {
  auto lowered = core::lower_full(text);
  // path_text always gives UTF-8.
  return lowered ? std::move(*lowered) : text;
}

// Anything at the path, looked at itself: a link that points nowhere is there too.
bool is_there(const fs::path& path) { return platform::path_status(path).has_value(); }

} // namespace

Result<std::vector<DownloadStream>> check_stored(const core::LinkKeys& keys, const core::Manifest& list,
                                                 std::optional<std::uint64_t> sealed_size,
                                                 const std::optional<std::vector<std::uint64_t>>& sealed_sizes) {
  if (sealed_size && !sealed_sizes) {
    return one_stream(keys, list, *sealed_size);
  }
  if (sealed_size || !sealed_sizes || sealed_sizes->size() != list.files.size()) {
    return tl::unexpected(mismatch());
  }
  // On a mismatch the streams made so far go with this vector, and their keys with them.
  std::vector<DownloadStream> streams;
  streams.reserve(list.files.size());
  for (std::size_t i = 0; i < list.files.size(); ++i) {
    TRY_ASSIGN(auto stream, stored_file_streams(list.files[i], i, (*sealed_sizes)[i]));
    streams.push_back(std::move(stream));
  }
  return streams;
}

std::optional<std::string> PlannedTargets::plan(const fs::path& target, std::optional<std::string_view> owner) {
  const auto [at, added] = m_targets.try_emplace(compared(target), owner);
  if (!added && (!owner || at->second != owner)) {
    return shown(target);
  }
  const fs::path part = part_file_path(target);
  if (m_targets.contains(compared(part))) {
    return shown(part);
  }
  return std::nullopt;
}

std::string PlannedTargets::compared(const fs::path& path) const {
  return m_letter_case == platform::LetterCase::ignored ? folded(shown(path)) : platform::path_bytes(path);
}

Result<std::vector<fs::path>> plan_output_paths(const core::Manifest& list, const Placement& placement) {
  std::vector<fs::path> paths;
  paths.reserve(list.files.size());
  // Letter case ignored on every system: a link that one computer can write, every computer can write.
  PlannedTargets targets(platform::LetterCase::ignored); // of this file and the files before it
  for (const auto& file : list.files) {
    auto path = safe_output_path(placement.folder, file.name, placement.replace);
    if (!path) {
      return tl::unexpected(CliError::answer("The file list names a file that cannot be written here: " + file.name));
    }
    if (const auto clash = targets.plan(*path)) {
      return tl::unexpected(CliError::answer("Two files of the link would be written to " + *clash + "."));
    }
    if (!placement.force && is_there(*path)) {
      return fail(shown(*path) + " is there already. Choose another folder with -o, or write over it with --force.");
    }
    paths.push_back(std::move(*path));
  }
  return paths;
}

fs::path part_file_path(const fs::path& target) {
  const std::string name = platform::path_bytes(target.filename());
  std::string part = name;
  if (name.size() + k_part_suffix.size() > k_longest_file_name) {
    // The longest start of the name that fits, cut where a character begins, so the name stays UTF-8.
    const auto cut_to = [&part](std::size_t keep) {
      while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80) {
        --keep;
      }
      part.resize(keep);
    };
    cut_to(k_longest_file_name - k_part_suffix.size());
    // A name that ends in the suffix would be its own part file: the move would find it there already.
    if (folded(part + std::string(k_part_suffix)) == folded(name)) {
      cut_to(part.size() - 1);
    }
  }
  part += k_part_suffix;
  return target.parent_path() / platform::path_from_text(part);
}

std::vector<bool> part_path_used_before(std::span<const fs::path> targets) {
  std::vector<bool> used;
  used.reserve(targets.size());
  std::unordered_set<std::string> parts;
  // Compared as the file system compares them, whichever separators the folder was given with.
  const auto key = [](fs::path path) { return folded(shown(path.make_preferred())); };
  for (const auto& target : targets) {
    std::string part = key(part_file_path(target));
    bool before = parts.contains(part);
    for (fs::path folder = target.parent_path(); !before && folder.has_relative_path(); folder = folder.parent_path()) {
      before = parts.contains(key(folder));
    }
    used.push_back(before);
    parts.insert(std::move(part));
  }
  return used;
}

} // namespace velmorix::cli
