// receive_plan: what is checked and decided before a download starts: the stored sizes against the opened
// file list, and the path every file will be written to. Nothing here fetches or writes anything.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "core/kdf.hpp"
#include "core/manifest.hpp"
#include "core/secret.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmorix::cli {

// One stored sealed object as the download engine reads it; `key` is wiped when released.
struct DownloadStream {
  core::Secret key;             // 32-byte content key of this stream's blocks
  std::uint64_t first_file = 0; // index of the first file it carries
  std::uint64_t end_file = 0;   // one past the last file it carries
  std::uint64_t sealed_size = 0;
  std::uint64_t size = 0; // plaintext bytes: the sum of its files' sizes
};

// The streams that hold the list's files, in list order: one stream over all files for `sealed_size` alone,
// one per file (each with the file's own key) for `sealed_sizes` alone. Every other answer, and every size
// that is not the sealed size of its plaintext, fails with the AnswerError "What is stored does not match
// the file list.".
Result<std::vector<DownloadStream>> check_stored(const core::LinkKeys& keys, const core::Manifest& list,
                                                 std::optional<std::uint64_t> sealed_size,
                                                 const std::optional<std::vector<std::uint64_t>>& sealed_sizes);

// Where a download writes: the output folder, whether existing targets may be written over, and the
// mode of `safe_output_path` (`get` always replaces).
struct Placement {
  std::filesystem::path folder;
  bool force = false;
  Replace replace = Replace::yes;
};

// The targets planned so far in one command, compared as the file system written to compares names: with letter
// case ignored, or byte for byte. Files are written one after another, each moved into place before the next
// starts, so a part file may stand where a later file goes; on a target planned before, it would take that
// finished file's place.
class PlannedTargets {
public:
  explicit PlannedTargets(platform::LetterCase letter_case) : m_letter_case(letter_case) {}

  // Plans the target. Gives the path, as the user reads it, on which it meets a file planned before: the target
  // itself, planned before for another `owner` or for none, or its part file, which would stand on a target
  // planned before. Nothing when the target may be written.
  [[nodiscard]] std::optional<std::string> plan(const std::filesystem::path& target,
                                                std::optional<std::string_view> owner = std::nullopt);

private:
  std::string compared(const std::filesystem::path& path) const;

  platform::LetterCase m_letter_case;
  std::unordered_map<std::string, std::optional<std::string>> m_targets; // compared target -> its owner
};

// The output path of every file of the list, in list order. Fails on the first file that cannot be placed:
// a name `safe_output_path` refuses (AnswerError), a target on a path already planned or a part file on the
// target of a file before it (or its own), letter case ignored (AnswerError), or, without `force`, a target
// that is there already (Message).
Result<std::vector<std::filesystem::path>> plan_output_paths(const core::Manifest& list, const Placement& placement);

// The file a target is written to until its fingerprint matches: the target's name + ".velmorix-part", in
// the same folder. A name too long for that keeps only its longest start that fits 255 bytes with the suffix,
// cut between characters, and one character less where that would give the target's own name.
std::filesystem::path part_file_path(const std::filesystem::path& target);

// For each target, in order, whether its part file, or a folder it is written in, is the part path of a target
// before it, as the file system compares paths (names cut to fit share one part file). Such a file may be
// started only once the files before it are in place.
std::vector<bool> part_path_used_before(std::span<const std::filesystem::path> targets);

} // namespace velmorix::cli
