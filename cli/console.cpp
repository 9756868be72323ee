/*
 * Reads short user input strictly and formats dates and sizes for display. The parsers return an
 * error or an empty optional instead of guessing, and parse_duration joins the digit and unit
 * readers into one checked number of seconds. Trimming decodes UTF-8 from both ends so that
 * link_id can cut an id out of pasted text. The functions share no state and can be called in any
 * order.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <limits>
#include <optional>

namespace velmorix::cli {

namespace {

CliError not_a_time(std::string_view text) {
  return CliError::message(std::string(text) + " is not a time: write it as 30m, 12h or 7d.");
}

// Decimal digits after an optional '+'; none on anything else or on overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Empty text and a lone "+" both end here, so a sign without digits is not read as zero.
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, because unsigned overflow would wrap silently. With
    // value 1844674407370955161 a digit of 5 still fits and gives the 64-bit maximum, while a 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> unit_seconds(char unit) {
  switch (unit) {
  case 'm':
    return 60;
  case 'h':
    return 3600;
  case 'd':
    return 86400;
  default:
    return std::nullopt;
  }
}

// The code point of the UTF-8 character starting at `i` and its length; length 0 when malformed.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    return {lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return {0, 0};
  }
  // Checked before the loop, which would otherwise read past the end when the text stops inside a
  // character.
  if (i + len > s.size()) {
    return {0, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) {
      return {0, 0};
    }
    // Each continuation byte adds six bits: E2 80 89 gives 0x2, then 0x80, then 0x2009, a thin
    // space.
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, len};
}

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, len] = decode_at(s, begin);
    if (len == 0 || !is_white_space(cp)) {
      break;
    }
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes to the lead byte, so the last character is decoded whole.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto [cp, len] = decode_at(s, start);
    // A decoded length that does not reach `end` exactly means malformed bytes, which stay in the
    // text.
    if (len != end - start || !is_white_space(cp)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

// C++ division rounds toward zero, which would put times before 1970 on the wrong day: -1 / 86400
// is 0, but the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

Result<std::uint64_t> parse_duration(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                                     std::string_view range_message) {
  // A last byte of 0x80 or more belongs to a character of several bytes: never a unit.
  if (text.size() < 2 || static_cast<unsigned char>(text.back()) >= 0x80) {
    return tl::unexpected(not_a_time(text));
  }
  const auto number = unsigned_decimal(text.substr(0, text.size() - 1));
  const auto unit = unit_seconds(text.back());
  // The division by the unit rules out overflow in the product below; zero is refused in any unit.
  if (!number || !unit || *number == 0 || *number > std::numeric_limits<std::uint64_t>::max() / *unit) {
    return tl::unexpected(not_a_time(text));
  }
  const std::uint64_t seconds = *number * *unit;
  // Both limits are inclusive: "90m" is 5400 seconds and passes a highest of 5400.
  if (seconds < lowest || seconds > highest) {
    return tl::unexpected(CliError::message(std::string(range_message)));
  }
  return seconds;
}

std::string link_id(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  // The fragment goes first, since it may hold slashes of its own: " a/b/c/#k/x " becomes
  // "a/b/c/", then "a/b/c", then "c". Text without '#' or '/' comes back trimmed, and the result
  // can be empty.
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  const auto slash = rest.rfind('/');
  if (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::string date_text(std::int64_t unix_seconds) {
  // Days to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
  const std::int64_t z = floor_div(unix_seconds, 86400) + 719468;
  // Rounding down keeps `doe` within 0 to 146096 for dates before the epoch too. Day 0 gives z
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Counted years start in March, so January and February belong to the next calendar year.
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  std::array<char, 48> out{};
  std::snprintf(out.data(), out.size(), "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return out.data();
}

std::string size_text(std::uint64_t bytes) {
  if (bytes <= 999) {
    return std::to_string(bytes) + " bytes";
  }
  constexpr std::array<const char*, 4> units{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Stops at the last unit, so very large sizes stay in TB; 1500000 becomes 1500.0, then 1.5 MB.
  while (value >= 1000.0 && unit + 1 < units.size()) {
    value /= 1000.0;
    ++unit;
  }
  // glibc prints the exact value of the double, rounded to the nearest tenth with ties to even.
  std::array<char, 64> out{};
  std::snprintf(out.data(), out.size(), "%.1f %s", value, units[unit]);
  return out.data();
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

} // namespace velmorix::cli
