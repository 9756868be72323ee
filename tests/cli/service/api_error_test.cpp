/*
 * Pins how a server's refusal is read and put into words, and how the kinds of CliError are shown.
 * The path runs from a status and a raw body through read_refusal, which gives a code and perhaps
 * a wait, to text, which joins the code's sentence with that wait. The stages are tested apart,
 * mostly by tables with the expected words written out in full, so a changed word or limit fails
 * in its own row. The tests share no state and can run in any order.
 */
#include "cli/service/api_error.hpp"

#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velmorix::cli {
namespace {

using test::bytes_of;

TEST(RefusalMessage, GivesEachCodeItsSentence) {
  // Some codes share a sentence, such as full with unavailable and expired with upload-expired.
  // Each still has its own row, so a change to one of them alone is noticed.
  const struct {
    std::string_view code;
    std::string_view sentence;
  } cases[] = {
      {"allowance-used", "This account's allowance for the hour is used up."},
      {"bad-api-key", "The API key was not accepted: it was revoked, it expired, or the account no longer has a plan "
                      "that gives API access. Make a new one on the account page and run `velmorix login`."},
      {"bad-lifetime", "The server does not allow that time for this link."},
      {"blocked", "That link was blocked."},
      {"credit-low", "The account's credit is too low to keep that. Add credit on the account page."},
      {"download-limit-reached", "That link has been downloaded as many times as it allows."},
      {"exists", "That was made already."},
      {"expired", "That has ended."},
      {"full", "Velmorix is busy. Try again in a while."},
      {"inbox-full", "The account has too many links waiting to be listed. Open the account page once, and try again."},
      {"internal", "Something went wrong on the server."},
      {"key-not-allowed", "This API key may not do that. Its access is chosen when it is made, on the account page."},
      {"locked", "Too many wrong passwords for this link."},
      {"no-kept-storage", "Kept files cannot be stored on this server right now."},
      {"not-found", "There is nothing at that link, or it has ended."},
      {"plan-needed", "That takes a paid plan, and this account has none now."},
      {"rate-limited", "Too many requests for now."},
      {"storage-full", "The account has no room left for that."},
      {"too-large", "That is larger than this account may send at once."},
      {"too-many-files", "The account has as many of those as it may have."},
      {"too-many-folders", "The account has as many of those as it may have."},
      {"too-many-shares", "The account has as many of those as it may have."},
      {"too-soon", "Too soon after the last time."},
      {"unavailable", "Velmorix is busy. Try again in a while."},
      {"upload-expired", "That has ended."},
      {"vault-changed",
       "The account started over since this key was made, so the key opens nothing any more. Make a new one."},
      {"wrong-password", "That password is not right."},
      // Byte for byte: no case folding, no trimming; every other code falls back.
      {"Not-found", "The server refused this (Not-found)."},
      {"not-found ", "The server refused this (not-found )."},
      {"", "The server refused this ()."},
      {"http-502", "The server refused this (http-502)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(refusal_message(c.code), c.sentence);
    // With no wait, text adds nothing to the sentence, and the status of 400 does not show in it.
    // In the http-502 row the number comes from the code, not from the status passed here.
    EXPECT_EQ(text(CliError::refused(std::string(c.code), std::nullopt, 400)), c.sentence);
  }
}

// The unit changes after 90 seconds and after 90 minutes, and a started unit counts as a whole
// one. So 91 seconds, just over 1.5 minutes, becomes 2 minutes, and 5401, just over 1.5 hours,
// becomes 2 hours. The largest value is 5124095576030431 hours and 15 seconds, hence the 432 at
// the end; rounding up by adding 3599 before the division would wrap and give 0 hours.
TEST(RefusalText, AppendsTheWaitRoundedUpAndAlwaysPlural) {
  const struct {
    std::uint64_t seconds;
    std::string_view wait;
  } cases[] = {
      {0, "0 seconds"},
      {1, "1 seconds"},
      {90, "90 seconds"},
      {91, "2 minutes"},
      {120, "2 minutes"},
      {3600, "60 minutes"},
      {5400, "90 minutes"},
      {5401, "2 hours"},
      {7200, "2 hours"},
      {7201, "3 hours"},
      {std::numeric_limits<std::uint64_t>::max(), "5124095576030432 hours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The wait is a sentence of its own after the code's. A wait of 0 is still shown, which keeps
    // it apart from no wait at all.
    EXPECT_EQ(text(CliError::refused("rate-limited", c.seconds, 429)),
              "Too many requests for now. Try again in " + std::string(c.wait) + ".");
  }
  // The busy sentence ends with its own "Try again"; the wait stands after it.
  EXPECT_EQ(text(CliError::refused("full", 30, 503)),
            "Velmorix is busy. Try again in a while. Try again in 30 seconds.");
}

// The whole body must parse to count as a refusal. An object needs exactly one error string; the
// order of keys is free, unknown keys are passed over even when repeated, and retry_after may be
// missing or null. An array needs exactly two elements, so null must fill the second place when
// there is no wait. A wait must be a whole number that fits 64 bits: 18446744073709551615 is kept,
// and one more makes the body unreadable.
TEST(ReadRefusal, ReadsABodyOrFallsBackToTheStatus) {
  const struct {
    std::string_view body;
    std::uint16_t status;
    // An empty code from a readable body is kept as it is; the http- form is only for a body that
    // cannot be read.
    std::string_view code;
    std::optional<std::uint64_t> retry_after;
  } cases[] = {
      {R"({"error":"rate-limited","retry_after":120})", 429, "rate-limited", 120},
      {R"({"retry_after":30,"error":"full"})", 503, "full", 30},
      {R"({"error":"rate-limited"})", 429, "rate-limited", std::nullopt},
      {R"({"error":"rate-limited","retry_after":null})", 429, "rate-limited", std::nullopt},
      {R"({"error":"rate-limited","retry_after":18446744073709551615})", 429, "rate-limited",
       std::numeric_limits<std::uint64_t>::max()},
      {R"({"error":"Not-found"})", 404, "Not-found", std::nullopt},
      {R"({"error":""})", 400, "", std::nullopt},
      {R"({"error":"\u006cocked"})", 403, "locked", std::nullopt},
      {R"({"error":"locked","extra":[1,{"a":[null,{}]},null,"x"],"retry_after":7})", 403, "locked", 7},
      {R"({"ERROR":"x","error":"locked","ERROR":"y"})", 403, "locked", std::nullopt},
      {R"(["wrong-password",null])", 403, "wrong-password", std::nullopt},
      {R"(["wrong-password",5])", 403, "wrong-password", 5},
      {" \t\r\n{\"error\":\"locked\"} \t\r\n", 403, "locked", std::nullopt},
      // Not a refusal body: the code from the status, no wait.
      {"<html><body>Bad gateway</body></html>", 502, "http-502", std::nullopt},
      {"", 404, "http-404", std::nullopt},
      {R"({"error":"locked","retry_after":-5})", 403, "http-403", std::nullopt},
      {R"({"error":"locked","retry_after":1.5})", 403, "http-403", std::nullopt},
      {R"({"error":"locked","retry_after":1e2})", 403, "http-403", std::nullopt},
      {R"({"error":"locked","retry_after":"10"})", 403, "http-403", std::nullopt},
      {R"({"error":"locked","retry_after":18446744073709551616})", 429, "http-429", std::nullopt},
      {R"({"error":"locked","error":"locked"})", 403, "http-403", std::nullopt},
      {R"({"error":null})", 403, "http-403", std::nullopt},
      {R"({"error":5})", 403, "http-403", std::nullopt},
      {R"({"retry_after":5})", 429, "http-429", std::nullopt},
      {R"(["wrong-password"])", 403, "http-403", std::nullopt},
      {R"(["wrong-password",null,null])", 403, "http-403", std::nullopt},
      {R"({"error":"locked"}x)", 403, "http-403", std::nullopt},
      {R"({"error":"locked"}{})", 403, "http-403", std::nullopt},
      {R"({"error":"locked")", 403, "http-403", std::nullopt}, // cut at the cap
      {R"("locked")", 500, "http-500", std::nullopt},
      {"{\"error\":\"caf\xc3\"}", 403, "http-403", std::nullopt}, // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto error = read_refusal(c.status, bytes_of(c.body));
    const auto* refused = error.refusal();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->retry_after, c.retry_after);
    // The status is kept beside the code whether or not the body could be read, so a caller can
    // still see the 403 behind locked.
    EXPECT_EQ(refused->status, c.status);
  }
}

TEST(ErrorText, ShowsEachCase) {
  EXPECT_EQ(text(CliError::unreachable("no answer in time")), "The server could not be reached: no answer in time");
  EXPECT_EQ(text(CliError::answer("The server's answer does not fit this link.")),
            "The server's answer does not fit this link.");
  EXPECT_EQ(text(CliError::message("There is no API key.")), "There is no API key.");
  EXPECT_EQ(text(unreadable_answer("EOF while parsing a value at line 1 column 0", std::nullopt)),
            "The server's answer could not be read (EOF while parsing a value at line 1 column 0).");
  // The request id goes after the bracket and before the full stop, so the parser's own words stay
  // unbroken.
  EXPECT_EQ(text(unreadable_answer("trailing characters at line 1 column 3", "req 7")),
            "The server's answer could not be read (trailing characters at line 1 column 3); request req 7.");
  // No id gives an empty string, so the suffix can be joined on without a check; with an id it
  // brings its own separator.
  EXPECT_EQ(request_suffix(std::nullopt), "");
  EXPECT_EQ(request_suffix("a1"), "; request a1");
}

} // namespace
} // namespace velmorix::cli
