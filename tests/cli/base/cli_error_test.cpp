#include "cli/base/cli_error.hpp"

#include <gtest/gtest.h>

namespace velmorix::cli {
namespace {

TEST(ErrorChainText, JoinsEachCauseWithAColon) {
  EXPECT_EQ(error_chain_text({"a", {"b", "c"}}), "a: b: c");
  EXPECT_EQ(error_chain_text({"a", {}}), "a");
}

} // namespace
} // namespace velmorix::cli
