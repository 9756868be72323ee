// commands: the command tree (parsed with CLI11, help written by us) and the records a parse fills.
// Parsing is a function of the arguments and VELMORIX_SERVER; it prints nothing and ends nothing itself.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmorix::cli {

struct SendArgs {
  std::vector<std::filesystem::path> paths; // one or more, in the order given
  bool keep = false;
  bool temporary = false;
  std::optional<std::string> expires; // as typed; read by the send command
  std::optional<std::uint32_t> downloads;
  bool password = false;
  std::optional<std::filesystem::path> password_file;
  bool no_note = false;
  bool json = false;
  bool operator==(const SendArgs&) const = default;
};

struct GetArgs {
  std::string link;
  std::filesystem::path output{"."};
  bool force = false;
  std::optional<std::filesystem::path> password_file;
  bool operator==(const GetArgs&) const = default;
};

// A `files` subcommand. Paths in My files are texts; local files and folders are paths.
struct FilesCommand {
  struct Ls {
    std::optional<std::string> path; // none: the top of My files
    bool trash = false;
    bool json = false;
    bool operator==(const Ls&) const = default;
  };
  struct Put {
    std::vector<std::filesystem::path> paths;
    std::string to; // "": the top of My files
    bool operator==(const Put&) const = default;
  };
  struct Get {
    std::vector<std::string> paths;
    std::filesystem::path output{"."};
    bool force = false;
    bool operator==(const Get&) const = default;
  };
  struct Mkdir {
    std::string path;
    bool operator==(const Mkdir&) const = default;
  };
  struct Mv {
    std::string from;
    std::string to;
    bool operator==(const Mv&) const = default;
  };
  struct Rm {
    std::vector<std::string> paths;
    bool for_good = false;
    bool operator==(const Rm&) const = default;
  };
  struct Restore {
    std::vector<std::string> names;
    bool operator==(const Restore&) const = default;
  };
  struct Share {
    std::vector<std::string> paths;
    std::string expires{"7d"}; // as typed, "never" included
    std::optional<std::uint32_t> downloads;
    bool password = false;
    bool operator==(const Share&) const = default;
  };
  struct Shares {
    bool json = false;
    bool operator==(const Shares&) const = default;
  };
  struct Unshare {
    std::string link; // a whole link or its id, unchecked
    bool operator==(const Unshare&) const = default;
  };
  std::variant<Ls, Put, Get, Mkdir, Mv, Rm, Restore, Share, Shares, Unshare> value;
  bool operator==(const FilesCommand&) const = default;
};

struct Command {
  struct Login {
    bool operator==(const Login&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  struct Whoami {
    bool operator==(const Whoami&) const = default;
  };
  struct Send {
    SendArgs args;
    bool operator==(const Send&) const = default;
  };
  struct Get {
    GetArgs args;
    bool operator==(const Get&) const = default;
  };
  struct Links {
    bool json = false;
    bool operator==(const Links&) const = default;
  };
  struct Delete {
    std::string link;
    bool operator==(const Delete&) const = default;
  };
  struct Files {
    FilesCommand command;
    bool operator==(const Files&) const = default;
  };
  std::variant<Login, Logout, Whoami, Send, Get, Links, Delete, Files> value;
  bool operator==(const Command&) const = default;
};

struct Cli {
  std::string server; // --server, else VELMORIX_SERVER when set and not empty, else the built-in address
  std::optional<std::filesystem::path> key_file;
  Command command;
  bool operator==(const Cli&) const = default;
};

// A command line that names no command to run: what to print on each stream and the exit status
// (0 after help or the version was asked for, 2 for a usage error or the help shown when nothing was given).
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
  bool operator==(const ParseExit&) const = default;
};

// Parses the arguments after the program's name; `server_env` is VELMORIX_SERVER (empty counts as not set).
tl::expected<Cli, ParseExit> parse_arguments(const std::vector<std::string>& args,
                                             const std::optional<std::string>& server_env);

// parse_arguments on the process's own arguments and environment.
tl::expected<Cli, ParseExit> parse_cli(int argc, char** argv);

} // namespace velmorix::cli
