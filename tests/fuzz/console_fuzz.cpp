// The texts users type and read: parse_duration (the first byte picks a caller's range, the rest is the
// text), and link_id, date_text and size_text on the same input.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_cli.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
using velmorix::fuzz::check;

namespace {

// Holds the client's text functions to answers worked out separately here. The first input byte
// selects one of three ranges. The bytes after it serve twice: as text for parse_duration and
// link_id, and, through their first eight bytes, as the number given to date_text and size_text.
// Each check aborts when a result departs from its rule or from the inverse calculation. The
// checks share no changing state, so their order is free. Both bounds of a range belong to it.
struct Range {
  std::uint64_t lowest, highest;
  std::string_view message;
};
constexpr std::array<Range, 3> k_ranges = {{
    {300, 604800,
     "A link sent with --expires ends from 5m to 7d after it is sent; --keep keeps it on the plan instead."},
    {3600, 31536000, "A share link ends from 1h to 365d after it is made, or never."},
    {0, std::numeric_limits<std::uint64_t>::max(), "out of range"},
}};

// The seconds of a lifetime text, worked out in 128 bits from the rules; nothing when it is no time.
std::optional<std::uint64_t> seconds_of(std::string_view text) {
  if (text.size() < 2) {
    return std::nullopt;
  }
  const char unit = text.back();
  // Zero marks an unknown unit and is refused below.
  const unsigned __int128 unit_seconds = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  std::string_view digits = text.substr(0, text.size() - 1);
  // One leading plus is dropped: "+5m" gives 300, "++5m" fails in the digit loop, and "+m" leaves
  // no digits.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (unit_seconds == 0 || digits.empty()) {
    return std::nullopt;
  }
  constexpr unsigned __int128 max = std::numeric_limits<std::uint64_t>::max();
  unsigned __int128 number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + unsigned(c - '0');
    // Testing after each digit keeps the number within 64 bits before the next multiplication, so
    // the 128-bit arithmetic cannot wrap however long the text is.
    if (number > max) {
      return std::nullopt;
    }
  }
  const unsigned __int128 seconds = number * unit_seconds;
  // Zero counts as no time, so "0m" must get the "is not a time" text even with the range that
  // starts at 0.
  if (seconds == 0 || seconds > max) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(seconds);
}

void check_duration(std::string_view text, const Range& range) {
  const auto parsed = cli::parse_duration(text, range.lowest, range.highest, range.message);
  const auto expected = seconds_of(text);
  if (!expected) {
    check(!parsed && cli::text(parsed.error()) == std::string(text) + " is not a time: write it as 30m, 12h or 7d.",
          "a text that is no time is refused as such");
    return;
  }
  // For the first range, "4m" is 240 and "8d" is 691200, so both must get the caller's message,
  // while "5m" and "7d" sit on the bounds and pass.
  if (*expected < range.lowest || *expected > range.highest) {
    check(!parsed && cli::text(parsed.error()) == range.message, "a time outside the range gets the caller's message");
    return;
  }
  check(parsed && *parsed == *expected, "a time in the range gives its seconds");
}

void check_link_id(std::string_view text, std::span<const std::uint8_t> bytes) {
  const std::string id = cli::link_id(text);
  check(id.find_first_of("/#") == std::string::npos && text.find(id) != std::string_view::npos,
        "a link id is a piece of the text without '/' or '#'");
  if (bytes.size() >= 16) {
    core::Id made{};
    std::memcpy(made.data(), bytes.data(), made.size());
    const std::string shown = core::show_id(made);
    // The space, the newline and the input text after "/#", which may hold more '/' or '#', must
    // not change the id that is found.
    const std::string link = " https://velmorix.example/d/" + shown + "/#" + std::string(text) + "\n";
    check(cli::link_id(link) == shown, "the id of a printed link is its id");
  }
}

// Division in C++ rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 over 86400 gives -1, the day before 1970-01-01.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date, by the inverse of the date conversion.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // counted year.
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080
  // - 719468 is 0.
  return era * 146097 + doe - 719468;
}

void check_date(std::int64_t seconds) {
  const std::string date = cli::date_text(seconds);
  // The search starts at 1 so that the minus sign of a negative year is not taken for the dash
  // before the month.
  const std::size_t month_dash = date.find('-', 1);
  check(month_dash != std::string::npos && month_dash >= 4 && date.size() == month_dash + 6 &&
            date[month_dash + 3] == '-',
        "a date is YYYY-MM-DD with a year of at least four places");
  const std::int64_t year = std::strtoll(date.substr(0, month_dash).c_str(), nullptr, 10);
  const std::int64_t month = std::strtoll(date.substr(month_dash + 1, 2).c_str(), nullptr, 10);
  const std::int64_t day = std::strtoll(date.substr(month_dash + 4, 2).c_str(), nullptr, 10);
  check(month >= 1 && month <= 12 && day >= 1 && day <= 31, "a date has a month and a day");
  check(days_from_civil(year, month, day) == floor_div(seconds, 86400), "a date is the day of its time");
}

void check_size(std::uint64_t bytes) {
  const std::string text = cli::size_text(bytes);
  if (bytes < 1000) {
    check(text == std::to_string(bytes) + " bytes", "a small size is written in bytes");
    return;
  }
  const std::size_t space = text.find(' ');
  check(space != std::string::npos && space >= 3 && text[space - 2] == '.', "a size has one decimal");
  const std::string unit = text.substr(space + 1);
  const double shown = std::strtod(text.substr(0, space).c_str(), nullptr);
  const double scale = unit == "KB" ? 1e3 : unit == "MB" ? 1e6 : unit == "GB" ? 1e9 : unit == "TB" ? 1e12 : 0;
  check(scale != 0, "a size has a unit of 1000");
  // Half of a tenth is the largest rounding error; the tiny factor leaves room for the error of
  // the double arithmetic itself.
  check(std::fabs(shown - double(bytes) / scale) <= 0.05 * (1 + 1e-9), "a size is rounded to a tenth of its unit");
  // Rounding may reach 1000.0 without moving to the next unit: 999990 bytes is 999.99 KB, shown as
  // 1000.0 KB. TB is the last unit, so it has no upper bound.
  check(shown >= 1.0 && (shown <= 1000.0 || unit == "TB"), "a size takes the largest unit below 1000");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no range to pick, and size - 1 would wrap.
  if (size == 0) {
    return 0;
  }
  const std::string_view text = velmorix::fuzz::text_of(data + 1, size - 1);
  check_duration(text, k_ranges[data[0] % k_ranges.size()]);
  check_link_id(text, std::span(data + 1, size - 1));
  std::uint64_t number = 0;
  // A short input fills just the first bytes of the number; the rest stay zero from its
  // initialization.
  std::memcpy(&number, data + 1, std::min<std::size_t>(sizeof number, size - 1));
  check_date(static_cast<std::int64_t>(number));
  check_size(number);
  return 0;
}
