/*
 * Renders the help, usage line and argument names of a command as plain strings, with no state and
 * no printing. render_help sorts what it shows into left and right cell pairs, and section lays
 * out each block as two aligned columns. display gives one argument its written form, which usage
 * and the rows of render_help both use. An empty long_name marks a positional throughout, and it
 * decides the form, the usage line and the block an argument lands in.
 */
#include "cli/front/help.hpp"

#include <algorithm>
#include <string_view>

namespace velmorix::cli {

namespace {

bool has_own_options(const std::vector<ArgDef>& args) {
  return std::any_of(args.begin(), args.end(), [](const ArgDef& a) { return !a.long_name.empty(); });
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// The first pass finds the widest left cell and the second pads to it plus two spaces, so the
// subtraction cannot go below zero. With "-V, --version" (13) as the widest, "-h, --help" (10)
// gets 5 spaces. A row without a right cell gets no trailing spaces.
std::string section(std::string_view heading, const Rows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) {
    width = std::max(width, row.first.size());
  }
  std::string out = "\n" + std::string(heading) + ":\n";
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) {
      out += std::string(width - left.size() + 2, ' ') + right;
    }
    out += "\n";
  }
  return out;
}

std::string option_help(const ArgDef& a, const std::optional<std::string>& server_env) {
  std::string help = a.help;
  const auto add = [&help](const std::string& note) { help += (help.empty() ? "" : " ") + note; };
  if (!a.env.empty()) {
    // An unset variable still shows its name, with nothing after the equals sign.
    add("[env: " + a.env + "=" + server_env.value_or("") + "]");
  }
  if (a.default_value && !a.default_value->empty()) {
    add("[default: " + *a.default_value + "]");
  }
  return help;
}

} // namespace

std::string display(const ArgDef& a) {
  if (a.long_name.empty()) {
    // A required PATH that takes many becomes "<PATH>...", an optional one "[PATH]...".
    const std::string name = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    return a.many ? name + "..." : name;
  }
  return a.kind == ArgKind::Flag ? "--" + a.long_name : "--" + a.long_name + " <" + a.value_name + ">";
}

std::string usage(const std::vector<std::string>& path, const CommandDef& def, bool with_globals) {
  std::string line;
  for (const auto& name : path) {
    line += (line.empty() ? "" : " ") + name;
  }
  if (with_globals || has_own_options(def.args)) {
    line += " [OPTIONS]";
  }
  for (const auto& a : def.args) {
    if (a.long_name.empty()) {
      line += " " + display(a);
    }
  }
  if (!def.commands.empty()) {
    line += " <COMMAND>";
  }
  return line;
}

std::string render_help(const std::vector<std::string>& path, const CommandDef& def, const std::vector<ArgDef>& globals,
                        const std::optional<std::string>& server_env) {
  const bool with_globals = !globals.empty();
  std::string out = def.about.empty() ? "" : def.about + "\n\n";
  out += "Usage: " + usage(path, def, with_globals) + "\n";
  if (!def.commands.empty()) {
    Rows rows;
    for (const auto& c : def.commands) {
      rows.emplace_back(c.name, c.about);
    }
    rows.emplace_back(k_help_command, k_help_about);
    out += section("Commands", rows);
  }
  Rows positionals;
  Rows options;
  const auto add_option = [&](const ArgDef& a) {
    // Four spaces take the place of "-x, ", so long names line up whether or not there is a short
    // one.
    const std::string shorts = a.short_name != 0 ? std::string("-") + a.short_name + ", " : "    ";
    options.emplace_back(shorts + display(a), option_help(a, server_env));
  };
  for (const auto& a : def.args) {
    if (a.long_name.empty()) {
      positionals.emplace_back(display(a), a.help);
    } else {
      add_option(a);
    }
  }
  for (const auto& a : globals) {
    add_option(a);
  }
  // This row is added every time, so the Options block needs no check for being empty.
  options.emplace_back("-h, --help", "Print help");
  if (!def.version.empty()) {
    options.emplace_back("-V, --version", "Print version");
  }
  if (!positionals.empty()) {
    out += section("Arguments", positionals);
  }
  out += section("Options", options);
  if (!def.after_help.empty()) {
    out += "\n" + def.after_help + "\n";
  }
  return out;
}

} // namespace velmorix::cli
