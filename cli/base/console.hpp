// console: the texts users read and type (lifetimes, link ids, dates, sizes), and the one writer of the
// program's standard output and standard error. The value texts are pure: they depend on their arguments only.
#pragma once

#include "cli/base/cli_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmorix::cli {

enum class Stream { out, err };

// Writes `text` to the stream in one call, so lines written from different threads never mix, and flushes it.
// A closed stream is no reason to fail a command that worked: a failed write is dropped.
void print(Stream stream, std::string_view text);

// Writes a command's main output (a link, a listing, paths, --json) to standard output and flushes it. It may be
// all the user gets of the command (a link's key exists nowhere else), so a failure is the command's: "Could not
// write the output: {}" with the system's text.
Result<void> print_output(std::string_view text);

// Seconds of a lifetime typed as digits (an optional '+' first) and one unit: m, h or d.
// Fails with "{} is not a time: write it as 30m, 12h or 7d." for a malformed, zero or overflowing text,
// and with `range_message` for seconds outside [lowest, highest].
Result<std::uint64_t> parse_duration(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                                     std::string_view range_message);

// The id of a printed link, or of a bare id: trimmed, cut at '#', trailing '/' dropped, the last segment kept.
// Never fails and does not check the id.
std::string link_id(std::string_view text);

// The UTC calendar date of a Unix time, YYYY-MM-DD (years past 9999 in full, years before 0 as -001).
std::string date_text(std::int64_t unix_seconds);

// "{} bytes" up to 999, else one decimal and KB, MB, GB or TB (units of 1000).
std::string size_text(std::uint64_t bytes);

} // namespace velmorix::cli
