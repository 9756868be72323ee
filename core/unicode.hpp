// unicode: the UTF-8 checks, full lower-casing and NFC the formats rely on.
#pragma once

#include "core/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorix::core {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// Decodes the code point at `i` of well-formed UTF-8 and advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Without Unicode White_Space (line ends included) at both ends; an ill-formed byte is not white space.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing with the root locale (never the process locale: a Turkish one maps 'I' to 'ı').
// Nothing for text that is not UTF-8.
std::optional<std::string> lower_full(std::string_view text);

// Unicode NFC, for passwords (so held as a secret); nothing for text that is not UTF-8.
std::optional<Secret> nfc(std::string_view text);

} // namespace velmorix::core
