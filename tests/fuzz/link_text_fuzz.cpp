// Link texts: the text a receiver pastes, for the server the command talks to, and the links the program writes.
// The first byte picks the server; the rest is the link text, and its first 48 bytes the id and secret of a
// written link.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_cli.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
using velmorix::fuzz::check;

namespace {

constexpr std::array<std::string_view, 3> k_servers = {"https://velmorix.example", "https://velmorix.example/",
                                                       "http://127.0.0.1:8080"};

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

// An accepted text is, once trimmed, exactly "{address}/d/{id}", any '/', '#', an optional '#', "{key}".
void check_accepted(std::string_view text, std::string_view address, const cli::Link& link) {
  std::string_view rest = core::trim_white_space(text);
  const std::string head = std::string(address) + "/d/" + core::show_id(link.id);
  check(rest.starts_with(head), "an accepted link begins with this server's download path and its id");
  rest.remove_prefix(head.size());
  while (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  check(rest.starts_with('#'), "the id of an accepted link is followed by the key");
  rest.remove_prefix(1);
  if (rest.starts_with('#')) {
    rest.remove_prefix(1);
  }
  check(rest == core::link_key_text(link.secret), "an accepted link ends with its key's own text");
}

void check_refused(std::string_view text, std::string_view address, const cli::CliError& error) {
  const std::string sentence = cli::text(error);
  const bool has_key = core::trim_white_space(text).find('#') != std::string_view::npos;
  check(has_key || sentence == "That link has no key: copy all of it, with what follows the #.",
        "a link without '#' is refused for its missing key");
  check(sentence == "That link has no key: copy all of it, with what follows the #." ||
            sentence == "That is not a link of " + std::string(address) + "." ||
            sentence == "That link's id is not right: copy all of it." ||
            sentence == "That link's key is not right: copy all of it.",
        "a refused link gets one of the four sentences");
}

// A link written from bytes of the input, with white space around it, always parses to those bytes.
void check_written(std::string_view server, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 48) {
    return;
  }
  core::Id id{};
  std::memcpy(id.data(), bytes.data(), id.size());
  const core::Secret secret(bytes.subspan(16, 32));
  const std::string written = " \n" + cli::link_text(server, core::show_id(id), core::link_key_text(secret)) + "\u00A0";
  const auto parsed = cli::parse_link(written, server);
  check(parsed && parsed->id == id && std::ranges::equal(parsed->secret.bytes(), secret.bytes()),
        "every written link parses back to its id and secret");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view server = k_servers[data[0] % k_servers.size()];
  const std::string_view address = without_trailing_slashes(server);
  const std::string_view text = velmorix::fuzz::text_of(data + 1, size - 1);
  const auto link = cli::parse_link(text, server);
  if (link) {
    check_accepted(text, address, *link);
  } else {
    check_refused(text, address, link.error());
  }
  check_written(server, std::span(data + 1, size - 1));
  return 0;
}
