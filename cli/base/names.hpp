// names: the names files carry in a link or in My files, their media types, and the paths they are written to.
// Pure functions on UTF-8 text: lengths are bytes, every cut falls between whole characters. Nothing here
// touches a file; the Windows rules of `safe_output_path` hold on every system, so a link that one computer
// can write, every computer can write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::cli {

// Control and bidirectional characters, '\' and ':' become '_'; bytes that are not UTF-8 become U+FFFD.
// "", "." and ".." give "_"; the rest is cut to 255 bytes by `cut_name`. Never empty.
std::string clean_name(std::string_view name);

// `name` when it is at most `limit` bytes; else its stem cut to fit, followed by its extension (from a last '.'
// that is not the first byte, at most 16 bytes), or "_" when nothing of the stem fits.
std::string cut_name(std::string_view name, std::size_t limit);

// The next non-empty '/'-separated piece of `path` from `position` (advanced past it), cleaned by
// `clean_name`; nothing when no piece is left.
std::optional<std::string> split_clean(std::string_view path, std::size_t& position);

// A '/'-separated path cleaned piece by piece: empty pieces dropped, at most 16 pieces (the rest joined by '_'
// into the last) and 1024 bytes (leading folders dropped). Never empty: no piece left gives "_".
std::string clean_path(std::string_view path);

// True when `name` is one piece that cleaning leaves as it is: not empty, no '/', not cut.
bool is_clean_name(std::string_view name);

// The `n`-th name tried in place of a clean `name` that is taken: "{stem} ({n}){ext}", the extension from the
// last '.' that is not the first byte, whatever its length. The stem is cut by `cut_name` to leave room for the
// suffix and the extension, so the result is a clean name of at most 255 bytes; only an extension too long for
// that room loses its end.
std::string numbered_name(std::string_view name, std::uint64_t n);

// The names in a link of one send, in order: each cleaned by `clean_path` and made distinct from the names
// before it and from every folder of the whole list, letter case ignored; a clash becomes "stem (n).ext" with
// one counter per lower-cased name.
std::vector<std::string> unique_names(const std::vector<std::string>& names);

// The file list's media type of a name, from the text after its last '.' (ASCII case ignored); nothing for
// an extension not in the table.
std::optional<std::string_view> media_type(std::string_view name);

enum class Replace { no, yes };

// `folder` joined with the pieces of the received `name`, each safe to create on Windows; nothing when a piece
// is empty, "." or "..", not UTF-8, or holds a control, bidirectional, ':' or '\' character. With
// Replace::yes the characters < > " | ? * become '_', trailing dots and spaces go, a reserved device name
// gets a '_' in front and a piece left empty becomes "_"; with Replace::no pieces are only tested.
std::optional<std::filesystem::path> safe_output_path(const std::filesystem::path& folder, std::string_view name,
                                                      Replace replace);

} // namespace velmorix::cli
