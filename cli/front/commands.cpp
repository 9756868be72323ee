/*
 * Turns the words of the command line into a `Cli` record, or into a `ParseExit` with the status
 * and text to end on. One definition made of `CommandDef` and `ArgDef` feeds the CLI11 parser, the
 * help, the usage errors and the records, tied together by argument ids. `parse_arguments` marks
 * the words, builds a `Level` beside each CLI11 command, parses, and follows the chosen levels
 * from the program down. `check_level` must pass on that chain before a `Reader` fills the
 * records, because the reading relies on required values being there and numbers being valid.
 */
#include "cli/front/commands.hpp"

#include "cli/front/help.hpp"

#include "cli/base/platform.hpp"

#include "core/unicode.hpp"

#include "core/error.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

namespace velmorix::cli {

namespace {

// ---- The definition: what each command takes, as the help shows it and the records read it.

ArgDef positional(std::string id, std::string value_name, ArgKind kind, bool required, bool many,
                  std::string help = {}) {
  // `long_name` stays empty, and that is how `add_arg` and `check_level` tell a positional from an
  // option.
  ArgDef a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.required = required;
  a.many = many;
  a.help = std::move(help);
  return a;
}

// The id and the long name are given apart because they can differ: `no_note` is the id the code
// asks for, "no-note" what the user types.
ArgDef flag(std::string id, std::string long_name, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.kind = ArgKind::Flag;
  a.help = std::move(help);
  return a;
}

// CLI11 is not told the default. `Reader::one` supplies it, so `given` still counts 0 for an
// option the user left out. An empty default is a default all the same: `--to` of `files put`
// reads as "" and not as missing.
ArgDef option(std::string id, std::string long_name, std::string value_name, ArgKind kind, std::string help = {},
              std::optional<std::string> default_value = std::nullopt, char short_name = 0) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.help = std::move(help);
  a.default_value = std::move(default_value);
  return a;
}

// The host of the built-in address, for the after-help: what stands between the scheme and the path.
std::string default_host() {
  std::string_view address = VELMORIX_DEFAULT_SERVER;
  const auto scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  return std::string(address.substr(0, address.find('/')));
}

// Defined on the program and accepted before or after any command or files subcommand.
std::vector<ArgDef> global_args() {
  // `parse_arguments` applies the server's default and its environment variable itself, since
  // `Reader::one` looks for defaults among a command's own arguments and not among these.
  ArgDef server = option("server", "server", "SERVER", ArgKind::Text, "The Velmorix server", VELMORIX_DEFAULT_SERVER);
  server.env = "VELMORIX_SERVER";
  return {server, option("key_file", "key-file", "FILE", ArgKind::Path, "Read the API key from this file instead")};
}

// With `commands` left empty, `build` stops at such a command and gives it no `help` child.
CommandDef leaf(std::string name, std::string about, std::vector<ArgDef> args = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// The names and ids here are matched as strings in `files_record`. A command added here needs a
// branch there, or it runs into the invariant at the end of that function.
CommandDef files_subcommands(CommandDef files) {
  files.commands.push_back(
      leaf("ls", "List a folder, or the Trash",
           {positional("path", "PATH", ArgKind::Text, false, false), flag("trash", "trash"), flag("json", "json")}));
  files.commands.push_back(
      leaf("put", "Upload files or folders",
           {positional("paths", "PATHS", ArgKind::Path, true, true),
            option("to", "to", "FOLDER", ArgKind::Text, "The folder of My files to put them in", "")}));
  files.commands.push_back(
      leaf("get", "Download files or folders",
           {positional("paths", "PATHS", ArgKind::Text, true, true),
            option("output", "output", "FOLDER", ArgKind::Path, {}, ".", 'o'), flag("force", "force")}));
  files.commands.push_back(leaf("mkdir", "Make a folder, and any on the way to it",
                                {positional("path", "PATH", ArgKind::Text, true, false)}));
  files.commands.push_back(leaf(
      "mv", "Rename or move. Into a folder that is there, or to a new name",
      {positional("from", "FROM", ArgKind::Text, true, false), positional("to", "TO", ArgKind::Text, true, false)}));
  files.commands.push_back(
      leaf("rm", "Put in the Trash, or delete for good",
           {positional("paths", "PATHS", ArgKind::Text, true, true), flag("for_good", "for-good")}));
  files.commands.push_back(
      leaf("restore", "Bring back from the Trash", {positional("names", "NAMES", ArgKind::Text, true, true)}));
  // `expires` has a default here, so the record always holds a text. The option of the same name
  // on `send` has none, and its record keeps it optional.
  files.commands.push_back(leaf("share", "Share files or folders as one link",
                                {positional("paths", "PATHS", ArgKind::Text, true, true),
                                 option("expires", "expires", "TIME", ArgKind::Text,
                                        "When the link ends: from 1h to 365d, as 12h or 7d, or never", "7d"),
                                 option("downloads", "downloads", "N", ArgKind::U32), flag("password", "password")}));
  files.commands.push_back(leaf("shares", "The share links of My files", {flag("json", "json")}));
  files.commands.push_back(leaf("unshare", "Stop a share link",
                                {positional("link", "LINK", ArgKind::Text, true, false, "The link, or its id")}));
  return files;
}

// `command_record` matches these names and ids in the same way `files_record` does for the
// commands below `files`.
CommandDef command_subcommands(CommandDef program) {
  program.commands.push_back(leaf(
      "login",
      "Keep an API key on this computer. It is read from the terminal without being shown, or from standard input"));
  program.commands.push_back(leaf("logout", "Forget the key `login` kept"));
  program.commands.push_back(leaf("whoami", "Show the account and the key in use"));
  const std::string password_file_help = "Read the link's password from the first line of this file";
  CommandDef send = leaf(
      "send", "Send files or folders as a link",
      {positional("paths", "PATHS", ArgKind::Path, true, true),
       flag("keep", "keep",
            "Keep the link on the account's plan until it is deleted. What a plan that keeps files does unless told "
            "otherwise, as the site does"),
       flag("temporary", "temporary", "Let the link end 10 days after its last download, as links without a plan do"),
       option("expires", "expires", "TIME", ArgKind::Text,
              "End the link after this long: from 5m to 7d, as 30m, 12h or 7d"),
       option("downloads", "downloads", "N", ArgKind::U32, "End the link after this many downloads"),
       flag("password", "password", "Ask for a password for the link"),
       option("password_file", "password-file", "FILE", ArgKind::Path, password_file_help),
       flag("no_note", "no-note", "Do not list the link with the account's links"),
       flag("json", "json", "Print what was sent as JSON")});
  // Pairs of ids, each written one way round, as the check asks whether both were given. The first
  // pair that matches is the one reported: `--keep --temporary --expires 1h` complains of keep and
  // expires.
  send.conflicts = {
      {"keep", "expires"}, {"keep", "temporary"}, {"temporary", "expires"}, {"password_file", "password"}};
  program.commands.push_back(std::move(send));
  program.commands.push_back(
      leaf("get", "Download the files of a link",
           {positional("link", "LINK", ArgKind::Text, true, false),
            option("output", "output", "FOLDER", ArgKind::Path, "Where to write the files", ".", 'o'),
            flag("force", "force", "Write over files that are there already"),
            option("password_file", "password-file", "FILE", ArgKind::Path, password_file_help)}));
  program.commands.push_back(leaf("links", "The links this computer sent", {flag("json", "json")}));
  program.commands.push_back(leaf("delete", "Stop a link this computer sent: it opens nothing from then on",
                                  {positional("link", "LINK", ArgKind::Text, true, false, "The link, or its id")}));
  CommandDef files;
  files.name = "files";
  // `velmorix files` alone is then an error that shows the help of `files`.
  files.command_required = true;
  files = files_subcommands(std::move(files));
  files.about = "My files";
  program.commands.push_back(std::move(files));
  return program;
}

// The version must not be empty: `build` adds the version flag only when there is one, and
// `parse_arguments` reads the program's flag without a null check.
CommandDef cli_command() {
  CommandDef program;
  program.name = "velmorix";
  program = command_subcommands(std::move(program));
  program.command_required = true;
  program.version = VELMORIX_VERSION;
  program.about =
      "Send and receive Velmorix links, and use My files. Files are encrypted and decrypted on this computer.";
  program.after_help =
      "A key is made on the account page (" + default_host() +
      "/account), on a paid plan. Run `velmorix login` once, or give the key in VELMORIX_KEY or with --key-file.";
  return program;
}

// The parser's own `help` command, as the help lists it.
CommandDef help_command() {
  // Takes any number of words, so that `help files ls` can name a command below another.
  CommandDef help =
      leaf(k_help_command, k_help_about,
           {positional("command", "COMMAND", ArgKind::Text, false, true, "Print help for the subcommand(s)")});
  return help;
}

// ---- Escaping what CLI11 would otherwise misread.

// CLI11 hands the words after "--" back to the parent command once a command's positionals are filled, and reads
// "++" as the end of a command; both would lose the user's words. Such words are passed marked and unmarked on
// reading. Words that begin with the mark are marked too, so unmarking is exact.
constexpr char k_mark = '\x01';

// Gives the words in their order, without the first "--". `send -- -a ++` becomes `send`, a marked
// "-a" and a marked "++", which CLI11 takes as plain values.
std::vector<std::string> marked_for_parsing(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool only_positionals = false;
  for (const auto& arg : args) {
    // Only the first "--" divides; a second one is a value and is marked like the other words
    // after it.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (only_positionals || arg == "++" || (!arg.empty() && arg.front() == k_mark)) {
      out.push_back(k_mark + arg);
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') {
      // CLI11 would keep the '=' of "-o=out" in the value.
      out.push_back(arg.substr(0, 2));
      // "-o=out" becomes "-o" and "out". "-o=" has three characters, so this passes an empty word
      // and the option gets an empty value.
      out.push_back(arg.substr(3));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

// Takes off one mark at most. A word that came with a mark of its own was given a second, so it
// returns as it was typed.
std::string unmarked(std::string word) {
  if (!word.empty() && word.front() == k_mark) {
    word.erase(0, 1);
  }
  return word;
}

// Decimal digits only: CLI11's own integer reading would take "010" as octal and "0x10" as hex.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  // 4294967295 has ten digits. The limit also keeps the sum below far from overflowing 64 bits; it
  // counts leading zeros, so eleven digits are refused whatever their value.
  if (text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // "42" goes from 0 to 4, then to 4 * 10 + 2 = 42.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too many for 32 bits: 4294967296 stops here, where the cast would turn
  // it into 0.
  if (value > 4294967295u) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// ---- The CLI11 tree built from the definition.

struct Level {
  // Points into the `Parser`'s `program` or `help`, which must stay where they are while the tree
  // is in use.
  const CommandDef* def = nullptr;
  std::vector<std::string> path; // velmorix, files, ls
  bool is_help = false;
  // Owned by CLI11's tree under `Parser::root`, as are the options below.
  CLI::App* app = nullptr;
  std::map<std::string, CLI::Option*> options; // by id, the global ones included
  CLI::Option* help_flag = nullptr;
  CLI::Option* version_flag = nullptr;
  // Held by pointer so that a child keeps its address as the list grows: callbacks and `parent`
  // refer to levels by address.
  std::vector<std::unique_ptr<Level>> children;
  // Null for the program itself.
  Level* parent = nullptr;
  std::size_t words_after = 0; // how many words followed this command's name
};

// The levels point into the definitions beside them, and `last_started` points at `top`, so a
// `Parser` must not be copied or moved once it exists.
struct Parser {
  CommandDef program = cli_command();
  // One definition serves the `help` child of every command that has subcommands.
  CommandDef help = help_command();
  std::vector<ArgDef> globals = global_args();
  CLI::App root{"", "velmorix"};
  Level top;
  // The last command CLI11 began to read. When the parse throws, the usage error is told in its
  // name.
  Level* last_started = &top;
};

// A name without dashes makes a CLI11 positional; one with dashes makes an option, as
// "-o,--output" for a short name 'o' and a long name "output".
CLI::Option* add_arg(CLI::App& app, const ArgDef& a) {
  CLI::Option* opt = nullptr;
  if (a.long_name.empty()) {
    opt = app.add_option(a.id);
    if (a.many) {
      // A negative count lets the positional take as many words as there are.
      opt->expected(-1);
    }
  } else {
    const std::string names =
        (a.short_name != 0 ? std::string("-") + a.short_name + "," : std::string()) + "--" + a.long_name;
    if (a.kind == ArgKind::Flag) {
      opt = app.add_flag(names);
      // Makes CLI11 refuse a value such as `--json=false`; `parse_error_text` then words the
      // error.
      opt->disable_flag_override();
    } else {
      opt = app.add_option(names);
    }
  }
  // Every value is kept, so a repeated option is found and refused here rather than silently replaced.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return opt;
}

// Fills one level and calls itself for its children. `level` and `parser` are caught by reference
// in the callback, so both must outlive the parse.
void build(Parser& parser, Level& level, CLI::App& app, const CommandDef& def, bool is_help) {
  level.def = &def;
  level.app = &app;
  level.is_help = is_help;
  // Words CLI11 cannot place are then kept in `remaining()` instead of throwing, which lets
  // `check_level` word the error.
  app.allow_extras();
  // CLI11 reads "/name" as an option on Windows by default; here it is a path ("/tmp/x" is one there too), and
  // options are spelled the same on every system.
  app.allow_windows_style_options(false);
  // This flag makes the parse throw `CallForHelp`, which `parse_arguments` catches.
  app.set_help_flag("-h,--help", "Print help");
  level.help_flag = app.get_help_ptr();
  // CLI11 calls this as it starts on a command, with the number of words still to read. A
  // subcommand starts after its parent, so the deepest one started is what stays in
  // `last_started`.
  app.preparse_callback([&parser, &level](std::size_t words) {
    level.words_after = words;
    parser.last_started = &level;
  });
  for (const auto& a : def.args) {
    level.options[a.id] = add_arg(app, a);
  }
  // `help` gets neither the global options nor subcommands, so an option such as `--server` after
  // it is left over and reported as unexpected.
  if (is_help) {
    return;
  }
  // Each level gets its own CLI11 option for a global argument, which is why one can stand before
  // or after the command. `parse_arguments` adds the counts up along the chain.
  for (const auto& a : parser.globals) {
    level.options[a.id] = add_arg(app, a);
  }
  if (!def.version.empty()) {
    level.version_flag = app.add_flag("-V,--version");
  }
  if (def.commands.empty()) {
    return;
  }
  // At most one command: a later word that names a command is then a value, as in `send get`.
  app.require_subcommand(0, 1);
  // The level is built before it joins the list. Moving the `unique_ptr` leaves the `Level` itself
  // in place, so the reference its callback took stays good.
  const auto add_child = [&](const CommandDef& child_def, bool child_is_help) {
    auto child = std::make_unique<Level>();
    child->parent = &level;
    child->path = level.path;
    child->path.push_back(child_def.name);
    CLI::App* sub = app.add_subcommand(child_def.name, child_def.about);
    build(parser, *child, *sub, child_def, child_is_help);
    level.children.push_back(std::move(child));
  };
  for (const auto& c : def.commands) {
    add_child(c, false);
  }
  add_child(parser.help, true);
}

// ---- Reading the parse.

ParseExit usage_error(const Level& level, const std::string& message) {
  // Status 2 marks wrong usage. The first text stays empty because nothing here is the output that
  // was asked for.
  return {2, "",
          "error: " + message + "\n\nUsage: " + usage(level.path, *level.def, !level.is_help) +
              "\n\nFor more information, try '--help'.\n"};
}

// A `help` level is shown without global options because `build` gave it none.
std::string level_help(const Level& level, const std::optional<std::string>& server_env) {
  return render_help(level.path, *level.def, level.is_help ? std::vector<ArgDef>{} : global_args(), server_env);
}

// The loop can stop at the first match, as a level accepts at most one subcommand. Null means the
// chain ends here.
Level* chosen_child(const Level& level) {
  for (const auto& child : level.children) {
    if (child->app->parsed()) {
      return child.get();
    }
  }
  return nullptr;
}

// Holds the program first and the innermost command last: `velmorix files ls` gives three levels,
// `velmorix login` two.
std::vector<Level*> chosen_chain(Level& top) {
  std::vector<Level*> chain{&top};
  while (Level* next = chosen_child(*chain.back())) {
    chain.push_back(next);
  }
  return chain;
}

// The command's own arguments are searched before the global ones. Null means neither list has the
// id; callers that use the result unchecked pass ids taken from the definition.
const ArgDef* find_arg(const Level& level, const std::vector<ArgDef>& globals, const std::string& id) {
  for (const auto* list : {&level.def->args, &globals}) {
    for (const auto& a : *list) {
      if (a.id == id) {
        return &a;
      }
    }
  }
  return nullptr;
}

// The words as the user typed them, in order, with the marks taken off. Read values through here
// and not from CLI11 directly, or a mark could end up in a file name.
std::vector<std::string> values(const Level& level, const std::string& id) {
  std::vector<std::string> out;
  const auto found = level.options.find(id);
  if (found == level.options.end()) {
    return out;
  }
  for (const auto& v : found->second->results()) {
    out.push_back(unmarked(v));
  }
  return out;
}

// For an option this counts its uses, for a positional its words. A default does not count, and an
// id the level lacks gives 0.
std::size_t given(const Level& level, const std::string& id) {
  const auto found = level.options.find(id);
  return found == level.options.end() ? 0 : found->second->count();
}

// The help named by the words after `help`, from the command that holds that `help`.
tl::expected<std::string, ParseExit> help_for_words(const Level& help, const std::optional<std::string>& server_env) {
  // For `velmorix help files ls` this starts at the program and steps to `files`, then `ls`.
  // `velmorix files help ls` starts at `files`. With no words it stays, and the help is the
  // parent's own.
  const Level* at = help.parent;
  for (const auto& word : values(help, "command")) {
    const Level* next = nullptr;
    for (const auto& child : at->children) {
      if (child->def->name == word) {
        next = child.get();
      }
    }
    // Also reached when a word follows a command that has no subcommands, as in `help login x`.
    if (next == nullptr) {
      return tl::unexpected(usage_error(help, "unrecognized subcommand '" + word + "'"));
    }
    at = next;
  }
  return level_help(*at, server_env);
}

// The usage errors that CLI11 leaves to us, in the order a reader meets them.
std::optional<ParseExit> check_level(const Parser& parser, const Level& level, const Level* child, bool nothing_given,
                                     const std::optional<std::string>& server_env) {
  // Gives the first fault of one level, or none. Leftover words come before missing arguments, so
  // a mistyped command is named as such and not reported as a missing one.
  const CommandDef& def = *level.def;
  for (const auto& extra : level.app->remaining()) {
    const std::string word = unmarked(extra);
    // `velmorix foo` is an unknown subcommand, `velmorix --foo` an unexpected argument. The test
    // for an empty word must come first, since `front()` needs a character.
    if (!def.commands.empty() && child == nullptr && (word.empty() || word.front() != '-')) {
      return usage_error(level, "unrecognized subcommand '" + word + "'");
    }
    return usage_error(level, "unexpected argument '" + word + "' found");
  }
  // Positionals are passed over because several words are normal there. Global options are counted
  // over the whole line in `parse_arguments`.
  for (const auto& a : def.args) {
    if (!a.long_name.empty() && given(level, a.id) > 1) {
      return usage_error(level, "the argument '" + display(a) + "' cannot be used multiple times");
    }
  }
  if (def.command_required && child == nullptr) {
    // A bare command gets its full help, still with status 2 and as error text. When something was
    // given, as in `velmorix --server x`, a short error is shown.
    if (nothing_given) {
      return ParseExit{2, "", level_help(level, server_env)};
    }
    return usage_error(level, "a subcommand is required but one was not provided");
  }
  for (const auto& a : def.args) {
    if (a.required && given(level, a.id) == 0) {
      return usage_error(level, "the following required argument was not provided: " + display(a));
    }
  }
  for (const auto& [first, second] : def.conflicts) {
    if (given(level, first) > 0 && given(level, second) > 0) {
      // Name them in the order they were given.
      const auto& order = level.app->parse_order();
      // `options.at` cannot fail here: both ids were just found to be given on this level.
      const auto at = [&](const std::string& id) {
        return std::find(order.begin(), order.end(), level.options.at(id)) - order.begin();
      };
      const auto* a = find_arg(level, parser.globals, first);
      const auto* b = find_arg(level, parser.globals, second);
      // For `--temporary --keep` the pair in the definition starts with keep, so the two are
      // swapped and the message names temporary first.
      if (at(second) < at(first)) {
        std::swap(a, b);
      }
      return usage_error(level, "the argument '" + display(*a) + "' cannot be used with '" + display(*b) + "'");
    }
  }
  for (const auto& [id, opt] : level.options) {
    // Not null, because `build` filled `level.options` from the same two lists that `find_arg`
    // searches.
    const ArgDef* a = find_arg(level, parser.globals, id);
    for (const auto& value : values(level, id)) {
      // Text alone must be UTF-8. A path is let through as it is, since a file name on disk need
      // not be.
      if (a->kind == ArgKind::Text && !core::is_utf8(value)) {
        return usage_error(level, "invalid UTF-8 was detected in the value of '" + display(*a) + "'");
      }
      // `Reader::optional_u32` depends on this check: after it, an empty result can only mean that
      // the option was not given.
      if (a->kind == ArgKind::U32 && !decimal_u32(value)) {
        return usage_error(level, "invalid value '" + value + "' for '" + display(*a) +
                                      "': a whole number from 0 to 4294967295 is needed");
      }
    }
  }
  return std::nullopt;
}

// ---- Filling the records.

struct Reader {
  // A reference, so the reader must not outlive the parse tree. Use one only on a level that
  // `check_level` has passed.
  const Level& level;

  // The first value given, else the default from the command's own definition. Global arguments
  // are not searched for defaults, so one that was not given yields none.
  std::optional<std::string> one(const std::string& id) const {
    auto all = values(level, id);
    if (all.empty()) {
      const ArgDef* a = nullptr;
      for (const auto& arg : level.def->args) {
        if (arg.id == id) {
          a = &arg;
        }
      }
      return a != nullptr ? a->default_value : std::nullopt;
    }
    return std::move(all.front());
  }
  // Only for ids that are required or have a default; asking for another that was left out breaks
  // the invariant.
  std::string text(const std::string& id) const {
    auto v = one(id);
    core::invariant(v.has_value(), "every required argument and every default is filled by the parse");
    return std::move(*v);
  }
  std::filesystem::path path(const std::string& id) const { return platform::path_from_text(text(id)); }
  std::optional<std::filesystem::path> optional_path(const std::string& id) const {
    auto v = one(id);
    return v ? std::optional<std::filesystem::path>(platform::path_from_text(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> optional_u32(const std::string& id) const {
    auto v = one(id);
    return v ? decimal_u32(*v) : std::nullopt;
  }
  bool flag(const std::string& id) const { return given(level, id) > 0; }
  std::vector<std::string> texts(const std::string& id) const { return values(level, id); }
  std::vector<std::filesystem::path> paths(const std::string& id) const {
    std::vector<std::filesystem::path> out;
    for (const auto& v : values(level, id)) {
      out.push_back(platform::path_from_text(v));
    }
    return out;
  }
};

// The records are filled by position, so the order of values in each must follow the fields of its
// struct.
FilesCommand files_record(const Level& level) {
  const Reader r{level};
  const std::string& name = level.def->name;
  if (name == "ls") {
    return {FilesCommand::Ls{r.one("path"), r.flag("trash"), r.flag("json")}};
  }
  if (name == "put") {
    return {FilesCommand::Put{r.paths("paths"), r.text("to")}};
  }
  // The paths to download stay text because they name items in My files, whereas `output` is a
  // folder on this computer. In `put` it is the other way round.
  if (name == "get") {
    return {FilesCommand::Get{r.texts("paths"), r.path("output"), r.flag("force")}};
  }
  if (name == "mkdir") {
    return {FilesCommand::Mkdir{r.text("path")}};
  }
  if (name == "mv") {
    return {FilesCommand::Mv{r.text("from"), r.text("to")}};
  }
  if (name == "rm") {
    return {FilesCommand::Rm{r.texts("paths"), r.flag("for_good")}};
  }
  if (name == "restore") {
    return {FilesCommand::Restore{r.texts("names")}};
  }
  if (name == "share") {
    return {FilesCommand::Share{r.texts("paths"), r.text("expires"), r.optional_u32("downloads"), r.flag("password")}};
  }
  if (name == "shares") {
    return {FilesCommand::Shares{r.flag("json")}};
  }
  // The last name is asserted, not tested, so a subcommand without a branch above stops here
  // instead of being taken for an unshare.
  core::invariant(name == "unshare", "every files subcommand has its record");
  return {FilesCommand::Unshare{r.text("link")}};
}

// `below` is the subcommand of `files` and is null for the other commands.
Command command_record(const Level& level, const Level* below) {
  const Reader r{level};
  const std::string& name = level.def->name;
  if (name == "login") {
    return {Command::Login{}};
  }
  if (name == "logout") {
    return {Command::Logout{}};
  }
  if (name == "whoami") {
    return {Command::Whoami{}};
  }
  if (name == "send") {
    // `expires` is read with `one`, not `text`: it has no default on `send`, and leaving it out
    // must stay different from choosing a time.
    return {Command::Send{SendArgs{r.paths("paths"), r.flag("keep"), r.flag("temporary"), r.one("expires"),
                                   r.optional_u32("downloads"), r.flag("password"), r.optional_path("password_file"),
                                   r.flag("no_note"), r.flag("json")}}};
  }
  if (name == "get") {
    return {Command::Get{GetArgs{r.text("link"), r.path("output"), r.flag("force"), r.optional_path("password_file")}}};
  }
  if (name == "links") {
    return {Command::Links{r.flag("json")}};
  }
  if (name == "delete") {
    return {Command::Delete{r.text("link")}};
  }
  // `below` is set whenever the name is "files", because `check_level` has already refused `files`
  // without a subcommand.
  core::invariant(name == "files" && below != nullptr, "every command has its record");
  return {Command::Files{files_record(*below)}};
}

// CLI11's own wording for the two faults it finds itself: a value left out, a value given to a flag.
std::string parse_error_text(const Parser& parser, const std::vector<std::string>& args, const CLI::ParseError& error) {
  const Level& level = *parser.last_started;
  const std::string what = error.what();
  // For the output option this accepts "--output", "--output=" and "-o". Positionals have no long
  // name and do not match.
  const auto matches = [&](const ArgDef& a, std::string_view word) {
    return !a.long_name.empty() && (word == "--" + a.long_name || word == "--" + a.long_name + "=" ||
                                    (a.short_name != 0 && word == std::string("-") + a.short_name));
  };
  for (const auto* list : {&level.def->args, &parser.globals}) {
    for (const auto& a : *list) {
      // An option that lacks its value is recognised by being the last word typed, as in `get LINK
      // --output`.
      if (a.kind != ArgKind::Flag && !args.empty() && matches(a, args.back())) {
        return "a value is required for '" + display(a) + "' but none was supplied";
      }
      // Compares with CLI11's exact wording. Should the library word it differently, nothing
      // matches and its own text is shown.
      if (a.kind == ArgKind::Flag && what == a.long_name + " was given a disallowed flag override") {
        return "unexpected value for '" + display(a) + "': it takes none";
      }
    }
  }
  return what;
}

// A variable that is set but empty counts as not set, so it does not replace the built-in address
// with nothing.
std::optional<std::string> set_value(const std::optional<std::string>& env) {
  return env && !env->empty() ? env : std::nullopt;
}

} // namespace

// Just a command to carry out comes back as a `Cli`. Help and version arrive as the unexpected
// value too, with status 0 and their text as output.
tl::expected<Cli, ParseExit> parse_arguments(const std::vector<std::string>& args,
                                             const std::optional<std::string>& server_env) {
  const std::optional<std::string> env = set_value(server_env);
  Parser parser;
  parser.top.path = {"velmorix"};
  build(parser, parser.top, parser.root, parser.program, false);

  // CLI11 reads a vector of words from its end, so the list is handed over reversed.
  std::vector<std::string> reversed = marked_for_parsing(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    // `CallForHelp` is itself a `ParseError`, so its handler has to stand first or a request for
    // help would be reported as a usage error.
    parser.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The first command on the way that was asked for its help, as the words read.
    for (const Level* level : chosen_chain(parser.top)) {
      if (level->help_flag->count() > 0) {
        return tl::unexpected(ParseExit{0, level_help(*level, env), ""});
      }
    }
    return tl::unexpected(ParseExit{0, level_help(*parser.last_started, env), ""});
  } catch (const CLI::ParseError& error) {
    return tl::unexpected(usage_error(*parser.last_started, parse_error_text(parser, args, error)));
  }

  const std::vector<Level*> chain = chosen_chain(parser.top);
  // Asked before the checks below, so a missing command or a leftover word does not keep the
  // version from being shown.
  if (parser.top.version_flag->count() > 0) {
    return tl::unexpected(ParseExit{0, "velmorix " + parser.program.version + "\n", ""});
  }
  // `help` is answered here and does not reach the record functions, which have no branch for it.
  if (chain.back()->is_help) {
    for (const auto& extra : chain.back()->app->remaining()) {
      return tl::unexpected(usage_error(*chain.back(), "unexpected argument '" + unmarked(extra) + "' found"));
    }
    TRY_ASSIGN(auto help, help_for_words(*chain.back(), env));
    return tl::unexpected(ParseExit{0, std::move(help), ""});
  }

  // A global option counts once on the whole line, wherever it stands.
  for (const auto& a : parser.globals) {
    // `velmorix --server a links --server b` counts one on each level, two in all, and is refused
    // in the name of `links`, the last level that had it.
    std::size_t count = 0;
    const Level* last = nullptr;
    for (const Level* level : chain) {
      if (given(*level, a.id) > 0) {
        count += given(*level, a.id);
        last = level;
      }
    }
    if (count > 1) {
      return tl::unexpected(usage_error(*last, "the argument '" + display(a) + "' cannot be used multiple times"));
    }
  }
  // Goes from the program inward, so a fault in the outer command is told before one in its
  // subcommand.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Level* child = i + 1 < chain.size() ? chain[i + 1] : nullptr;
    // A value taken from VELMORIX_SERVER counts as given; the built-in default does not.
    const bool nothing_given = (i == 0 ? args.empty() : chain[i]->words_after == 0) && !env;
    if (auto stop = check_level(parser, *chain[i], child, nothing_given, env)) {
      return tl::unexpected(std::move(*stop));
    }
  }
  // Checked even when `--server` would replace the value.
  if (env && !core::is_utf8(*env)) {
    return tl::unexpected(usage_error(parser.top, "invalid UTF-8 was detected in VELMORIX_SERVER"));
  }

  Cli cli;
  // The weakest source is set first: `--server` replaces the variable, and the variable the
  // built-in address.
  cli.server = env.value_or(VELMORIX_DEFAULT_SERVER);
  for (const Level* level : chain) {
    const Reader r{*level};
    // The test is needed: `text` finds no default for a global argument and would break its
    // invariant when the option is absent. At most one level passes it, as repeats were refused
    // above.
    if (given(*level, "server") > 0) {
      cli.server = r.text("server");
    }
    if (given(*level, "key_file") > 0) {
      cli.key_file = r.optional_path("key_file");
    }
  }
  // The program requires a command, so `check_level` has turned away a chain that holds the
  // program alone.
  core::invariant(chain.size() >= 2, "a parse that passed its checks names a command");
  cli.command = command_record(*chain[1], chain.size() > 2 ? chain[2] : nullptr);
  return cli;
}

// The arguments and the environment are fetched here and passed in, so `parse_arguments` depends
// on nothing but its parameters and the built-in definition.
tl::expected<Cli, ParseExit> parse_cli(int argc, char** argv) {
  return parse_arguments(platform::arguments(argc, argv), platform::environment("VELMORIX_SERVER"));
}

} // namespace velmorix::cli
