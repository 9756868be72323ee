// api_error: the service's refusal table: the sentences of its refusals, and the text of every CliError.
#pragma once

#include "cli/base/cli_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorix::cli {

// The text the user sees: the refusal's sentence and wait, "The server could not be reached: {}", or the sentence.
std::string text(const CliError& error);

// The user's sentence for a service error code; unknown codes give "The server refused this ({}).".
std::string refusal_message(std::string_view code);

// "{} seconds", "{} minutes" or "{} hours", rounded up, always plural.
std::string wait_text(std::uint64_t seconds);

// The refusal of an answer outside 200 to 299, from its status and body. Never fails: a body that is not
// a refusal body gives the code "http-" and the status, and no wait.
CliError read_refusal(std::uint16_t status, std::span<const std::uint8_t> body);

// "; request {}" with the id, or nothing.
std::string request_suffix(const std::optional<std::string>& request_id);

// "The server's answer could not be read ({}){}." with the reason and the request suffix.
CliError unreadable_answer(std::string_view reason, const std::optional<std::string>& request_id);

} // namespace velmorix::cli
