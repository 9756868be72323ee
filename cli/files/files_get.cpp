#include "cli/files/files_get.hpp"

namespace velmorix::cli {

// TO BE BUILT: the get branch; until then it refuses as every unbuilt subcommand did.
Result<void> files_get(VaultTree&, const FilesCommand::Get&) {
  return fail("The files get command is not available in this build.");
}

} // namespace velmorix::cli
