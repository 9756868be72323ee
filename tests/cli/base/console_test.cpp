/*
 * Tests the console helpers that read durations and links from the user and write dates and sizes
 * back. Each test is a table of inputs and exact results, traced by input so that a failure names
 * its row. Refused durations are compared by their full sentence, since an amount out of range and
 * a text that is not a duration get different ones.
 */
#include "cli/base/console.hpp"
#include "cli/service/api_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorix::cli {
namespace {

// Handed to parse_duration, which is expected to return it unchanged for a well-formed time
// outside the bounds.
constexpr std::string_view k_send_range =
    "A link sent with --expires ends from 5m to 7d after it is sent; --keep keeps it on the plan instead.";

std::string not_a_time(std::string_view text) {
  return std::string(text) + " is not a time: write it as 30m, 12h or 7d.";
}

// 7 days are 7 * 86400 = 604800 seconds, the upper bound, reached here in days, hours and minutes.
// One plus sign and leading zeros are accepted.
TEST(ParseDuration, ReadsLifetimesWithinTheSendRange) {
  const struct {
    std::string text;
    std::uint64_t seconds;
  } cases[] = {
      {"30m", 1800},    {"12h", 43200},   {"7d", 604800},     {"+5m", 300},
      {"007d", 604800}, {"168h", 604800}, {"10080m", 604800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto seconds = parse_duration(c.text, 300, 604800, k_send_range);
    ASSERT_TRUE(seconds.has_value()) << text(seconds.error());
    EXPECT_EQ(*seconds, c.seconds);
  }
}

// Overflow and zero count as "not a time", not as out of range. 2^64 / 86400 is a little over
// 213503982334601, so that many days still get the range sentence and one more does not.
TEST(ParseDuration, RefusesWithTheRightSentence) {
  const std::string twenty_one_digits = "123456789012345678901";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"4m", std::string(k_send_range)},
      {"8d", std::string(k_send_range)},
      {"213503982334601d", std::string(k_send_range)}, // the product still fits in 64 bits
      {"213503982334602d", not_a_time("213503982334602d")},
      {twenty_one_digits + "m", not_a_time(twenty_one_digits + "m")},
      {"0m", not_a_time("0m")},
      {"m", not_a_time("m")},
      {"5", not_a_time("5")},
      {"5M", not_a_time("5M")},
      {"5s", not_a_time("5s")},
      {"-5m", not_a_time("-5m")},
      {"++5m", not_a_time("++5m")},
      {"+m", not_a_time("+m")},
      {" 5m", not_a_time(" 5m")},
      {"5m ", not_a_time("5m ")},
      {"5\xc3\xa9", not_a_time("5\xc3\xa9")}, // a unit outside ASCII
      {"", not_a_time("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto seconds = parse_duration(c.text, 300, 604800, k_send_range);
    ASSERT_FALSE(seconds.has_value());
    EXPECT_EQ(text(seconds.error()), c.error);
  }
}

// A refusal turns into 0 through value_or and so fails the comparison. 365 days are exactly
// 31536000 seconds.
TEST(ParseDuration, KeepsTheBoundsInclusive) {
  EXPECT_EQ(parse_duration("1h", 3600, 31536000, "out").value_or(0), 3600u);
  EXPECT_EQ(parse_duration("365d", 3600, 31536000, "out").value_or(0), 31536000u);
  EXPECT_FALSE(parse_duration("59m", 3600, 31536000, "out").has_value());
  EXPECT_FALSE(parse_duration("366d", 3600, 31536000, "out").has_value());
}

// White space is trimmed from the ends of the whole text before the cut at '#', so a space just
// before the '#' stays in the id. Slashes after the id are dropped.
TEST(LinkId, CutsALinkToItsId) {
  // The id text of the bytes 0 to 15.
  const std::string id = "AAECAwQFBgcICQoLDA0ODw";
  // A link key text of 44 characters: version byte 1 and a secret of 32 zero bytes.
  const std::string key = "AQ" + std::string(42, 'A');
  const struct {
    std::string text;
    std::string id;
  } cases[] = {
      {"https://velmorix.com/d/" + id + "#" + key, id},
      {"https://velmorix.com/d/" + id + "//#" + key, id},
      {id, id},
      {"  " + id + "\t\n", id},
      {"\xe3\x80\x80" + id + "\xc2\xa0", id}, // ideographic and no-break spaces
      {"#" + key, ""},
      {id + " #" + key, id + " "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(link_id(c.text), c.id);
  }
}

// Times before 1970 round down to their day, so -1 is the last second of 1969. Years have at least
// four places, a minus sign included, and grow past 9999.
TEST(DateText, WritesTheUtcDate) {
  const struct {
    std::int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {86399, "1970-01-01"},
      {951782400, "2000-02-29"},
      {253402300799, "9999-12-31"},
      {253402300800, "10000-01-01"},
      {-62167219200, "0000-01-01"},
      {-62167219201, "-001-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(date_text(c.seconds), c.text);
  }
}

// One decimal from KB up, with TB as the largest unit, so greater sizes only get more digits.
// 999950 is still below a million: it is divided by 1000 and then rounds up to 1000.0 KB.
TEST(SizeText, RoundsInUnitsOfAThousand) {
  const struct {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"}, // 1.05 as a double lies just above the tie
      {1250, "1.2 KB"}, // an exact tie goes to the even digit
      {1350, "1.4 KB"},
      {999949, "999.9 KB"},
      {999950, "1000.0 KB"}, // the unit is chosen before rounding
      {1000000, "1.0 MB"},
      {12345678, "12.3 MB"},
      {1000000000000000ull, "1000.0 TB"},
      {1000000000000000000ull, "1000000.0 TB"},
      {18446744073709551615ull, "18446744.1 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.text);
  }
}

} // namespace
} // namespace velmorix::cli
