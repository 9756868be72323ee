#include "cli/files/files_get.hpp"

#include "cli/base/console.hpp"
#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/progress.hpp"
#include "cli/files/files_open.hpp"
#include "cli/files/files_selection.hpp"
#include "cli/receive/receive_download.hpp"
#include "cli/receive/receive_plan.hpp"
#include "cli/service/api.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmorix::cli {

namespace {

namespace fs = std::filesystem;

Result<void> make_parent(const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (auto made = platform::make_folders(folder); !made) {
    return fail(platform::path_text(folder) + ": " + made.error().message());
  }
  return {};
}

// Opens, unlocks and downloads one stored file to `target`.
Result<void> download_file(const VaultTree& tree, const StoredFile& file, const fs::path& target, bool force,
                           ProgressSink& progress) {
  TRY_ASSIGN(const auto opened, open_stored_file(tree, file));
  // The answer is one storage address, read as every one-address answer is.
  TRY_ASSIGN(auto reply, post_for_url(tree.session().connection, "/api/v1/files/unlock",
                                      nlohmann::json{{"auth", opened.auth}, {"id", file.id}}));
  std::vector<DownloadSource> sources;
  sources.push_back({DownloadSource::Direct{std::move(reply.url)}});
  const std::vector<fs::path> paths{target};
  // Only slowed sources send `auth`, and a stored file is always fetched directly.
  return download_streams(DownloadJob{std::move(sources), tree.session(), core::show_id(opened.id), "",
                                      opened.list.files, opened.streams, paths, progress,
                                      force ? Overwrite::yes : Overwrite::no});
}

} // namespace

Result<void> files_get(VaultTree& tree, const FilesCommand::Get& get) {
  // Kept for the whole command, as `get` keeps them for one link: without it two stored files that land on one
  // file would replace each other under --force. The same stored file named twice may go to its path again.
  // Only a real clash on this system's disk counts: My files may hold Docs beside docs, and Linux holds both.
  PlannedTargets planned(platform::file_name_letter_case());
  for (const auto& path : get.paths) {
    TRY_ASSIGN(const auto selection, select_files(tree, path));
    for (const auto& [name, file] : selection) {
      const auto target = safe_output_path(get.output, name, Replace::yes);
      if (!target) {
        return fail(name + " cannot be written here.");
      }
      if (const auto clash = planned.plan(*target, file->id)) {
        return fail("Two stored files would be written to " + *clash + ".");
      }
      TRY(make_parent(*target));
      Progress progress("Downloading");
      if (!get.force && platform::path_status(*target)) {
        return fail(platform::path_text(*target) + " is there already. Write over it with --force.");
      }
      TRY(download_file(tree, *file, *target, get.force, progress));
      print(Stream::out, platform::path_text(*target) + "\n");
    }
  }
  return {};
}

} // namespace velmorix::cli
