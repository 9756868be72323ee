// help: the help and usage texts of the command tree, rendered from its definition.
// Pure: the texts depend on the definition and the VELMORIX_SERVER value passed in.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmorix::cli {

// What an argument takes: nothing (a flag), a text, a path or a decimal u32.
enum class ArgKind { Flag, Text, Path, U32 };

// One argument of a command: an option (with a long name) or a positional.
struct ArgDef {
  std::string id;
  std::string long_name; // empty for a positional
  char short_name = 0;
  std::string value_name;
  ArgKind kind = ArgKind::Flag;
  bool required = false;
  bool many = false;
  std::optional<std::string> default_value;
  std::string help;
  std::string env; // shown in the help; the value itself is passed in
};

// One command of the tree, with its arguments and subcommands.
struct CommandDef {
  std::string name;
  std::string about;
  std::vector<ArgDef> args;
  std::vector<std::pair<std::string, std::string>> conflicts; // ids, either way round
  std::vector<CommandDef> commands;
  bool command_required = false; // and the help instead when nothing at all was given
  std::string version;
  std::string after_help;
};

// The parser's own `help` command, as every list of commands shows it.
inline constexpr char k_help_about[] = "Print this message or the help of the given subcommand(s)";
inline constexpr char k_help_command[] = "help";

// How the help and the errors name an argument: "<NAME>", "[NAME]...", "--flag" or "--option <VALUE>".
std::string display(const ArgDef& a);

// The usage line of the command at `path` (the program's name first), "[OPTIONS]" included when it has
// options of its own or `with_globals`.
std::string usage(const std::vector<std::string>& path, const CommandDef& def, bool with_globals);

// The whole help of the command at `path`: about, usage, commands, arguments, options (`globals` after its
// own, with the value of VELMORIX_SERVER where an option names it) and the after-help.
std::string render_help(const std::vector<std::string>& path, const CommandDef& def, const std::vector<ArgDef>& globals,
                        const std::optional<std::string>& server_env);

} // namespace velmorix::cli
