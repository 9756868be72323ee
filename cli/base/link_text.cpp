#include "cli/base/link_text.hpp"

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

constexpr std::string_view k_download_path = "/d/";

} // namespace

std::string link_text(std::string_view server, std::string_view id_text, std::string_view key_text) {
  const std::string_view address = without_trailing_slashes(server);
  std::string link;
  // Sized once: a text that grows while it holds the key leaves a copy of it behind.
  link.reserve(address.size() + k_download_path.size() + id_text.size() + 1 + key_text.size());
  link.append(address).append(k_download_path).append(id_text).append("#").append(key_text);
  return link;
}

Result<Link> parse_link(std::string_view text, std::string_view server) {
  const std::string_view link = core::trim_white_space(text);
  const std::string_view address = without_trailing_slashes(server);

  const std::size_t hash = link.find('#');
  if (hash == std::string_view::npos) {
    return fail("That link has no key: copy all of it, with what follows the #.");
  }

  // Case matters: a link is only taken for the very server this command talks to.
  const std::string_view before = link.substr(0, hash);
  if (!before.starts_with(address) || before.substr(address.size()).substr(0, 3) != k_download_path) {
    return fail("That is not a link of " + std::string(address) + ".");
  }

  const auto id = core::parse_id(without_trailing_slashes(before.substr(address.size() + k_download_path.size())));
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
