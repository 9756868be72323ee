// fuzz_check: what every fuzz target shares: its input as text, and the stop when a property breaks.
#pragma once

#include "core/json_read.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts, so libFuzzer keeps the input as a crash and names the property that broke.
inline void check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", property);
    std::abort();
  }
}

// A reading failure points at a byte of the text it read: a line that exists, a column on that line.
inline void check_position(std::string_view text, const core::json::ReadError& error) {
  check(!error.message.empty(), "a reading failure has a message");
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  check(error.line >= 1 && error.line <= lines, "a reading failure names a line of the text");
  std::size_t start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    start = text.find('\n', start) + 1;
  }
  const std::size_t end = std::min(text.find('\n', start), text.size());
  check(error.column <= end - start, "a reading failure names a column on its line");
}

// The components of `path` after those of `folder`, each a real name: the path stays inside the folder.
inline std::vector<std::string> pieces_under(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto at = path.begin();
  for (const auto& part : folder) {
    check(at != path.end() && *at == part, "an output path begins with its folder");
    ++at;
  }
  std::vector<std::string> pieces;
  for (; at != path.end(); ++at) {
    const std::string piece = at->string();
    check(!piece.empty() && piece != "." && piece != "..", "an output path stays inside its folder");
    pieces.push_back(piece);
  }
  return pieces;
}

} // namespace velmorix::fuzz
