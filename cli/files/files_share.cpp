#include "cli/files/files_share.hpp"

namespace velmorix::cli {

// TO BE BUILT: the share, shares and unshare branches; until then they refuse as every unbuilt subcommand did.
Result<void> files_share(VaultTree&, const FilesCommand::Share&) {
  return fail("The files share command is not available in this build.");
}

Result<void> files_shares(const VaultTree&, const FilesCommand::Shares&) {
  return fail("The files shares command is not available in this build.");
}

Result<void> files_unshare(const VaultTree&, const FilesCommand::Unshare&) {
  return fail("The files unshare command is not available in this build.");
}

} // namespace velmorix::cli
