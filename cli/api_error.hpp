// api_error: the program-wide error value and the sentences of the service's refusals.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmorix::cli {

struct CliError {
  struct Refused {
    std::string code;
    std::optional<std::uint64_t> retry_after;
    std::uint16_t status = 0;
  };
  struct Unreachable {
    std::string cause;
  };
  struct AnswerError {
    std::string sentence;
  };
  struct Message {
    std::string sentence;
  };
  std::variant<Refused, Unreachable, AnswerError, Message> value;

  static CliError refused(std::string code, std::optional<std::uint64_t> retry_after, std::uint16_t status) {
    return {Refused{std::move(code), retry_after, status}};
  }
  static CliError unreachable(std::string cause) { return {Unreachable{std::move(cause)}}; }
  static CliError answer(std::string sentence) { return {AnswerError{std::move(sentence)}}; }
  static CliError message(std::string sentence) { return {Message{std::move(sentence)}}; }

  // The refusal, when this is one.
  const Refused* refusal() const { return std::get_if<Refused>(&value); }
};

template <class T> using Result = tl::expected<T, CliError>;
inline tl::unexpected<CliError> fail(std::string sentence) { return tl::unexpected(CliError::message(std::move(sentence))); }

// The text the user sees: the refusal's sentence and wait, "The server could not be reached: {}", or the sentence.
std::string text(const CliError& error);

// The user's sentence for a service error code; unknown codes give "The server refused this ({}).".
std::string refusal_message(std::string_view code);

// "{} seconds", "{} minutes" or "{} hours", rounded up, always plural.
std::string wait_text(std::uint64_t seconds);

// The refusal of an answer outside 200 to 299, from its status and body. Never fails: a body that is not
// a refusal body gives the code "http-" and the status, and no wait.
CliError read_refusal(std::uint16_t status, std::span<const std::uint8_t> body);

// A lower-level failure and its causes, outermost first (the HTTP client's errors).
struct ErrorChain {
  std::string text;
  std::vector<std::string> causes;
};
// The error's text, then ": " and each cause in turn.
std::string error_chain_text(const ErrorChain& error);

// "; request {}" with the id, or nothing.
std::string request_suffix(const std::optional<std::string>& request_id);

// "The server's answer could not be read ({}){}." with the reason and the request suffix.
CliError unreadable_answer(std::string_view reason, const std::optional<std::string>& request_id);

} // namespace velmorix::cli
