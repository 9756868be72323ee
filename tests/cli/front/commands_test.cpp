/*
 * Checks how the words of a command line, with an optional server address from the environment,
 * become either a Cli value or a ParseExit. Most tests call parse_arguments in process over a
 * table of rows, each holding the words and what must come back, and put the words in the failure
 * trace. A command line that runs no command comes back on the error side with a status, a text
 * for standard output and one for standard error: 0 for help or version that was asked for, 2 for
 * anything refused. The help texts sit in one table that the Help tests share. The Program tests
 * start the real executable, and one of them holds its streams against what parse_arguments
 * returns for the same input.
 */
#include "cli/front/commands.hpp"

#include "tests/cli/program_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

using Args = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;
using Texts = std::vector<std::string>;

// Set by the build through a macro, and expected as the server wherever neither --server nor a
// non-empty environment value gives one. The help table spells out the default address instead, so
// tests that compare whole help texts skip themselves when this differs.
constexpr std::string_view k_builtin = VELMORIX_DEFAULT_SERVER;
// Stands for the variable being unset. An empty string is a different input, given separately
// where the two must be shown to act alike.
const std::optional<std::string> k_no_env;

// The defaults describe a command line without global options, so a row names only its command
// unless it sets a server or key file. The arguments are taken by value and moved on, because each
// call builds a fresh expected value.
Cli cli_of(Command command, std::string server = std::string(k_builtin),
           std::optional<std::filesystem::path> key_file = std::nullopt) {
  return Cli{std::move(server), std::move(key_file), std::move(command)};
}

// One overload for each subcommand of files, chosen by the argument's type, so that rows need not
// repeat the nesting: the inner braces build the FilesCommand that holds c, the outer ones the
// Command that holds Files. A new subcommand needs its own overload here before a row can use it.
Command files_of(FilesCommand::Ls c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Put c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Get c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Mkdir c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Mv c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Rm c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Restore c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Share c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Shares c) { return {Command::Files{{c}}}; }
Command files_of(FilesCommand::Unshare c) { return {Command::Files{{c}}}; }

// Makes the label for a failing row: {"files", "ls"} gives "files ls". Words that contain spaces
// are not quoted, so the result is for reading and cannot be split back into the same list.
std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    // No space goes in while the result is still empty, which also means that empty words at the
    // start leave no trace in the label.
    out += (out.empty() ? "" : " ") + a;
  }
  return out;
}

// Compares the whole Cli and not single fields, so a row also fails when an option sets something
// it should leave alone. Fields not assigned below keep the defaults of SendArgs, which thereby
// become part of what is expected.
TEST(ParseArguments, FillsTheRecordOfEveryCommand) {
  SendArgs send_all;
  // The same path given twice must stay twice, in the order given, although options stand between
  // the paths in the row that uses this.
  send_all.paths = {"a.txt", "dir", "a.txt"};
  send_all.expires = "30m";
  // Zero is accepted as a count and must arrive as a given value.
  send_all.downloads = 0;
  send_all.password_file = std::filesystem::path("p.txt");
  send_all.no_note = true;
  send_all.json = true;
  SendArgs send_keep;
  send_keep.paths = {"x"};
  send_keep.keep = true;
  send_keep.password = true;
  // The largest 32-bit unsigned value, the upper end of what --downloads takes. Its row also joins
  // the value to the option with an equals sign, where the row for send_all uses a separate word.
  send_keep.downloads = 4294967295u;
  SendArgs send_temporary;
  send_temporary.paths = {"x"};
  send_temporary.temporary = true;
  // Spelled out to show that --temporary does not fill in a time of its own.
  send_temporary.expires = std::nullopt;
  SendArgs send_odd_expires;
  send_odd_expires.paths = {"x"};
  send_odd_expires.expires = "90x"; // read later, by the send command

  // Besides one or more rows for each command, the table pins the spellings of an option's value:
  // -o out, --output out, -oout and -o=out all give the folder "out". It also pins defaults, such
  // as "." for the output folder and "7d" for the expiry of files share, and that "  id  " keeps
  // its spaces, so the parser does not trim.
  const struct {
    Args args;
    Cli cli;
  } cases[] = {
      {{"login"}, cli_of({Command::Login{}})},
      {{"logout"}, cli_of({Command::Logout{}})},
      {{"whoami"}, cli_of({Command::Whoami{}})},
      {{"send", "a.txt", "--expires", "30m", "dir", "--downloads", "0", "--password-file", "p.txt", "--no-note",
        "--json", "a.txt"},
       cli_of({Command::Send{send_all}})},
      {{"send", "--keep", "--password", "--downloads=4294967295", "x"}, cli_of({Command::Send{send_keep}})},
      {{"send", "--temporary", "x"}, cli_of({Command::Send{send_temporary}})},
      {{"send", "x", "--expires", "90x"}, cli_of({Command::Send{send_odd_expires}})},
      {{"get", "https://h/d/id#key"}, cli_of({Command::Get{GetArgs{"https://h/d/id#key", ".", false, std::nullopt}}})},
      {{"get", "L", "-o", "out", "--force", "--password-file", "p"},
       cli_of({Command::Get{GetArgs{"L", "out", true, std::filesystem::path("p")}}})},
      {{"get", "L", "--output", "out"}, cli_of({Command::Get{GetArgs{"L", "out", false, std::nullopt}}})},
      {{"get", "L", "-oout"}, cli_of({Command::Get{GetArgs{"L", "out", false, std::nullopt}}})},
      {{"get", "L", "-o=out"}, cli_of({Command::Get{GetArgs{"L", "out", false, std::nullopt}}})},
      {{"links"}, cli_of({Command::Links{false}})},
      {{"links", "--json"}, cli_of({Command::Links{true}})},
      {{"delete", "  id  "}, cli_of({Command::Delete{"  id  "}})},
      {{"files", "ls"}, cli_of(files_of(FilesCommand::Ls{std::nullopt, false, false}))},
      {{"files", "ls", "--trash", "docs/old", "--json"}, cli_of(files_of(FilesCommand::Ls{"docs/old", true, true}))},
      {{"files", "put", "b", "a"}, cli_of(files_of(FilesCommand::Put{Paths{"b", "a"}, ""}))},
      {{"files", "put", "--to", "Work", "a"}, cli_of(files_of(FilesCommand::Put{Paths{"a"}, "Work"}))},
      {{"files", "get", "p"}, cli_of(files_of(FilesCommand::Get{Texts{"p"}, ".", false}))},
      {{"files", "get", "p", "q", "-o", "out", "--force"},
       cli_of(files_of(FilesCommand::Get{Texts{"p", "q"}, "out", true}))},
      {{"files", "mkdir", "a/b/c"}, cli_of(files_of(FilesCommand::Mkdir{"a/b/c"}))},
      {{"files", "mv", "from", "to"}, cli_of(files_of(FilesCommand::Mv{"from", "to"}))},
      {{"files", "rm", "a", "b", "--for-good"}, cli_of(files_of(FilesCommand::Rm{Texts{"a", "b"}, true}))},
      {{"files", "rm", "a"}, cli_of(files_of(FilesCommand::Rm{Texts{"a"}, false}))},
      {{"files", "restore", "n1", "n2"}, cli_of(files_of(FilesCommand::Restore{Texts{"n1", "n2"}}))},
      {{"files", "share", "p"}, cli_of(files_of(FilesCommand::Share{Texts{"p"}, "7d", std::nullopt, false}))},
      {{"files", "share", "p", "--expires", "never", "--downloads", "3", "--password"},
       cli_of(files_of(FilesCommand::Share{Texts{"p"}, "never", 3u, true}))},
      {{"files", "shares"}, cli_of(files_of(FilesCommand::Shares{false}))},
      {{"files", "shares", "--json"}, cli_of(files_of(FilesCommand::Shares{true}))},
      {{"files", "unshare", "https://h/d/id#key"}, cli_of(files_of(FilesCommand::Unshare{"https://h/d/id#key"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto parsed = parse_arguments(c.args, k_no_env);
    // Stops the test at a row that did not parse, since reading the value below would be
    // undefined; the error text is printed to say why. A mere difference in value is only an
    // EXPECT, so the remaining rows still run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
    EXPECT_EQ(*parsed, c.cli);
  }
}

// Once a command has been chosen, later words are its values even when they spell a command. In
// "send get files send help" the first word picks the command and the other four are paths, and no
// help is shown.
TEST(ParseArguments, TakesWordsThatNameCommandsAsValues) {
  SendArgs send;
  send.paths = {"get", "files", "send", "help"};
  SendArgs dashed;
  // What follows the "--" word is taken as paths whatever it looks like: --keep becomes a path
  // here, the keep field stays at its default, and "--" itself is not among the paths.
  dashed.paths = {"a", "-b", "--keep", "++"};
  // The last row covers the opposite order: "send" comes first but is used up as the value of
  // --server, so the command is whoami.
  const struct {
    Args args;
    Cli cli;
  } cases[] = {
      {{"send", "get", "files", "send", "help"}, cli_of({Command::Send{send}})},
      {{"send", "a", "--", "-b", "--keep", "++"}, cli_of({Command::Send{dashed}})},
      {{"get", "files"}, cli_of({Command::Get{GetArgs{"files", ".", false, std::nullopt}}})},
      {{"files", "put", "ls", "get"}, cli_of(files_of(FilesCommand::Put{Paths{"ls", "get"}, ""}))},
      {{"files", "mkdir", "help"}, cli_of(files_of(FilesCommand::Mkdir{"help"}))},
      {{"files", "mv", "rm", "files"}, cli_of(files_of(FilesCommand::Mv{"rm", "files"}))},
      {{"--server", "send", "whoami"}, cli_of({Command::Whoami{}}, "send")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto parsed = parse_arguments(c.args, k_no_env);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
    EXPECT_EQ(*parsed, c.cli);
  }
}

// The server is taken from --server first, then from a non-empty environment value, then from the
// built-in address. Global options are accepted before the command, after it, and between files
// and its subcommand.
TEST(ParseArguments, TakesGlobalOptionsAnywhereAndFallsBackToTheEnvironment) {
  const struct {
    Args args;
    std::optional<std::string> env;
    std::string server;
    std::optional<std::filesystem::path> key_file;
  } cases[] = {
      {{"whoami"}, std::nullopt, std::string(k_builtin), std::nullopt},
      {{"whoami"}, "https://env.example", "https://env.example", std::nullopt},
      {{"whoami"}, "", std::string(k_builtin), std::nullopt}, // set but empty counts as not set
      {{"--server", "https://x", "whoami"}, "https://env.example", "https://x", std::nullopt},
      {{"whoami", "--server=https://x"}, std::nullopt, "https://x", std::nullopt},
      {{"--key-file", "k.txt", "whoami"}, std::nullopt, std::string(k_builtin), std::filesystem::path("k.txt")},
      {{"whoami", "--key-file", "k.txt", "--server", "s"}, std::nullopt, "s", std::filesystem::path("k.txt")},
      {{"files", "--server", "s", "ls", "--key-file", "k"}, std::nullopt, "s", std::filesystem::path("k")},
      {{"files", "ls", "--server", "s"}, std::nullopt, "s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto parsed = parse_arguments(c.args, c.env);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
    // Just the two global fields are compared, as these rows are about where the options stand and
    // not about the command.
    EXPECT_EQ(parsed->server, c.server);
    EXPECT_EQ(parsed->key_file, c.key_file);
  }
  // The same option on either side of the command must give equal records in full, so its position
  // leaves no mark on the result.
  const auto before = parse_arguments({"--server", "X", "send", "a.txt"}, k_no_env);
  const auto after = parse_arguments({"send", "a.txt", "--server", "X"}, k_no_env);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, *after);
}

// File names are bytes on the systems where native() is a std::string, so a path must pass through
// unchanged whatever its encoding. Links, names in My files, option texts and the server address
// are texts and must be valid UTF-8.
TEST(ParseArguments, AcceptsPathsThatAreNotUtf8ButNotSuchTexts) {
  // The byte e9 opens a three-byte sequence in UTF-8, and nothing follows it, so the string is
  // invalid. The escape has to end the literal, because a hex escape takes in every hex digit
  // after it.
  const std::string bytes = "caf\xe9";
  const auto send = parse_arguments({"send", bytes, "--password-file", bytes}, k_no_env);
  ASSERT_TRUE(send.has_value()) << send.error().err;
  // A reference into send, which therefore has to outlive it. std::get throws if the words were
  // read as another command, and that fails the test too.
  const auto& args = std::get<Command::Send>(send->command.value).args;
  // Compared through native(), which gives the stored string without any conversion, so a changed
  // or replaced byte would show.
  EXPECT_EQ(args.paths.front().native(), bytes);
  EXPECT_EQ(args.password_file->native(), bytes);
  // One refusal for each kind of place: a link, a folder name, an option's value, a global
  // option's value, and the second of two names, which shows that the check does not stop at the
  // first. The wording of the message is left open and only the status is pinned.
  for (const Args& refused : {Args{"get", bytes}, Args{"files", "mkdir", bytes}, Args{"send", "a", "--expires", bytes},
                              Args{"--server", bytes, "whoami"}, Args{"files", "rm", "ok", bytes}}) {
    SCOPED_TRACE(joined(refused));
    const auto parsed = parse_arguments(refused, k_no_env);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
  }
}

// Builds the full text of a usage error from its two changing parts. With "unrecognized subcommand
// 'nope'" the text starts "error: unrecognized subcommand 'nope'", then come a blank line, the
// usage line, another blank line and the hint about --help. The views are turned into strings
// first because std::string has long had no + for a string_view.
std::string usage_error(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// Each refusal must give status 2, nothing for standard output and exactly one text for standard
// error. The usage line is that of the deepest command reached: "nope" alone shows the program's,
// "files list" shows that of files.
TEST(ParseArguments, RefusesWhatDoesNotFitTheTree) {
  // These two usage lines are shared by many rows below; the others are written out where they are
  // needed.
  const std::string send_usage = "velmorix send [OPTIONS] <PATHS>...";
  const std::string share_usage = "velmorix files share [OPTIONS] <PATHS>...";
  // The first two rows set the environment server because without it the same words give the help
  // instead of this error; a global option among the words has the same effect. For a clash, the
  // option given first is named first, so both orders are listed. A repeat is found across
  // spellings and positions: -o then --output counts twice and is reported by the long name, and
  // so does --server before and after the command. With "files mv a" only the second argument is
  // reported as not provided.
  const struct {
    Args args;
    std::optional<std::string> env;
    std::string message;
    std::string usage;
  } cases[] = {
      {{}, "https://env.example", "a subcommand is required but one was not provided", "velmorix [OPTIONS] <COMMAND>"},
      {{"files"},
       "https://env.example",
       "a subcommand is required but one was not provided",
       "velmorix files [OPTIONS] <COMMAND>"},
      {{"--key-file", "k.txt"},
       std::nullopt,
       "a subcommand is required but one was not provided",
       "velmorix [OPTIONS] <COMMAND>"},
      {{"files", "--server", "s"},
       std::nullopt,
       "a subcommand is required but one was not provided",
       "velmorix files [OPTIONS] <COMMAND>"},
      {{"nope"}, std::nullopt, "unrecognized subcommand 'nope'", "velmorix [OPTIONS] <COMMAND>"},
      {{"files", "list"}, std::nullopt, "unrecognized subcommand 'list'", "velmorix files [OPTIONS] <COMMAND>"},
      {{"send"}, std::nullopt, "the following required argument was not provided: <PATHS>...", send_usage},
      {{"get"},
       std::nullopt,
       "the following required argument was not provided: <LINK>",
       "velmorix get [OPTIONS] <LINK>"},
      {{"delete"},
       std::nullopt,
       "the following required argument was not provided: <LINK>",
       "velmorix delete [OPTIONS] <LINK>"},
      {{"files", "put"},
       std::nullopt,
       "the following required argument was not provided: <PATHS>...",
       "velmorix files put [OPTIONS] <PATHS>..."},
      {{"files", "get"},
       std::nullopt,
       "the following required argument was not provided: <PATHS>...",
       "velmorix files get [OPTIONS] <PATHS>..."},
      {{"files", "rm"},
       std::nullopt,
       "the following required argument was not provided: <PATHS>...",
       "velmorix files rm [OPTIONS] <PATHS>..."},
      {{"files", "share"}, std::nullopt, "the following required argument was not provided: <PATHS>...", share_usage},
      {{"files", "restore"},
       std::nullopt,
       "the following required argument was not provided: <NAMES>...",
       "velmorix files restore [OPTIONS] <NAMES>..."},
      {{"files", "mkdir"},
       std::nullopt,
       "the following required argument was not provided: <PATH>",
       "velmorix files mkdir [OPTIONS] <PATH>"},
      {{"files", "mv", "a"},
       std::nullopt,
       "the following required argument was not provided: <TO>",
       "velmorix files mv [OPTIONS] <FROM> <TO>"},
      {{"files", "unshare"},
       std::nullopt,
       "the following required argument was not provided: <LINK>",
       "velmorix files unshare [OPTIONS] <LINK>"},
      {{"files", "ls", "a", "b"}, std::nullopt, "unexpected argument 'b' found", "velmorix files ls [OPTIONS] [PATH]"},
      {{"files", "mkdir", "a", "b"},
       std::nullopt,
       "unexpected argument 'b' found",
       "velmorix files mkdir [OPTIONS] <PATH>"},
      {{"files", "mv", "a", "b", "c"},
       std::nullopt,
       "unexpected argument 'c' found",
       "velmorix files mv [OPTIONS] <FROM> <TO>"},
      {{"files", "unshare", "a", "b"},
       std::nullopt,
       "unexpected argument 'b' found",
       "velmorix files unshare [OPTIONS] <LINK>"},
      {{"delete", "a", "b"}, std::nullopt, "unexpected argument 'b' found", "velmorix delete [OPTIONS] <LINK>"},
      {{"files", "ls", "--to", "x"},
       std::nullopt,
       "unexpected argument '--to' found",
       "velmorix files ls [OPTIONS] [PATH]"},
      {{"get", "L", "--password"},
       std::nullopt,
       "unexpected argument '--password' found",
       "velmorix get [OPTIONS] <LINK>"},
      {{"send", "--version"}, std::nullopt, "unexpected argument '--version' found", send_usage},
      {{"files", "-V"}, std::nullopt, "unexpected argument '-V' found", "velmorix files [OPTIONS] <COMMAND>"},
      {{"links", "--json", "x"}, std::nullopt, "unexpected argument 'x' found", "velmorix links [OPTIONS]"},
      {{"send", "a", "--keep", "--expires", "1d"},
       std::nullopt,
       "the argument '--keep' cannot be used with '--expires <TIME>'",
       send_usage},
      {{"send", "a", "--expires", "1d", "--keep"},
       std::nullopt,
       "the argument '--expires <TIME>' cannot be used with '--keep'",
       send_usage},
      {{"send", "a", "--keep", "--temporary"},
       std::nullopt,
       "the argument '--keep' cannot be used with '--temporary'",
       send_usage},
      {{"send", "a", "--temporary", "--keep"},
       std::nullopt,
       "the argument '--temporary' cannot be used with '--keep'",
       send_usage},
      {{"send", "a", "--temporary", "--expires", "1d"},
       std::nullopt,
       "the argument '--temporary' cannot be used with '--expires <TIME>'",
       send_usage},
      {{"send", "a", "--expires", "1d", "--temporary"},
       std::nullopt,
       "the argument '--expires <TIME>' cannot be used with '--temporary'",
       send_usage},
      {{"send", "a", "--password", "--password-file", "p.txt"},
       std::nullopt,
       "the argument '--password' cannot be used with '--password-file <FILE>'",
       send_usage},
      {{"send", "a", "--password-file", "p.txt", "--password"},
       std::nullopt,
       "the argument '--password-file <FILE>' cannot be used with '--password'",
       send_usage},
      {{"send", "a", "--keep", "--keep"},
       std::nullopt,
       "the argument '--keep' cannot be used multiple times",
       send_usage},
      {{"send", "a", "--expires", "1d", "--expires", "2d"},
       std::nullopt,
       "the argument '--expires <TIME>' cannot be used multiple times",
       send_usage},
      {{"--server", "a", "send", "x", "--server", "b"},
       std::nullopt,
       "the argument '--server <SERVER>' cannot be used multiple times",
       send_usage},
      {{"files", "get", "p", "-o", "a", "--output", "b"},
       std::nullopt,
       "the argument '--output <FOLDER>' cannot be used multiple times",
       "velmorix files get [OPTIONS] <PATHS>..."},
      {{"send", "a", "--keep=no"}, std::nullopt, "unexpected value for '--keep': it takes none", send_usage},
      {{"send", "a", "--expires"},
       std::nullopt,
       "a value is required for '--expires <TIME>' but none was supplied",
       send_usage},
      {{"whoami", "--server"},
       std::nullopt,
       "a value is required for '--server <SERVER>' but none was supplied",
       "velmorix whoami [OPTIONS]"},
      {{"help", "nope"}, std::nullopt, "unrecognized subcommand 'nope'", "velmorix help [COMMAND]..."},
      {{"help", "files", "nope"}, std::nullopt, "unrecognized subcommand 'nope'", "velmorix help [COMMAND]..."},
      {{"files", "help", "send"}, std::nullopt, "unrecognized subcommand 'send'", "velmorix files help [COMMAND]..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto parsed = parse_arguments(c.args, c.env);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
    // Errors must leave standard output empty, so that whoever reads the program's output does not
    // take an error for a result.
    EXPECT_EQ(parsed.error().out, "");
    EXPECT_EQ(parsed.error().err, usage_error(c.message, c.usage));
  }
}

// The value has to be decimal digits and fit in 32 bits. A leading zero does not mean octal, so
// "010" is 10, while "0x10", signs and exponents are refused. 4294967295 is the last value taken
// and 4294967296, one more, is the first refused for its size.
TEST(ParseArguments, ReadsDownloadsAsDecimalOnly) {
  const struct {
    std::string value;
    std::optional<std::uint32_t> downloads; // none: a usage error
  } cases[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"010", 10u},
      {"0x10", std::nullopt},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"ten", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Runs each value through both commands that take the option, once as a separate word and once
    // after an equals sign. The empty value thus appears both as an empty word and as
    // "--downloads=" with nothing behind it, and both are refused.
    for (const Args& args :
         {Args{"send", "a", "--downloads", c.value}, Args{"files", "share", "p", "--downloads=" + c.value}}) {
      const auto parsed = parse_arguments(args, k_no_env);
      if (!c.downloads) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 2);
        // There is no record to read after a refusal, so the checks below are passed over for this
        // command line.
        continue;
      }
      ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
      // Null when the command is send, which lets one loop body serve both commands: the pointer
      // decides which of the two records the count is read from.
      const auto& files = std::get_if<Command::Files>(&parsed->command.value);
      const auto downloads = files != nullptr ? std::get<FilesCommand::Share>(files->command.value).downloads
                                              : std::get<Command::Send>(parsed->command.value).args.downloads;
      EXPECT_EQ(downloads, c.downloads);
    }
  }
  // The loop above checks only the status, so the wording, with the refused value and the allowed
  // range in it, is checked here once.
  const auto message = parse_arguments({"send", "a", "--downloads", "0x10"}, k_no_env);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().err,
            usage_error("invalid value '0x10' for '--downloads <N>': a whole number from 0 to 4294967295 is needed",
                        "velmorix send [OPTIONS] <PATHS>..."));
}

// The expected help of each command, keyed by its words joined with one space; the empty key is
// the program itself. Texts are compared byte for byte, including the final newline before the
// closing delimiter and the column where descriptions start, which lies further right for send and
// get because --password-file is their longest option. A change to any option or description
// therefore has to be made here as well, and one to a global option in nearly every entry. They
// show the environment variable without a value and the default address of the normal build.
const struct {
  std::string path;
  std::string text;
} k_helps[] = {
    {"", R"help(Send and receive Velmorix links, and use My files. Files are encrypted and decrypted on this computer.

Usage: velmorix [OPTIONS] <COMMAND>

Commands:
  login   Keep an API key on this computer. It is read from the terminal without being shown, or from standard input
  logout  Forget the key `login` kept
  whoami  Show the account and the key in use
  send    Send files or folders as a link
  get     Download the files of a link
  links   The links this computer sent
  delete  Stop a link this computer sent: it opens nothing from then on
  files   My files
  help    Print this message or the help of the given subcommand(s)

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
  -V, --version          Print version

A key is made on the account page (velmorix.com/account), on a paid plan. Run `velmorix login` once, or give the key in VELMORIX_KEY or with --key-file.
)help"},
    {"login",
     R"help(Keep an API key on this computer. It is read from the terminal without being shown, or from standard input

Usage: velmorix login [OPTIONS]

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"logout", R"help(Forget the key `login` kept

Usage: velmorix logout [OPTIONS]

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"whoami", R"help(Show the account and the key in use

Usage: velmorix whoami [OPTIONS]

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"send", R"help(Send files or folders as a link

Usage: velmorix send [OPTIONS] <PATHS>...

Arguments:
  <PATHS>...

Options:
      --keep                  Keep the link on the account's plan until it is deleted. What a plan that keeps files does unless told otherwise, as the site does
      --temporary             Let the link end 10 days after its last download, as links without a plan do
      --expires <TIME>        End the link after this long: from 5m to 7d, as 30m, 12h or 7d
      --downloads <N>         End the link after this many downloads
      --password              Ask for a password for the link
      --password-file <FILE>  Read the link's password from the first line of this file
      --no-note               Do not list the link with the account's links
      --json                  Print what was sent as JSON
      --server <SERVER>       The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>       Read the API key from this file instead
  -h, --help                  Print help
)help"},
    {"get", R"help(Download the files of a link

Usage: velmorix get [OPTIONS] <LINK>

Arguments:
  <LINK>

Options:
  -o, --output <FOLDER>       Where to write the files [default: .]
      --force                 Write over files that are there already
      --password-file <FILE>  Read the link's password from the first line of this file
      --server <SERVER>       The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>       Read the API key from this file instead
  -h, --help                  Print help
)help"},
    {"links", R"help(The links this computer sent

Usage: velmorix links [OPTIONS]

Options:
      --json
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"delete", R"help(Stop a link this computer sent: it opens nothing from then on

Usage: velmorix delete [OPTIONS] <LINK>

Arguments:
  <LINK>  The link, or its id

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files", R"help(My files

Usage: velmorix files [OPTIONS] <COMMAND>

Commands:
  ls       List a folder, or the Trash
  put      Upload files or folders
  get      Download files or folders
  mkdir    Make a folder, and any on the way to it
  mv       Rename or move. Into a folder that is there, or to a new name
  rm       Put in the Trash, or delete for good
  restore  Bring back from the Trash
  share    Share files or folders as one link
  shares   The share links of My files
  unshare  Stop a share link
  help     Print this message or the help of the given subcommand(s)

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files ls", R"help(List a folder, or the Trash

Usage: velmorix files ls [OPTIONS] [PATH]

Arguments:
  [PATH]

Options:
      --trash
      --json
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files put", R"help(Upload files or folders

Usage: velmorix files put [OPTIONS] <PATHS>...

Arguments:
  <PATHS>...

Options:
      --to <FOLDER>      The folder of My files to put them in
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files get", R"help(Download files or folders

Usage: velmorix files get [OPTIONS] <PATHS>...

Arguments:
  <PATHS>...

Options:
  -o, --output <FOLDER>  [default: .]
      --force
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files mkdir", R"help(Make a folder, and any on the way to it

Usage: velmorix files mkdir [OPTIONS] <PATH>

Arguments:
  <PATH>

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files mv", R"help(Rename or move. Into a folder that is there, or to a new name

Usage: velmorix files mv [OPTIONS] <FROM> <TO>

Arguments:
  <FROM>
  <TO>

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files rm", R"help(Put in the Trash, or delete for good

Usage: velmorix files rm [OPTIONS] <PATHS>...

Arguments:
  <PATHS>...

Options:
      --for-good
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files restore", R"help(Bring back from the Trash

Usage: velmorix files restore [OPTIONS] <NAMES>...

Arguments:
  <NAMES>...

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files share", R"help(Share files or folders as one link

Usage: velmorix files share [OPTIONS] <PATHS>...

Arguments:
  <PATHS>...

Options:
      --expires <TIME>   When the link ends: from 1h to 365d, as 12h or 7d, or never [default: 7d]
      --downloads <N>
      --password
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files shares", R"help(The share links of My files

Usage: velmorix files shares [OPTIONS]

Options:
      --json
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"files unshare", R"help(Stop a share link

Usage: velmorix files unshare [OPTIONS] <LINK>

Arguments:
  <LINK>  The link, or its id

Options:
      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=] [default: https://velmorix.com]
      --key-file <FILE>  Read the API key from this file instead
  -h, --help             Print help
)help"},
    {"help", R"help(Print this message or the help of the given subcommand(s)

Usage: velmorix help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)

Options:
  -h, --help  Print help
)help"},
};

// Finds a text by its exact key. An unknown key gives a text that no command prints, so a mistyped
// key in a test fails the comparison and can be seen in the failure message.
std::string help_of(const std::string& path) {
  for (const auto& h : k_helps) {
    if (h.path == path) {
      return h.text;
    }
  }
  return "no such help";
}

// Turns a key of k_helps back into command words: "files ls" gives two words, and the empty key
// gives none, so the program's own help is asked for with the flag alone. Any run of whitespace
// separates words, which suits the keys since no command name contains a space.
Args words(const std::string& path) {
  Args out;
  std::istringstream in(path);
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

TEST(Help, ReadsInFullForEveryCommand) {
  // GTEST_SKIP returns from the test, so none of the comparisons below run in a build with another
  // address.
  if (k_builtin != "https://velmorix.com") {
    GTEST_SKIP() << "the texts below name the built-in address of the default build";
  }
  // Goes through the whole table with both spellings of the flag, so a new entry in k_helps is
  // tested without further code.
  for (const auto& h : k_helps) {
    for (const std::string flag : {"--help", "-h"}) {
      Args args = words(h.path);
      args.push_back(flag);
      SCOPED_TRACE(joined(args));
      const auto parsed = parse_arguments(args, k_no_env);
      // Help leaves no command to run, so it comes back on the error side like a refusal; status 0
      // and the text being meant for standard output are what set it apart.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().status, 0);
      EXPECT_EQ(parsed.error().out, h.text);
      EXPECT_EQ(parsed.error().err, "");
    }
  }
}

// Help can be asked for by the help command, at the top or within files, or by a flag. Both ways
// must lead to the same texts.
TEST(Help, ComesFromTheHelpCommandAndTheFirstHelpFlag) {
  if (k_builtin != "https://velmorix.com") {
    GTEST_SKIP() << "the texts below name the built-in address of the default build";
  }
  // A flag shows the help of the command reached when it is met: "--help send" gives the program's
  // help and "files --help ls" that of files, as the later word is not looked at. The last row
  // holds a clash between --keep and --expires, and the help still wins over that error.
  const struct {
    Args args;
    std::string help;
  } cases[] = {
      {{"help"}, help_of("")},
      {{"help", "send"}, help_of("send")},
      {{"help", "files"}, help_of("files")},
      {{"help", "files", "ls"}, help_of("files ls")},
      {{"files", "help"}, help_of("files")},
      {{"files", "help", "share"}, help_of("files share")},
      {{"help", "help"}, help_of("help")},
      {{"--help", "send"}, help_of("")},
      {{"send", "--help"}, help_of("send")}, // before the required paths are missed
      {{"files", "--help", "ls"}, help_of("files")},
      {{"send", "a", "--keep", "--expires", "1d", "-h"}, help_of("send")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto parsed = parse_arguments(c.args, k_no_env);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().out, c.help);
    EXPECT_EQ(parsed.error().err, "");
  }
}

// With no words at all, or only "files", the help is shown as for a refusal: status 2 and the text
// on standard error. This holds only while the environment gives no server; with one set, the same
// words give a short usage error, as the rows of RefusesWhatDoesNotFitTheTree expect.
TEST(Help, IsShownWithStatusTwoWhenNothingAtAllIsGiven) {
  if (k_builtin != "https://velmorix.com") {
    GTEST_SKIP() << "the texts below name the built-in address of the default build";
  }
  // Unset and set but empty must give the same result.
  for (const auto& env : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto program = parse_arguments({}, env);
    ASSERT_FALSE(program.has_value());
    // Compares all three parts at once; the order in ParseExit is status, standard output,
    // standard error.
    EXPECT_EQ(program.error(), (ParseExit{2, "", help_of("")}));
    const auto files = parse_arguments({"files"}, env);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error(), (ParseExit{2, "", help_of("files")}));
  }
}

// The environment value appears after the variable's name, while the default stays the built-in
// address. Only this line is searched for, and it is put together from k_builtin, so the test also
// runs in builds with another address.
TEST(Help, ShowsTheEnvironmentValueOfTheServer) {
  const auto parsed = parse_arguments({"whoami", "--help"}, "https://env.example");
  ASSERT_FALSE(parsed.has_value());
  // The two spaces before the description fit whoami, where --server is among the longest options;
  // a command with a longer one would pad this line further and not match.
  EXPECT_NE(parsed.error().out.find(
                "      --server <SERVER>  The Velmorix server [env: VELMORIX_SERVER=https://env.example] [default: " +
                std::string(k_builtin) + "]\n"),
            std::string::npos);
}

// The version flag is known only before a command is named. A global option ahead of it, as in
// "--server x -V", does not get in its way.
TEST(Version, BelongsToTheProgramAlone) {
  for (const Args& args : {Args{"--version"}, Args{"-V"}, Args{"--server", "x", "-V"}}) {
    SCOPED_TRACE(joined(args));
    const auto parsed = parse_arguments(args, k_no_env);
    ASSERT_FALSE(parsed.has_value());
    // The version is joined to the text as adjacent string literals, so the macro has to expand to
    // a quoted literal.
    EXPECT_EQ(parsed.error(), (ParseExit{0, "velmorix " VELMORIX_VERSION "\n", ""}));
  }
  // After a command or subcommand the same flag is refused like any unknown option.
  for (const Args& args : {Args{"send", "a", "--version"}, Args{"files", "ls", "--version"}, Args{"login", "-V"}}) {
    SCOPED_TRACE(joined(args));
    const auto parsed = parse_arguments(args, k_no_env);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
  }
}

// ---- The real program: exit statuses and streams.

// A run with VELMORIX_SERVER set to `server_env`, or unset.
velmorix::test::Ran run_program(const Args& args, const std::optional<std::string>& server_env) {
  // The optional is handed on as it is, so an unset variable and an empty one stay two different
  // cases for the started program.
  return velmorix::test::run_velmorix(args, {.env = {{"VELMORIX_SERVER", server_env}}});
}

// Ties the in-process results to the real program: the status, which of the two streams is used,
// and then the exact text of both.
TEST(Program, EndsWithTheStatusOfEachOutcome) {
  const struct {
    Args args;
    std::optional<std::string> env;
    int status;
    bool out_empty, err_empty;
  } cases[] = {
      {{}, std::nullopt, 2, true, false},          // the help, on standard error
      {{}, "", 2, true, false},                    // empty counts as not set
      {{}, "https://env.example", 2, true, false}, // a usage error
      {{"files"}, std::nullopt, 2, true, false},
      {{"--help"}, std::nullopt, 0, false, true},
      {{"help", "files", "ls"}, std::nullopt, 0, false, true},
      {{"--version"}, std::nullopt, 0, false, true},
      {{"send"}, std::nullopt, 2, true, false},
      {{"send", "--version"}, std::nullopt, 2, true, false},
  };
  // Each row has to be one that ends in the parser. One that parsed into a command would run it
  // for real and then fail at the ASSERT_FALSE below.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto run = run_program(c.args, c.env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.empty(), c.out_empty) << run.out;
    EXPECT_EQ(run.err.empty(), c.err_empty) << run.err;
    // The same words and environment value are parsed here, and the program must have written
    // exactly these texts, with nothing added or lost on either stream.
    const auto parsed = parse_arguments(c.args, c.env);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(run.out, parsed.error().out);
    EXPECT_EQ(run.err, parsed.error().err);
  }
}

TEST(Program, WritesOneErrorLineAndStatusOneForAFailedCommand) {
  // An address refused before any key is looked for, so the outcome does not depend on a key being kept.
  const auto run = run_program({"files", "ls", "--server", "http://example.com"}, std::nullopt);
  // Status 1 means that the words were understood but the command failed, as opposed to 2 for
  // words that were refused.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Compared as a whole, so a second line would fail the test. A failed command starts its line
  // with the program's name and the address concerned, where a usage error starts with "error:"
  // and adds a usage line.
  EXPECT_EQ(run.err, "velmorix: http://example.com: plain http:// is allowed only to this computer; use https://\n");
}

} // namespace
} // namespace velmorix::cli
