#include "core/text.hpp"

#include <gtest/gtest.h>

namespace core = velmorix::core;

TEST(ParseId, AcceptsOnlyTheCanonicalText) {
  const struct {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true},    {"AAAAAAAAAAAAAAAAAAAAAB", false},   // leftover bit set
      {"AAAAAAAAAAAAAAAAAAAAA", false},    {"AAAAAAAAAAAAAAAAAAAAAAA", false},  // 21 and 23 characters
      {"AAAAAAAAAAAAAAAAAAAA==", false},   {"AAAAAAAAAAAAAAAAAAAAAAA=", false}, // padding
      {"AAAAAAAAAAAAAAAAAAAA+A", false},   {"AAAAAAAAAAAAAAAAAAAA/A", false},   // other alphabet
      {" AAAAAAAAAAAAAAAAAAAAAA", false},  {"#AAAAAAAAAAAAAAAAAAAAAA", false},  // nothing trimmed
      {"_-__________________-w", true},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = core::parse_id(c.text);
    EXPECT_EQ(id.has_value(), c.accepted);
    if (id) {
      EXPECT_EQ(core::show_id(*id), c.text);
    } else {
      EXPECT_EQ(id.error().kind, core::CoreError::Kind::BadLink);
    }
  }
}
