#include "cli/base/names.hpp"

#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/unicode.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmorix::cli {

namespace {

// The file list's limits, so that what cleaning gives is always a name the list takes.
constexpr std::size_t max_name_bytes = core::k_max_segment_bytes;
constexpr std::size_t max_path_bytes = core::k_max_name_bytes;
constexpr std::size_t max_pieces = core::k_max_segments;
constexpr std::size_t max_cut_extension_bytes = 16;
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// One character at `i`; a byte that starts no well-formed sequence counts as a character of its own.
core::Utf8Step decode(std::string_view s, std::size_t i) {
  core::Utf8Step step = core::utf8_step(s, i);
  if (!step.well_formed) {
    step.length = 1;
  }
  return step;
}

// Characters that confuse a reader or a Windows path, as the file list refuses them.
bool is_unwritable(char32_t c) { return !core::allowed_in_name(c); }

// The longest prefix of whole characters of `text` that is at most `limit` bytes.
std::string_view whole_prefix(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode(text, end).length;
    if (next > limit) {
      break;
    }
    end = next;
  }
  return text.substr(0, end);
}

// Where the extension that `cut_name` keeps begins, or npos: a short tail from a last '.' that is not first.
std::size_t cut_extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > max_cut_extension_bytes) {
    return std::string_view::npos;
  }
  return dot;
}

std::string join(const std::vector<std::string>& pieces, char separator, std::size_t first = 0) {
  std::string out;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) {
      out += separator;
    }
    out += pieces[i];
  }
  return out;
}

// Gives the key under which names are compared. The text must be UTF-8, which clean_path's output
// is: malformed bytes are replaced there and cuts fall between characters.
std::string lower(std::string_view text) {
  auto lowered = core::lower_full(text);
  core::invariant(lowered.has_value(), "a cleaned name is UTF-8");
  return std::move(*lowered);
}

// Every folder the path stands in: the text before each '/'.
std::vector<std::string_view> folder_prefixes(std::string_view path) {
  // "a/b/c" gives "a" and "a/b", not the file itself. The results are views, so the text behind
  // path must outlive them.
  std::vector<std::string_view> prefixes;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    prefixes.push_back(path.substr(0, slash));
  }
  return prefixes;
}

// `clean` renamed with the counter `n`: its file name numbered, its folders kept.
std::string numbered(std::string_view clean, std::uint64_t n) {
  const std::size_t slash = clean.rfind('/');
  const std::size_t file_start = slash == std::string_view::npos ? 0 : slash + 1;
  return clean_path(std::string(clean.substr(0, file_start)) + numbered_name(clean.substr(file_start), n));
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// The device names Windows opens instead of a file, whatever follows them after a '.'.
bool is_reserved_device(std::string_view head) {
  static constexpr std::array<std::string_view, 22> devices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (std::any_of(devices.begin(), devices.end(),
                  [&](std::string_view device) { return ascii_equal_ignoring_case(head, device); })) {
    return true;
  }
  // Windows takes the superscript digits one, two and three for ports too: "COM¹" opens COM1.
  static constexpr std::array<std::string_view, 3> superscripts = {"\u00B9", "\u00B2", "\u00B3"};
  const std::string_view port = head.substr(0, 3);
  return head.size() == 5 && (ascii_equal_ignoring_case(port, "COM") || ascii_equal_ignoring_case(port, "LPT")) &&
         std::find(superscripts.begin(), superscripts.end(), head.substr(3)) != superscripts.end();
}

// `text` without its trailing White_Space characters (Windows ignores them before a device name's '.').
std::string_view without_trailing_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Step d = decode(text, i);
    i += d.length;
    if (!u_hasBinaryProperty(static_cast<UChar32>(d.code_point), UCHAR_WHITE_SPACE)) {
      end = i;
    }
  }
  return text.substr(0, end);
}

bool is_refused_piece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == ".." || !core::is_utf8(piece)) {
    return true;
  }
  for (std::size_t i = 0; i < piece.size();) {
    const core::Utf8Step d = decode(piece, i);
    if (is_unwritable(d.code_point)) {
      return true;
    }
    i += d.length;
  }
  return false;
}

// One received piece made into a name Windows creates as a plain file or folder; nothing when it cannot be.
std::optional<std::string> safe_piece(std::string_view piece, Replace replace) {
  if (is_refused_piece(piece)) {
    return std::nullopt;
  }
  std::string out(piece);
  if (replace == Replace::no) {
    return out;
  }
  for (char& c : out) {
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      c = '_';
    }
  }
  // Windows drops trailing dots and spaces, so "notes." would land on "notes".
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
    out.pop_back();
  }
  // Runs after the trimming, so a device name that trimming lays bare is caught: "NUL." becomes
  // "NUL", then "_NUL". The head ends at the first '.', so "con.tar.gz" becomes "_con.tar.gz".
  const std::string_view head = std::string_view(out).substr(0, out.find('.'));
  if (is_reserved_device(without_trailing_white_space(head))) {
    out.insert(out.begin(), '_');
  }
  if (out.empty()) {
    out = "_";
  }
  return out;
}

std::filesystem::path utf8_path(std::string_view text) {
  // A char8_t string is read as UTF-8 on each system; a plain char string would go through the
  // system's own narrow encoding on Windows.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Components of `path`, leaving out the empty one a trailing separator makes.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (!part.empty()) {
      out.push_back(part);
    }
  }
  return out;
}

bool starts_with(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Compares whole components, so "out2/a" is not inside "out", as a comparison of characters
  // would have it.
  const auto whole = components(path);
  const auto head = components(folder);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

} // namespace

std::string clean_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const core::Utf8Step d = decode(name, i);
    if (!d.well_formed) {
      out += replacement_character;
    } else if (is_unwritable(d.code_point)) {
      out += '_';
    } else {
      out += name.substr(i, d.length);
    }
    i += d.length;
  }
  if (out.empty() || out == "." || out == "..") {
    return "_";
  }
  return cut_name(out, max_name_bytes);
}

std::string cut_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) {
    return std::string(name);
  }
  const std::size_t dot = cut_extension_start(name);
  // With no extension, dot is npos and the stem is the whole name. At a limit of 10,
  // "holiday-photo.jpg" has room for 6 bytes of stem and becomes "holida.jpg".
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  const std::size_t room = limit > extension.size() ? limit - extension.size() : 0;
  std::string out(whole_prefix(stem, room));
  if (out.empty()) {
    out = "_";
  }
  out += extension;
  return out;
}

std::optional<std::string> split_clean(std::string_view path, std::size_t& position) {
  while (position < path.size()) {
    std::size_t end = path.find('/', position);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view piece = path.substr(position, end - position);
    // Steps over the '/', or stops at the end, where the next call finds nothing. In "a//b" the
    // loop passes over the empty piece, so a caller sees "a", then "b".
    position = end < path.size() ? end + 1 : end;
    if (!piece.empty()) {
      return clean_name(piece);
    }
  }
  return std::nullopt;
}

std::string clean_path(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t position = 0;
  while (auto piece = split_clean(path, position)) {
    pieces.push_back(std::move(*piece));
  }
  if (pieces.empty()) {
    return "_";
  }
  if (pieces.size() > max_pieces) {
    // Of 18 pieces, the 16th to 18th become one. The joined text can exceed 255 bytes, so it is
    // cleaned again.
    pieces[max_pieces - 1] = clean_name(join(pieces, '_', max_pieces - 1));
    pieces.resize(max_pieces);
  }
  std::size_t first = 0;
  std::size_t length = join(pieces, '/').size();
  // Each dropped folder takes its bytes and one '/' off the length, which saves joining again. The
  // last piece stays, and at 255 bytes or less it fits by itself.
  while (length > max_path_bytes && pieces.size() - first >= 2) {
    length -= pieces[first].size() + 1;
    ++first;
  }
  return join(pieces, '/', first);
}

bool is_clean_name(std::string_view name) {
  // clean_name leaves '/' alone, so it has to be tested for separately.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return false;
  }
  return clean_name(name) == name;
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::size_t fixed = extension.size() + suffix.size();
  const std::size_t limit = fixed < max_name_bytes ? max_name_bytes - fixed : 0;
  // Only beside an extension that leaves the stem no room is the result still too long; cleaning cuts its end.
  return clean_name(cut_name(stem, limit) + suffix + std::string(extension));
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::vector<std::string> cleaned;
  cleaned.reserve(names.size());
  for (const auto& name : names) {
    cleaned.push_back(clean_path(name));
  }
  // Every folder of the whole list is taken from the start: a file named like a folder, before or after it,
  // could never be written beside that folder's files.
  std::unordered_set<std::string> folders;
  for (const auto& clean : cleaned) {
    for (const auto prefix : folder_prefixes(clean)) {
      folders.insert(lower(prefix));
    }
  }
  std::unordered_set<std::string> given;
  std::unordered_map<std::string, std::uint64_t> counters;
  const auto taken = [&](const std::string& candidate) {
    const std::string key = lower(candidate);
    return given.count(key) != 0 || folders.count(key) != 0;
  };
  const auto under_given_file = [&](const std::string& candidate) {
    const auto prefixes = folder_prefixes(candidate);
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return given.count(lower(prefix)) != 0; });
  };

  std::vector<std::string> out;
  out.reserve(cleaned.size());
  for (const auto& clean : cleaned) {
    const std::string base = lower(clean);
    const auto counter = counters.find(base);
    // Numbering resumes where the last clash of this name stopped: "a.txt", "A.txt", "a.txt" give
    // "a.txt", "A (2).txt", "a (3).txt".
    std::uint64_t n = counter == counters.end() ? 2 : counter->second;
    std::string candidate = clean;
    while (taken(candidate)) {
      candidate = numbered(clean, n);
      n += 1;
      // A renamed path near 1024 bytes loses its first folders and may land under an earlier file's name;
      // it moves further up until no folder of it is a file.
      while (under_given_file(candidate)) {
        // Removes the first folder. This ends at the latest when no '/' is left, as a path without
        // folders cannot lie under a file; the outer loop then tests the shortened path for a
        // clash.
        candidate.erase(0, candidate.find('/') + 1);
      }
    }
    counters[base] = n;
    given.insert(lower(candidate));
    // Renaming may have produced folders that the first pass did not see. This runs before the
    // move, because the prefixes are views into candidate.
    for (const auto prefix : folder_prefixes(candidate)) {
      folders.insert(lower(prefix));
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<std::string_view> media_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types = {{
      {"md", "text/plain"},         {"txt", "text/plain"},      {"log", "text/plain"},      {"csv", "text/csv"},
      {"json", "application/json"}, {"pdf", "application/pdf"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"svg", "image/svg+xml"},   {"webp", "image/webp"},
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},       {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},       {"zip", "application/zip"},
  }};
  const std::size_t dot = name.rfind('.');
  // A '.' at the very end gives no extension, but one at the start does here, unlike in cut_name:
  // ".md" is text/plain.
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return std::nullopt;
  }
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const auto& [known, type] : types) {
    if (known == extension) {
      return type;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> safe_output_path(const std::filesystem::path& folder, std::string_view name,
                                                      Replace replace) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    // A leading, doubled or trailing '/' makes an empty piece, and so does an empty name;
    // safe_piece refuses it.
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? end : end - start);
    auto safe = safe_piece(piece, replace);
    if (!safe) {
      return std::nullopt;
    }
    // Appending an absolute path would replace what stands in out; since empty pieces, ':' and '\'
    // are refused above, each piece is a plain relative name.
    out /= utf8_path(*safe);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  if (!starts_with(out, folder)) {
    return std::nullopt;
  }
  return out;
}

} // namespace velmorix::cli
