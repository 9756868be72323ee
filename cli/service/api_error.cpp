/*
 * Turns failures into CliError values and those into the sentences a user reads. read_refusal
 * takes the code and the wait from a refusal's body and keeps the code as it came, so callers can
 * still compare it, as the retry decision in api.cpp does. Only text turns it into words, through
 * refusal_message and wait_text.
 */
#include "cli/service/api_error.hpp"

#include "core/json_read.hpp"

#include <array>
#include <utility>

namespace velmorix::cli {

namespace {

// Sentences that several codes share, so that those codes cannot drift apart in wording.
constexpr std::string_view k_busy = "Velmorix is busy. Try again in a while.";
constexpr std::string_view k_ended = "That has ended.";
constexpr std::string_view k_as_many = "The account has as many of those as it may have.";

// Looked up from the top by exact code, so the order is free. The count is written out and must
// grow with the list: too many entries do not compile, while too few would leave empty pairs that
// match an empty code. Sentences end with a full stop because text may append the wait after them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> k_refusals{{
    {"allowance-used", "This account's allowance for the hour is used up."},
    {"bad-api-key", "The API key was not accepted: it was revoked, it expired, or the account no longer has a plan "
                    "that gives API access. Make a new one on the account page and run `velmorix login`."},
    {"bad-lifetime", "The server does not allow that time for this link."},
    {"blocked", "That link was blocked."},
    {"credit-low", "The account's credit is too low to keep that. Add credit on the account page."},
    {"download-limit-reached", "That link has been downloaded as many times as it allows."},
    {"exists", "That was made already."},
    {"expired", k_ended},
    {"full", k_busy},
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
    {"too-many-files", k_as_many},
    {"too-many-folders", k_as_many},
    {"too-many-shares", k_as_many},
    {"too-soon", "Too soon after the last time."},
    {"unavailable", k_busy},
    {"upload-expired", k_ended},
    {"vault-changed",
     "The account started over since this key was made, so the key opens nothing any more. Make a new one."},
    {"wrong-password", "That password is not right."},
}};

// The body of a refusal.
struct Body {
  std::string error;
  // In seconds, the unit both wait_text and the retry pause work in.
  std::optional<std::uint64_t> retry_after;
};
auto json_record(core::json::For<Body>) {
  using namespace core::json;
  return record("Body", member("error", &Body::error), member("retry_after", &Body::retry_after));
}

// Merges several lambdas into one visitor. std::visit needs a call for every alternative, so a new
// kind of CliError without a matching lambda in text stops the build.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

std::string refusal_message(std::string_view code) {
  for (const auto& [known, sentence] : k_refusals) {
    if (known == code) {
      return std::string(sentence);
    }
  }
  // Also reached by the codes read_refusal makes up: a 502 with an unreadable body shows as "The
  // server refused this (http-502)."
  return "The server refused this (" + std::string(code) + ").";
}

std::string wait_text(std::uint64_t n) {
  // The limits lie at one and a half units, so minutes and hours never come out as 1: 90 gives "90
  // seconds", 91 gives "2 minutes", 5400 gives "90 minutes" and 5401 gives "2 hours".
  if (n <= 90) {
    return std::to_string(n) + " seconds";
  }
  if (n <= 5400) {
    return std::to_string(n / 60 + (n % 60 != 0)) + " minutes";
  }
  // Adding one for a remainder rounds up without the overflow that adding 3599 first could cause
  // near the largest value: 7201 gives 2 + 1 = 3.
  return std::to_string(n / 3600 + (n % 3600 != 0)) + " hours";
}

std::string text(const CliError& error) {
  return std::visit(Overloaded{
                        [](const CliError::Refused& r) {
                          std::string out = refusal_message(r.code);
                          if (r.retry_after) {
                            out += " Try again in " + wait_text(*r.retry_after) + ".";
                          }
                          return out;
                        },
                        [](const CliError::Unreachable& u) { return "The server could not be reached: " + u.cause; },
                        [](const CliError::AnswerError& a) { return a.sentence; },
                        [](const CliError::Message& m) { return m.sentence; },
                    },
                    error.value);
}

CliError read_refusal(std::uint16_t status, std::span<const std::uint8_t> body) {
  auto read = core::json::read<Body>(body);
  if (!read) {
    // Why it does not read is shown nowhere: the status is all the user learns.
    return CliError::refused("http-" + std::to_string(status), std::nullopt, status);
  }
  // The code is not checked against the table, so one the table does not know still reaches the
  // caller unchanged.
  return CliError::refused(std::move(read->error), read->retry_after, status);
}

std::string request_suffix(const std::optional<std::string>& request_id) {
  // The leading separator belongs to the suffix, so without an id the sentence around it closes
  // with no stray punctuation.
  return request_id ? "; request " + *request_id : std::string();
}

CliError unreadable_answer(std::string_view reason, const std::optional<std::string>& request_id) {
  return CliError::answer("The server's answer could not be read (" + std::string(reason) + ")" +
                          request_suffix(request_id) + ".");
}

} // namespace velmorix::cli
