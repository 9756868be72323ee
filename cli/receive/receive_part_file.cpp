#include "cli/receive/receive_part_file.hpp"

#include "cli/base/lib.hpp"
#include "cli/base/platform.hpp"
#include "cli/receive/receive_plan.hpp"

#include <system_error>
#include <utility>

namespace velmorix::cli {

namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) { return platform::path_text(path); }
tl::unexpected<CliError> file_error(const fs::path& path, const std::error_code& error) {
  return fail(shown(path) + ": " + error.message());
}

} // namespace

Result<PartFile> PartFile::make(const fs::path& target, const std::function<void()>& make_room) {
  fs::path part = part_file_path(target);
  bool room_made = false;
  const auto made_room = [&](const std::error_code& error) {
    if (room_made || !make_room ||
        (error != std::errc::too_many_files_open && error != std::errc::too_many_files_open_in_system)) {
      return false;
    }
    make_room();
    room_made = true;
    return true;
  };
  // A part file left by a run that was ended (an interrupt ends the process at once) would block every later
  // try, so it goes; one that a live run holds is that run's, and planning keeps part paths off the files this
  // run finished before. A name taken between the clearing and the making is looked at once more.
  for (int round = 1;; ++round) {
    const auto cleared = platform::remove_unlocked(part);
    if (!cleared) {
      if (made_room(cleared.error())) {
        continue;
      }
      return file_error(part, cleared.error());
    }
    if (*cleared == platform::Cleared::locked) {
      return fail(shown(target) + " is being written by another download.");
    }
    auto made = platform::create_locked(part);
    if (made) {
      return PartFile(target, std::move(part), std::move(*made));
    }
    if (made_room(made.error())) {
      continue;
    }
    if (made.error() != std::errc::file_exists || round >= 3) {
      return file_error(part, made.error());
    }
  }
}

PartFile::PartFile(fs::path target, fs::path part, platform::File handle)
    : m_target(std::move(target)), m_part(std::move(part)), m_handle(std::move(handle)) {}

PartFile::PartFile(PartFile&& other) noexcept
    : m_target(std::move(other.m_target)), m_part(std::move(other.m_part)), m_handle(std::move(other.m_handle)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    remove();
    m_target = std::move(other.m_target);
    m_part = std::move(other.m_part);
    m_handle = std::move(other.m_handle);
  }
  return *this;
}

PartFile::~PartFile() { remove(); }

void PartFile::remove() {
  if (!m_handle.is_open()) {
    return;
  }
  // Only this run's file goes: another program may have put one of its own at the path. The lock is let go
  // last, so no other run takes the name before the file is gone.
  if (const auto here = m_handle.is_at(m_part); here && *here) {
    (void)platform::remove_file(m_part);
  }
  (void)m_handle.close();
}

Result<void> PartFile::move_into_place(Overwrite overwrite) {
  const auto here = m_handle.is_at(m_part);
  if (!here) {
    return file_error(m_target, here.error());
  }
  if (!*here) {
    return fail(shown(m_target) + " was not kept: another program replaced its part file while it was written.");
  }
  // Without Overwrite::yes the move never replaces a file: one that appeared at the target during the download
  // is not the user's to lose.
  const auto moved = overwrite == Overwrite::yes ? platform::rename_replacing(m_part, m_target)
                                                 : platform::move_no_replace(m_part, m_target);
  if (!moved) {
    if (overwrite == Overwrite::no && moved.error() == std::errc::file_exists) {
      return fail(shown(m_target) + " is there already. Choose another folder with -o, or write over it with --force.");
    }
    return file_error(m_target, moved.error());
  }
  // Held until it is in place: before, another run would find it unlocked and take the name.
  if (const auto closed = m_handle.close(); !closed) {
    return file_error(m_target, closed.error());
  }
  return {};
}

} // namespace velmorix::cli
