#include "cli/files/files_put.hpp"

#include "cli/base/console.hpp"
#include "cli/base/progress.hpp"
#include "cli/files/files_mkdir.hpp"
#include "cli/files/files_navigation.hpp"
#include "cli/files/files_put_file.hpp"
#include "cli/send/send_gather.hpp"

#include <memory>
#include <string>
#include <vector>

namespace velmorix::cli {

namespace {

// The folder a gathered file goes into: the --to folder, or the folders of its gathered name below it.
Result<std::string> target_folder(VaultTree& tree, const std::string& to_id, const std::string& gathered) {
  const std::size_t slash = gathered.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return to_id;
  }
  const std::string below = gathered.substr(0, slash);
  const std::string to_path = path_of(tree, to_id);
  return make_folder_path(tree, to_path.empty() ? below : to_path + "/" + below);
}

} // namespace

Result<void> files_put(VaultTree& tree, const FilesCommand::Put& put) {
  TRY_ASSIGN(const auto to_id, make_folder_path(tree, put.to));
  for (const auto& path : put.paths) {
    // Alone, so the limits and the empty-folder refusal hold for each argument by itself.
    TRY_ASSIGN(const auto files, gather_files({path}));
    for (const auto& file : files) {
      TRY_ASSIGN(const auto folder, target_folder(tree, to_id, file.name));
      const ProgressFn progress = progress_fn(std::make_shared<Progress>("Uploading"));
      TRY_ASSIGN(const auto name, put_file(tree, file, folder, progress));
      const std::string folder_path = path_of(tree, folder);
      print(Stream::out, (folder_path.empty() ? name : folder_path + "/" + name) + "\n");
    }
  }
  return {};
}

} // namespace velmorix::cli
