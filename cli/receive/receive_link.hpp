// receive_link: the link text a receiver pastes, read back into the transfer's id and link secret.
// Pure: it only reads the text; the server address it must name comes from the session.
#pragma once

#include "cli/base/cli_error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <string_view>

namespace velmorix::cli {

// One parsed link; `secret` is wiped when the link is released.
struct Link {
  core::Secret secret; // 32 bytes
  core::Id id{};
};

// Reads "{server}/d/{id}#{key}", trimmed of Unicode white space, for the session's `server` (trailing '/'
// dropped). Fails with a Message, checked in this order: no '#', not this server's "/d/", a bad id, a bad key.
Result<Link> parse_link(std::string_view text, std::string_view server);

} // namespace velmorix::cli
