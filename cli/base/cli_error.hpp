// cli_error: the program-wide error value, the result type every layer above the core returns, and the
// chain of a lower-level failure's causes. Its text for the user is api_error's. TRY and TRY_ASSIGN, for a
// failure that passes up unchanged, come with it from the core's error header.
#pragma once

#include "core/error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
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
inline tl::unexpected<CliError> fail(std::string sentence) {
  return tl::unexpected(CliError::message(std::move(sentence)));
}

// A lower-level failure and its causes, outermost first (the HTTP client's errors).
struct ErrorChain {
  std::string text;
  std::vector<std::string> causes;
};
// The error's text, then ": " and each cause in turn.
std::string error_chain_text(const ErrorChain& error);

} // namespace velmorix::cli
