/*
 * Splits a pasted link at its first '#', matches the front against the server's address, then
 * decodes the id and the key, stopping at the first part that does not fit.
 */
#include "cli/receive/receive_link.hpp"

#include "core/unicode.hpp"

#include <cstdint>
#include <string>

namespace velmorix::cli {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

Result<Link> parse_link(std::string_view text, std::string_view server) {
  const std::string_view link = core::trim_white_space(text);
  const std::string_view address = without_trailing_slashes(server);

  const std::size_t hash = link.find('#');
  if (hash == std::string_view::npos) {
    return fail("That link has no key: copy all of it, with what follows the #.");
  }

  // Case matters: a link is only taken for the very server this command talks to.
  constexpr std::string_view download_path = "/d/";
  const std::string_view before = link.substr(0, hash);
  // The prefix test runs first, so the substr after it cannot start past the end. Requiring "/d/"
  // right behind the address keeps a server ending in "box" from matching a link to "box2/d/".
  if (!before.starts_with(address) || before.substr(address.size()).substr(0, 3) != download_path) {
    return fail("That is not a link of " + std::string(address) + ".");
  }

  const auto id = core::parse_id(without_trailing_slashes(before.substr(address.size() + download_path.size())));
  if (!id) {
    return fail("That link's id is not right: copy all of it.");
  }

  // A '#' at the very end leaves an empty key text, not an out-of-range substr; slashes are not
  // trimmed here, unlike after the id.
  auto secret = core::parse_link_key(link.substr(hash + 1));
  if (!secret) {
    return fail("That link's key is not right: copy all of it.");
  }
  return Link{std::move(*secret), *id};
}

} // namespace velmorix::cli
