/*
 * Drives with_storage_retries with attempts that play out a script, then compares the pauses it
 * asked for, the number of attempts and the text of the error it ends with. The pause function is
 * passed in, so a test can record the waits or answer for them itself. Two tables then pin down
 * which statuses storage_may_retry lets pass and which addresses storage_address_allowed takes for
 * a given client.
 */
#include "cli/service/storage_retry.hpp"

#include "cli/service/api_error.hpp"
#include "tests/cli/recorded_waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

using std::chrono::seconds;

// Seven attempts have six gaps, and the waits in them double from 1 second until the sixth, which
// is 30 and not 32. No wait follows the seventh failure.
TEST(StorageRetries, AttemptsSevenTimesWithTheWaitsBetweenThem) {
  // What each attempt comes to in turn; the script runs out into "done".
  enum class Outcome { retry, at_once, final, done };
  const struct {
    const char* name;
    std::vector<Outcome> outcomes;
    std::vector<seconds> waits;
    std::string result; // empty: done
  } cases[] = {
      {"seven failures",
       std::vector<Outcome>(7, Outcome::retry),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)},
       "The server could not be reached: it did not come (failure 7)"},
      {"six failures, then done",
       std::vector<Outcome>(6, Outcome::retry),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)},
       ""},
      // An attempt mended at once takes no wait but still counts: the wait after the next is the third.
      {"at once between two failures",
       {Outcome::retry, Outcome::at_once, Outcome::retry},
       {seconds(1), seconds(4)},
       ""},
      {"seven, the last at once",
       {Outcome::retry, Outcome::retry, Outcome::retry, Outcome::retry, Outcome::retry, Outcome::retry,
        Outcome::at_once},
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)},
       "The server could not be reached: it did not come (failure 7)"},
      {"a final error ends the attempts", {Outcome::retry, Outcome::final}, {seconds(1)}, "final 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the lambda by reference, so it counts the attempts of one case. It is read as an
    // index before it is raised: the first attempt takes outcomes[0] and calls itself "failure 1".
    std::size_t made = 0;
    const auto attempt = [&]() -> StorageAttempt {
      const Outcome outcome = made < c.outcomes.size() ? c.outcomes[made] : Outcome::done;
      const std::string number = std::to_string(++made);
      switch (outcome) {
      case Outcome::retry:
        return retry("failure " + number);
      case Outcome::at_once:
        return retry_at_once("failure " + number);
      case Outcome::final:
        return final_error(CliError::message("final " + number));
      case Outcome::done:
        break;
      }
      // A default StorageAttempt is the success that ends the loop.
      return {};
    };
    test::Waits<> waits;
    const auto result = with_storage_retries(attempt, "it did not come ({})", waits.pause(), {});
    EXPECT_EQ(waits.asked, c.waits);
    if (c.result.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result.has_value()) << text(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(text(result.error()), c.result);
    }
  }
}

// In the first half nobody has requested a stop, so the false from the pause alone must end the
// attempts. The second half has to come after it, because a stop_source cannot take back a
// request.
TEST(StorageRetries, AStopEndsThemAtTheWaitOrAfterTheFailedAttempt) {
  std::stop_source stop;
  std::size_t made = 0;
  const Pause stopped_wait = [](Clock::duration, std::stop_token) { return false; };
  const auto failing = [&]() -> StorageAttempt {
    ++made;
    return retry("failed");
  };
  auto result = with_storage_retries(failing, "it did not come ({})", stopped_wait, stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(text(result.error()), "The server could not be reached: the request was abandoned");
  EXPECT_EQ(made, 1u);

  // A stop that came while the attempt ran: no wait is asked for.
  made = 0;
  const Pause no_wait = [](Clock::duration, std::stop_token) -> bool {
    ADD_FAILURE() << "a wait after the stop";
    // True would let the attempts go on, so a wait asked for wrongly would show in the count below
    // as well.
    return true;
  };
  const auto stopping = [&]() -> StorageAttempt {
    ++made;
    stop.request_stop();
    return retry("failed");
  };
  result = with_storage_retries(stopping, "it did not come ({})", no_wait, stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(text(result.error()), "The server could not be reached: the request was abandoned");
  EXPECT_EQ(made, 1u);
}

// The rows sit on both sides of each edge: 428 and 430 around 429, 499 before 500. From 500 up the
// rows expect a retry, 600 included.
TEST(StorageRetries, OnlyStatusesThatMayPassAreTriedAgain) {
  const struct {
    std::uint16_t status;
    bool may;
  } cases[] = {
      {100, false}, {201, false}, {304, false}, {400, false}, {403, false}, {404, false}, {407, false},
      {408, true},  {409, false}, {428, false}, {429, true},  {430, false}, {499, false}, {500, true},
      {502, true},  {503, true},  {504, true},  {599, true},  {600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(storage_may_retry(c.status), c.may);
  }
}

TEST(StorageAddress, IsHttpsOrPlainHttpOnlyForAServerOnThisComputer) {
  const auto local = make_client("http://127.0.0.1:1");
  const auto remote = make_client("https://storage.example");
  // Guards the double dereference below, where the first star opens the result and the second what
  // it holds.
  ASSERT_TRUE(local.has_value() && remote.has_value());
  const struct {
    const char* url;
    bool local, remote;
  } cases[] = {
      {"https://storage.example/p?s=1", true, true}, {"http://storage.example/p", true, false},
      {"HTTPS://storage.example/p", false, false}, // byte for byte
      {"Http://storage.example/p", false, false},    {"ftp://storage.example/p", false, false},
      {"https:/storage.example/p", false, false},    {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(storage_address_allowed(**local, c.url), c.local);
    EXPECT_EQ(storage_address_allowed(**remote, c.url), c.remote);
  }
}

} // namespace
} // namespace velmorix::cli
