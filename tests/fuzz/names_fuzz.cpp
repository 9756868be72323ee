// The name rules: received names made into output paths, and the cleaning of names that are sent.
// The first byte is also the limit for cut_name; lines of the input are the names of one send.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_cli.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
using velmorix::fuzz::check;

namespace {

// Runs the whole input as one string through the rules for output paths, cleaning and cutting,
// then line by line through the rule for unique names. The expected answers are worked out by the
// helpers here: is_refused_piece says what must be refused, and is_windows_safe builds on it for
// what replacing must yield. Cleaning or replacing a result a second time must change nothing.
// Output paths are asked for under this folder, and pieces_under takes it off again to compare
// what follows.
const std::filesystem::path k_folder = "/srv/out";

// Gives one piece more than there are separators and keeps the empty ones: "a//b" gives "a", ""
// and "b", and empty text gives one empty piece. The path check needs them, since an empty piece
// must be refused. The pieces are views into the text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    // The slash depends on out being empty, so the first piece must not be empty; pieces_under has
    // already made sure of that.
    out += (out.empty() ? "" : "/") + piece;
  }
  return out;
}

bool is_unwritable(char32_t c) {
  // These are the control characters, the marks that change the direction of text and can make a
  // name display in another order, and the two characters that Windows gives a meaning in paths.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == U'\\' || c == U':';
}

bool has_unwritable(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    // next_code_point moves i forward, which is why the loop has no step of its own. Both callers
    // test for UTF-8 before they call this.
    if (is_unwritable(core::next_code_point(utf8, i))) {
      return true;
    }
  }
  return false;
}

bool is_refused_piece(std::string_view piece) {
  return piece.empty() || piece == "." || piece == ".." || !core::is_utf8(piece) || has_unwritable(piece);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside a to z, so UTF-8 text stays whole.
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool is_reserved_device(std::string_view piece) {
  static constexpr std::array<std::string_view, 22> devices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // White space at the end of the text before the first '.' is ignored; a leading 'x' keeps the front.
  const std::string head = "x" + std::string(piece.substr(0, piece.find('.')));
  // "con .txt" becomes "xcon ", then "xcon", then "CON", which is reserved. " con" keeps its
  // leading space behind the 'x' and so does not match.
  const std::string trimmed = ascii_upper(core::trim_white_space(head).substr(1));
  return std::find(devices.begin(), devices.end(), trimmed) != devices.end();
}

// A piece that Windows creates as the plain file or folder of that very name.
bool is_windows_safe(std::string_view piece) {
  // Windows drops a dot or space at the end of a name, so such a piece would be created under a
  // different name.
  return !is_refused_piece(piece) && piece.find_first_of("<>\"|?*") == std::string_view::npos &&
         !piece.ends_with('.') && !piece.ends_with(' ') && !is_reserved_device(piece);
}

void check_safe_output_path(std::string_view name) {
  const auto pieces = split(name, '/');
  // One unusable piece refuses the whole name, so a leading '/' does too, by way of the empty
  // piece before it.
  const bool refused = std::any_of(pieces.begin(), pieces.end(), is_refused_piece);
  const auto tested = cli::safe_output_path(k_folder, name, cli::Replace::no);
  check(tested.has_value() == !refused, "a name is refused exactly when one of its pieces is unusable");
  if (tested) {
    const auto written = velmorix::fuzz::pieces_under(k_folder, *tested);
    // With both ends given, std::equal also compares the lengths, so a missing or extra piece
    // fails.
    check(std::equal(written.begin(), written.end(), pieces.begin(), pieces.end()),
          "without replacing, the pieces are appended as they are");
  }
  const auto replaced = cli::safe_output_path(k_folder, name, cli::Replace::yes);
  check(replaced.has_value() == !refused, "replacing refuses the same names");
  if (!replaced) {
    return;
  }
  const auto written = velmorix::fuzz::pieces_under(k_folder, *replaced);
  check(written.size() == pieces.size(), "each piece of the name is one component of the path");
  check(std::all_of(written.begin(), written.end(), is_windows_safe), "every replaced piece is safe on Windows");
  check(cli::safe_output_path(k_folder, join(written), cli::Replace::yes) == replaced,
        "a replaced path is left as it is");
}

void check_clean_name(std::string_view name) {
  const std::string clean = cli::clean_name(name);
  check(!clean.empty() && clean.size() <= 255 && core::is_utf8(clean) && !has_unwritable(clean) && clean != "." &&
            clean != "..",
        "a cleaned name is 1 to 255 bytes of writable UTF-8");
  check(cli::clean_name(clean) == clean, "a cleaned name cleans to itself");
  if (name.find('/') == std::string_view::npos) {
    check(cli::is_clean_name(clean), "a cleaned name is clean");
  }
  // Reads as "if the name is clean, then": cleaning must return it unchanged and it must hold no
  // '/'.
  check(!cli::is_clean_name(name) || (clean == name && name.find('/') == std::string_view::npos),
        "a clean name is one piece that cleaning leaves alone");
}

void check_clean_path(std::string_view path) {
  const std::string clean = cli::clean_path(path);
  const auto pieces = split(clean, '/');
  check(clean.size() <= 1024 && pieces.size() <= 16, "a cleaned path has at most 16 pieces and 1024 bytes");
  // split gives at least one piece, so an empty result would be tested as an empty name and not
  // slip through as no pieces.
  check(std::all_of(pieces.begin(), pieces.end(), [](std::string_view piece) { return cli::is_clean_name(piece); }),
        "every piece of a cleaned path is clean");
  check(cli::clean_path(clean) == clean, "a cleaned path cleans to itself");
  check(cli::safe_output_path(k_folder, clean, cli::Replace::no).has_value(),
        "every cleaned path can be written as it is");
}

// Cut to the limit: a prefix of whole characters of the stem, the longest that fits, then the extension.
void check_cut_name(std::string_view name, std::size_t limit) {
  const std::string cut = cli::cut_name(name, limit);
  if (name.size() <= limit) {
    check(cut == name, "a name within the limit is not cut");
    return;
  }
  const std::size_t dot = name.rfind('.');
  // The 16 bytes include the dot. A dot in first place starts no extension, so ".profile" is all
  // stem, and "a.tar.gz" has the extension ".gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0 && name.size() - dot <= 16;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  check(cut.ends_with(extension), "a cut name keeps its extension");
  const std::string_view kept = std::string_view(cut).substr(0, cut.size() - extension.size());
  // Guards the unsigned subtraction: a limit of 3 with ".jpeg" leaves a room of 0 and not a huge
  // number.
  const std::size_t room = limit > extension.size() ? limit - extension.size() : 0;
  // "_" stands in for a stem of which nothing fits. If the stem itself starts with '_' and there
  // is room, the same text may be a real prefix and is checked as one below.
  if (kept == "_" && (!stem.starts_with('_') || room == 0)) {
    std::size_t first = 0;
    if (core::is_utf8(name)) {
      core::next_code_point(stem, first);
      // first is now the byte length of the stem's first character. "é.txt" has 6 bytes; with a
      // limit of 5 the room is 1, the character needs 2, and "_.txt" is right.
      check(first > room, "a cut name gives up its stem only when no character of it fits");
    }
    return;
  }
  check(stem.starts_with(kept) && kept.size() <= room, "a cut name keeps a prefix of its stem that fits");
  if (core::is_utf8(name)) {
    check(core::is_utf8(cut), "a name is cut between whole characters");
    std::size_t next = kept.size();
    if (next < stem.size()) {
      core::next_code_point(stem, next);
      // One more character must overrun the room: "aé.txt" cut to 6 has a room of 2, keeps "a",
      // and adding the next character would take 3.
      check(next > room, "a cut name keeps the longest prefix that fits");
    }
  }
}

std::string lower(std::string_view text) {
  auto lowered = core::lower_full(text);
  check(lowered.has_value(), "a cleaned name lower-cases");
  return std::move(*lowered);
}

// Every folder a path stands in, lower-cased.
void add_folders(std::string_view path, std::set<std::string>& folders) {
  // "a/b/c" adds "a" and "a/b" but not the path itself, which is what lets the callers look for a
  // name that is also a folder.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    folders.insert(lower(path.substr(0, slash)));
  }
}

void check_unique_names(std::string_view text) {
  std::vector<std::string> names;
  for (const auto line : split(text, '\n')) {
    // Lines after the first 32 are ignored, which bounds the work for one input.
    if (names.size() < 32) {
      names.emplace_back(line);
    }
  }
  const auto unique = cli::unique_names(names);
  check(unique.size() == names.size(), "one name in the link per file");
  std::set<std::string> given;
  std::set<std::string> folders;
  for (const auto& name : unique) {
    check(cli::clean_path(name) == name, "every name in the link is a cleaned path");
    check(given.insert(lower(name)).second, "the names in a link differ, letter case ignored");
    add_folders(name, folders);
  }
  for (const auto& name : given) {
    // Both sets are lower-cased, so a file "A" beside "a/b" is caught: "a" is in each of them.
    check(folders.count(name) == 0, "no name in a link is also a folder of it");
  }
  // Names that clash with none keep their cleaned form.
  std::vector<std::string> cleaned;
  std::set<std::string> lowered;
  std::set<std::string> cleaned_folders;
  bool clash = false;
  for (const auto& name : names) {
    cleaned.push_back(cli::clean_path(name));
    // Once a clash is known the insert is skipped and lowered stays incomplete. That does no harm,
    // because the answer can no longer change.
    clash = clash || !lowered.insert(lower(cleaned.back())).second;
    add_folders(cleaned.back(), cleaned_folders);
  }
  for (const auto& name : lowered) {
    clash = clash || cleaned_folders.count(name) != 0;
  }
  // The order counts as well: without a clash, each file keeps its place and its cleaned path.
  check(clash || unique == cleaned, "names that clash with none are not renamed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmorix::fuzz::text_of(data, size);
  check_safe_output_path(text);
  check_clean_name(text);
  check_clean_path(text);
  // An empty input has no first byte, so its limit is 0; otherwise the limit is 0 to 255, and that
  // byte is still part of the name being cut.
  check_cut_name(text, size == 0 ? 0 : data[0]);
  check_unique_names(text);
  check(cli::media_type(text) == cli::media_type(ascii_upper(text)), "media types ignore ASCII letter case");
  return 0;
}
