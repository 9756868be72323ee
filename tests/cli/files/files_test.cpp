#include "cli/files/files.hpp"

#include "cli/service/api_error.hpp"

#include <gtest/gtest.h>

namespace velmorix::cli {
namespace {

TEST(FilesCommand, NoSubcommandIsBuiltYet) {
  const struct {
    FilesCommand command;
    const char* name;
  } cases[] = {
      {{FilesCommand::Ls{}}, "ls"},           {{FilesCommand::Put{}}, "put"},     {{FilesCommand::Get{}}, "get"},
      {{FilesCommand::Mkdir{}}, "mkdir"},     {{FilesCommand::Mv{}}, "mv"},       {{FilesCommand::Rm{}}, "rm"},
      {{FilesCommand::Restore{}}, "restore"}, {{FilesCommand::Share{}}, "share"}, {{FilesCommand::Shares{}}, "shares"},
      {{FilesCommand::Unshare{}}, "unshare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = files_command(Cli{}, c.command);
    ASSERT_FALSE(done);
    EXPECT_EQ(text(done.error()), "The files " + std::string(c.name) + " command is not available in this build.");
  }
}

} // namespace
} // namespace velmorix::cli
