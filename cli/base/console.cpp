/*
 * Turns typed lifetimes and links into plain values, and dates and sizes into display text, and
 * writes text to the standard streams. A lifetime goes through a digit parser and a unit table,
 * which both answer with nothing on bad input; parse_duration turns that into one error sentence.
 * The value functions share no state. Output goes through platform::write_standard, where
 * print_output reports a failed write and print drops it.
 */
#include "cli/base/console.hpp"

#include "cli/base/platform_console.hpp"
#include "core/unicode.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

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
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: value * 10 + digit fits in 64 bits exactly when value is at most
    // (max - digit) / 10, so no wrapped number gets through.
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

// Rounds the quotient down, where C++ division rounds toward zero: -1 / 86400 is 0 but must be day
// -1, so that one second before 1970 falls on 1969-12-31.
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
  // The order counts: both optionals are tested before they are read, and the division proves that
  // the product below cannot overflow. 90m gives 90 * 60 = 5400.
  if (!number || !unit || *number == 0 || *number > std::numeric_limits<std::uint64_t>::max() / *unit) {
    return tl::unexpected(not_a_time(text));
  }
  const std::uint64_t seconds = *number * *unit;
  if (seconds < lowest || seconds > highest) {
    return tl::unexpected(CliError::message(std::string(range_message)));
  }
  return seconds;
}

std::string link_id(std::string_view text) {
  std::string_view rest = core::trim_white_space(text);
  // The fragment goes first, so a '/' inside it is not taken for the last separator:
  // "host/d/abc/#k/1" gives "abc".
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
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years here start in March, which puts the leap day last; mp counts months from March. Time 0
  // gives era 4, yoe 369, doy 306 and mp 10, so January, and the year gains 1 to become 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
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
  // The index test keeps the last unit for larger values; 1500000 bytes become 1500.0, then 1.5
  // MB.
  while (value >= 1000.0 && unit + 1 < units.size()) {
    value /= 1000.0;
    ++unit;
  }
  // glibc prints the exact value of the double, rounded to the nearest tenth with ties to even.
  std::array<char, 64> out{};
  std::snprintf(out.data(), out.size(), "%.1f %s", value, units[unit]);
  return out.data();
}

Result<void> print_output(std::string_view text) {
  if (const auto written = platform::write_standard(platform::StandardStream::output, text); !written) {
    return fail("Could not write the output: " + written.error().message());
  }
  return {};
}

void print(Stream stream, std::string_view text) {
  (void)platform::write_standard(
      stream == Stream::out ? platform::StandardStream::output : platform::StandardStream::error, text);
}

} // namespace velmorix::cli
