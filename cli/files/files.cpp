#include "cli/files/files.hpp"

#include <string>

namespace velmorix::cli {

namespace {

const char* files_name(const FilesCommand& files) {
  constexpr const char* names[] = {"ls", "put", "get", "mkdir", "mv", "rm", "restore", "share", "shares", "unshare"};
  return names[files.value.index()];
}

} // namespace

Result<void> files_command(const Cli&, const FilesCommand& command) {
  return fail("The files " + std::string(files_name(command)) + " command is not available in this build.");
}

} // namespace velmorix::cli
