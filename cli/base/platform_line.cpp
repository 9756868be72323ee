#include "cli/base/platform_line.hpp"

#include "core/unicode.hpp"

#include <cstring>
#include <string_view>

namespace velmorix::cli::platform::line {

tl::expected<core::Secret, std::error_code> line_of(const ReadSome& read_some, Line which) {
  // Room for the longest line with its carriage return and line feed: a line that fills it and goes on is too long.
  core::Secret buffer(k_longest_line + 2);
  std::size_t begin = 0;   // where the line starts; the blank lines before it are dropped
  std::size_t scanned = 0; // where its line feed is still to be looked for
  std::size_t filled = 0;
  bool ended = false;
  for (;;) {
    const std::string_view held(reinterpret_cast<const char*>(buffer.data()), filled);
    const std::size_t feed = held.find('\n', scanned);
    if (feed == std::string_view::npos && !ended) {
      std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
      filled -= begin;
      begin = 0;
      scanned = filled;
      if (filled == buffer.size()) {
        return tl::unexpected(std::make_error_code(std::errc::message_size));
      }
      auto got = read_some(buffer.bytes().subspan(filled));
      if (!got) {
        return tl::unexpected(got.error());
      }
      ended = *got == 0;
      filled += *got;
      continue;
    }
    // The line, or at the end the rest of the text.
    std::string_view text = held.substr(begin, feed == std::string_view::npos ? feed : feed - begin);
    if (feed != std::string_view::npos && text.ends_with('\r')) {
      text.remove_suffix(1);
    }
    if (text.size() > k_longest_line) {
      return tl::unexpected(std::make_error_code(std::errc::message_size));
    }
    if (!core::is_utf8(text)) {
      return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    if (which == Line::first || feed == std::string_view::npos || !core::trim_white_space(text).empty()) {
      return core::Secret(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    begin = scanned = feed + 1;
  }
}

} // namespace velmorix::cli::platform::line
