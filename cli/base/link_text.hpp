// link_text: the link a sender prints and a receiver pastes, "{server}/d/{id}#{key}", written and read back
// into the transfer's id and link secret.
// Pure: it only joins and reads texts; the server address comes from the session.
#pragma once

#include "cli/base/cli_error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <string>
#include <string_view>

namespace velmorix::cli {

// The link of a transfer or share: `server` without its trailing '/', "/d/", the id text, '#' and the link key
// text. It holds the link secret, as `key_text` does.
std::string link_text(std::string_view server, std::string_view id_text, std::string_view key_text);

// One parsed link; `secret` is wiped when the link is released.
struct Link {
  core::Secret secret; // 32 bytes
  core::Id id{};
};

// Reads "{server}/d/{id}#{key}", trimmed of Unicode white space, for the session's `server` (trailing '/'
// dropped). Fails with a Message, checked in this order: no '#', not this server's "/d/", a bad id, a bad key.
Result<Link> parse_link(std::string_view text, std::string_view server);

} // namespace velmorix::cli
