/*
 * Tests how CLI errors are joined into one text and how TRY and TRY_ASSIGN hand them up. The
 * second part runs two counted steps, so both the result and the number of steps reached can be
 * checked.
 */
#include "cli/base/cli_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorix::cli {
namespace {

TEST(ErrorChainText, JoinsEachCauseWithAColon) {
  EXPECT_EQ(error_chain_text({"a", {"b", "c"}}), "a: b: c");
  EXPECT_EQ(error_chain_text({"a", {}}), "a");
}

// A step that counts its runs and fails with `sentence` unless it is empty.
Result<int> step(int& runs, const std::string& sentence) {
  // Counted before the outcome is decided, so a failing run counts too.
  ++runs;
  if (!sentence.empty()) {
    return fail(sentence);
  }
  return runs;
}

Result<int> two_steps(int& runs, const std::string& first, const std::string& second) {
  // When both succeed, the first step gives 1 and the counter ends at 2, hence 1 * 10 + 2 = 12.
  TRY_ASSIGN(const int a, step(runs, first));
  TRY(step(runs, second));
  return a * 10 + runs;
}

TEST(Try, PassesTheFirstErrorUpUnchangedAndGivesTheValueOtherwise) {
  const struct {
    std::string first, second;
    int runs;
    std::string outcome;
  } cases[] = {
      {"", "", 2, "12"},
      {"The first failed.", "", 1, "The first failed."},
      {"", "The second failed.", 2, "The second failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    int runs = 0;
    const auto done = two_steps(runs, c.first, c.second);
    EXPECT_EQ(runs, c.runs); // each step runs once, and none after a failure
    if (done) {
      EXPECT_EQ(std::to_string(*done), c.outcome);
    } else {
      // Asserted so that std::get below is reached only with the right alternative.
      ASSERT_TRUE(std::holds_alternative<CliError::Message>(done.error().value));
      EXPECT_EQ(std::get<CliError::Message>(done.error().value).sentence, c.outcome);
    }
  }
}

} // namespace
} // namespace velmorix::cli
