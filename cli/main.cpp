#include "cli/base/console.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/progress.hpp"
#include "cli/files/files.hpp"
#include "cli/front/account_commands.hpp"
#include "cli/front/commands.hpp"
#include "cli/receive/receive.hpp"
#include "cli/send/send.hpp"
#include "cli/service/api_error.hpp"
#include "core/error.hpp"

#include <cstdlib>
#include <string>

namespace {

using velmorix::cli::Cli;
using velmorix::cli::CliError;
using velmorix::cli::Command;
using velmorix::cli::Result;
using velmorix::cli::Stream;

// A broken invariant names what should have held and ends the program with 101.
[[noreturn]] void stop_on_invariant(const char* what) {
  velmorix::cli::print(Stream::err, std::string("velmorix: internal error: ") + what + "\n");
  std::_Exit(101);
}

// One handler per command; each gets what it reads and nothing more.
struct Dispatch {
  const Cli& cli;

  Result<void> operator()(const Command::Login&) const { return velmorix::cli::login(cli); }
  Result<void> operator()(const Command::Logout&) const { return velmorix::cli::logout(); }
  Result<void> operator()(const Command::Whoami&) const { return velmorix::cli::whoami(cli); }
  Result<void> operator()(const Command::Send& send) const { return velmorix::cli::send_files(cli, send.args); }
  Result<void> operator()(const Command::Get& get) const { return velmorix::cli::receive_link(cli, get.args); }
  Result<void> operator()(const Command::Links& links) const { return velmorix::cli::links(links.json); }
  Result<void> operator()(const Command::Delete& del) const { return velmorix::cli::delete_link(cli, del.link); }
  Result<void> operator()(const Command::Files& files) const {
    return velmorix::cli::files_command(cli, files.command);
  }
};

// Parses, runs the one command, and prints the one error line; returns the exit status.
int run(int argc, char** argv) {
  auto cli = velmorix::cli::parse_cli(argc, argv);
  if (!cli) {
    velmorix::cli::print(Stream::out, cli.error().out);
    velmorix::cli::print(Stream::err, cli.error().err);
    return cli.error().status;
  }
  const Result<void> done = std::visit(Dispatch{*cli}, cli->command.value);
  if (!done) {
    velmorix::cli::end_progress_line();
    const std::string line = "velmorix: " + velmorix::cli::text(done.error()) + "\n";
    velmorix::cli::print(Stream::err, line);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // First: a closed standard output would otherwise be the number of the next socket, and the link be sent there.
  velmorix::cli::platform::fill_closed_standard_streams();
  velmorix::cli::platform::set_up_standard_streams();
  velmorix::core::set_invariant_handler(stop_on_invariant);
  velmorix::cli::platform::return_large_buffers();
  velmorix::cli::platform::raise_open_file_limit();
  return run(argc, argv);
}
