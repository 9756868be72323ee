// text: strict base64url and the text forms of ids, link keys and API keys.
// Pure: every function depends on its arguments only.
#pragma once

#include "core/error.hpp"
#include "core/secret.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::core {

using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;

// Base64url without '=' fill.
std::string base64url(std::span<const std::uint8_t> bytes);
// Strict decoding of any length: only the 64 characters, no text of remainder 1, canonical last character.
// A second text for the same bytes would make links and records malleable.
std::optional<Bytes> decode_strict(std::string_view text);
// Strict decoding into exactly `n` bytes, held as a secret since callers decode keys with it.
std::optional<Secret> decode_exact(std::string_view text, std::size_t n);

// The 22-character id text.
std::string show_id(const Id& id);
// Fails with BadLink unless the text is exactly the id text of 16 bytes.
Result<Id> parse_id(std::string_view text);

// The 44-character link key text: version byte 1, then the 32-byte link secret.
std::string link_key_text(const Secret& link_secret);
// Drops one leading '#'; fails with BadLink, or UnsupportedVersion carrying the version byte.
Result<Secret> parse_link_key(std::string_view text);

struct ApiKey {
  Id id{};
  Secret secret; // 32 bytes
};

// The first 4 bytes of SHA-256("velmorix/v1/api-key", 0, id, secret): catches a mistyped key, proves nothing.
std::array<std::uint8_t, 4> api_key_check(const ApiKey& key);
// "vlk_" and the base64url of id, secret and check: 74 characters. Held as a secret.
Secret api_key_text(const ApiKey& key);
// Trims Unicode white space at both ends; fails with BadApiKey.
Result<ApiKey> parse_api_key(std::string_view text);

} // namespace velmorix::core
