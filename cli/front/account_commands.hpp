// account_commands: the commands the front carries out itself: login, logout, whoami, links, delete.
// Each prints its own output and returns success or the one error for the error line; main output that cannot
// be written is such an error.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/front/commands.hpp"

#include <string_view>

namespace velmorix::cli {

// Checks the key with the service, then keeps it.
Result<void> login(const Cli& cli);
// Forgets the kept key without contacting the service.
Result<void> logout();
// The six lines about the key in use and its account.
Result<void> whoami(const Cli& cli);
// The sent links, newest first, or as one JSON array in the file's order.
Result<void> links(bool json);
// Stops one sent link with its owner token and drops it from the record.
Result<void> delete_link(const Cli& cli, std::string_view link);

} // namespace velmorix::cli
