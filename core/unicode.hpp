// unicode: the UTF-8 checks, full lower-casing and NFC the formats rely on.
#pragma once

#include "core/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorix::core {

// Whether the three-byte form of a surrogate (U+D800 to U+DFFF) counts as a character: never in UTF-8 text, but
// a Windows name may hold a lone surrogate, which the program carries in that form.
enum class Surrogates { refused, kept };

// One step of UTF-8 decoding at `i` (which is inside `text`): no overlong forms, nothing above U+10FFFF.
struct Utf8Step {
  char32_t code_point = 0; // when well formed
  std::size_t length = 1;  // the whole character, or the longest start of one that the text holds (at least 1)
  bool well_formed = false;
};
Utf8Step utf8_step(std::string_view text, std::size_t i, Surrogates surrogates = Surrogates::refused);

// The UTF-8 form of `code_point` (up to U+10FFFF, a surrogate too) written into `out`; how many bytes, 1 to 4.
std::size_t encode_utf8(char32_t code_point, std::span<std::uint8_t, 4> out);

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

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
