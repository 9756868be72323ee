#include "cli/files/files_put.hpp"

namespace velmorix::cli {

// TO BE BUILT: the put branch; until then it refuses as every unbuilt subcommand did.
Result<void> files_put(VaultTree&, const FilesCommand::Put&) {
  return fail("The files put command is not available in this build.");
}

} // namespace velmorix::cli
