// receive_part_file: the file a download writes a target into until its fingerprint matches. It belongs to the
// run that made it, from its making until it is moved into place or removed: its handle holds a lock all that
// time, what stands at a part path is removed only when no live run holds it, and a move or a removal first
// checks that the part path still names this run's file.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/platform_file.hpp"

#include <filesystem>
#include <functional>

namespace velmorix::cli {

// Whether the final move may replace a file at the target (`--force`).
enum class Overwrite { no, yes };

// One part file of this run, open for writing and locked; removed when dropped unless it was moved into place.
class PartFile {
public:
  // The part file of `target` (`part_file_path`), made new once what an ended run left there is gone (a link
  // itself, never what it points to). The target's folder must be there. When the process has too many files
  // open, `make_room`, if given, is called to close some, and the making is tried once more. Fails with "{} is
  // being written by another download." (the target) when a live run holds what is there, which is then left
  // as it is, or with "{}: {}" (the part file, the system's error).
  static Result<PartFile> make(const std::filesystem::path& target, const std::function<void()>& make_room = {});

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Removes the part file, when the part path still names it, and then lets go of it.
  ~PartFile();

  platform::File& handle() { return m_handle; }
  const std::filesystem::path& target() const { return m_target; }

  // Moves the part file to the target and then lets go of it; without Overwrite::yes a file at the target is
  // never replaced. Fails, moving nothing, with "{} was not kept: another program replaced its part file while
  // it was written." when the part path no longer names this file, "{} is there already. Choose another folder
  // with -o, or write over it with --force." for a file that came to the target, or "{}: {}" (the target, the
  // system's error).
  Result<void> move_into_place(Overwrite overwrite);

private:
  PartFile(std::filesystem::path target, std::filesystem::path part, platform::File handle);
  void remove();

  std::filesystem::path m_target;
  std::filesystem::path m_part;
  platform::File m_handle; // closed once the file is moved or removed
};

} // namespace velmorix::cli
