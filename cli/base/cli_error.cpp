/*
 * Flattens an error and its causes into one line, in stored order.
 */
#include "cli/base/cli_error.hpp"

namespace velmorix::cli {

std::string error_chain_text(const ErrorChain& error) {
  std::string out = error.text;
  for (const auto& cause : error.causes) {
    out += ": " + cause;
  }
  return out;
}

} // namespace velmorix::cli
