#include "cli/receive_link.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace velmorix::cli {

namespace {

// ICU's decoding macros narrow ints inside; the values fit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
// Trims Unicode White_Space at both ends (a pasted link may carry line ends or ideographic spaces); an
// ill-formed byte is not white space.
std::string_view trim_white_space(std::string_view text) {
  const char *s = text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}
#pragma GCC diagnostic pop

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

Result<Link> parse_link(std::string_view text, std::string_view server) {
  const std::string_view link = trim_white_space(text);
  const std::string_view address = without_trailing_slashes(server);

  const std::size_t hash = link.find('#');
  if (hash == std::string_view::npos) {
    return fail("That link has no key: copy all of it, with what follows the #.");
  }

  // Case matters: a link is only taken for the very server this command talks to.
  constexpr std::string_view download_path = "/d/";
  const std::string_view before = link.substr(0, hash);
  if (!before.starts_with(address) || before.substr(address.size()).substr(0, 3) != download_path) {
    return fail("That is not a link of " + std::string(address) + ".");
  }

  const auto id = core::parse_id(without_trailing_slashes(before.substr(address.size() + download_path.size())));
  if (!id) {
    return fail("That link's id is not right: copy all of it.");
  }

  auto secret = core::parse_link_key(link.substr(hash + 1));
  if (!secret) {
    return fail("That link's key is not right: copy all of it.");
  }
  return Link{std::move(*secret), *id};
}

} // namespace velmorix::cli
