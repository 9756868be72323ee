// The strict base64url decoders and the texts of ids, link keys and API keys.
#include "tests/fuzz/fuzz_check.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace core = velmorix::core;
using velmorix::fuzz::check;

namespace {

// Runs one input through the core text functions twice over: as text that may or may not parse,
// and as raw bytes that are encoded and must decode back. The decoders are compared with
// is_strict_text first, and the id, link key and API key checks then use decode_strict or the
// matching text writer as their reference. A character's position in this alphabet is its 6-bit
// value, which both the strictness rule and the changed API key rely on.
constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The form with both ends also compares the lengths, so spans of different sizes are unequal and
  // neither is read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Written out from the rules, not from the decoder: alphabet only, no length of remainder 1, and a last
// character whose bits past the last whole byte are clear.
bool is_strict_text(std::string_view text) {
  if (text.size() % 4 == 1 || text.find_first_not_of(k_alphabet) != std::string_view::npos) {
    return false;
  }
  const std::size_t rest = text.size() % 4;
  // Whole groups of four leave no spare bits. This also returns for the empty text, on which
  // back() must not be called.
  if (rest == 0) {
    return true;
  }
  const std::size_t sextet = k_alphabet.find(text.back());
  // Two last characters hold 12 bits for one byte, leaving 4 spare; three hold 18 for two bytes,
  // leaving 2. So "AQ" is strict, as Q is 16 and 16 & 0x0F is 0, while "AR" is not, as R is 17.
  return (sextet & (rest == 2 ? 0x0F : 0x03)) == 0;
}

void check_decoders(std::string_view text) {
  const auto decoded = core::decode_strict(text);
  check(decoded.has_value() == is_strict_text(text), "decode_strict takes exactly the strict texts");
  // Six characters give 3 + 1 = 4 bytes. A remainder of 1 adds 0, so the length is defined for
  // refused texts too.
  const std::size_t length = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (!decoded) {
    // The length asked for is the one this many characters would hold, so a wrong length can't be
    // the reason for the refusal.
    check(!core::decode_exact(text, length).has_value(), "decode_exact refuses what decode_strict refuses");
    return;
  }
  check(decoded->size() == length, "a strict text of n characters holds floor(6n/8) bytes");
  check(core::base64url(*decoded) == text, "a decoded text encodes back to itself");
  const auto exact = core::decode_exact(text, decoded->size());
  check(exact && equal(exact->bytes(), *decoded), "decode_exact gives the bytes decode_strict gives");
  check(!core::decode_exact(text, decoded->size() + 1), "decode_exact refuses another length");
}

void check_encoding(std::span<const std::uint8_t> bytes) {
  const std::string text = core::base64url(bytes);
  // Adding 5 before dividing rounds up: 16 bytes give 133 / 6 = 22 characters.
  check(text.size() == (bytes.size() * 8 + 5) / 6, "base64url writes ceil(8n/6) characters");
  const auto decoded = core::decode_strict(text);
  check(decoded && equal(*decoded, bytes), "every encoding decodes back to its bytes");
}

void check_id(std::string_view text, std::span<const std::uint8_t> bytes) {
  const auto id = core::parse_id(text);
  const auto decoded = core::decode_strict(text);
  check(id.has_value() == (decoded && decoded->size() == 16), "an id is exactly a strict text of 16 bytes");
  if (id) {
    check(core::show_id(*id) == text, "a parsed id shows as its own text");
  } else {
    check(id.error().kind == core::CoreError::Kind::BadLink, "a bad id is a bad link");
  }
  if (bytes.size() >= 16) {
    core::Id made{};
    std::memcpy(made.data(), bytes.data(), made.size());
    const auto again = core::parse_id(core::show_id(made));
    check(again && *again == made, "every id's text parses back to it");
  }
}

void check_link_key(std::string_view text, std::span<const std::uint8_t> bytes) {
  // Only one leading '#' is dropped; a second stays in the body and makes it fail to decode, as it
  // is outside the alphabet.
  const std::string_view body = text.starts_with('#') ? text.substr(1) : text;
  const auto key = core::parse_link_key(text);
  const auto decoded = core::decode_strict(body);
  if (key) {
    check(decoded && decoded->size() == 33 && (*decoded)[0] == 1, "a link key is version 1 and 32 bytes");
    check(key->size() == 32, "a link secret is 32 bytes");
    // The comparison is with the body, since the written key text has no '#'.
    check(core::link_key_text(*key) == body, "a parsed link key shows as its own text");
  } else if (decoded && decoded->size() == 33) {
    check(key.error().kind == core::CoreError::Kind::UnsupportedVersion && key.error().version == (*decoded)[0],
          "a key of 33 bytes is refused only for its version, which the error carries");
  } else {
    check(key.error().kind == core::CoreError::Kind::BadLink, "a malformed link key is a bad link");
  }
  if (bytes.size() >= 32) {
    const core::Secret secret(bytes.first(32));
    const std::string written = core::link_key_text(secret);
    const auto again = core::parse_link_key("#" + written);
    check(again && equal(again->bytes(), secret.bytes()), "every link key's text parses back to its secret");
  }
}

void check_api_key(std::string_view text, std::span<const std::uint8_t> bytes) {
  const auto key = core::parse_api_key(text);
  if (key) {
    const core::Secret written = core::api_key_text(*key);
    // parse_api_key accepts white space around a key, so the comparison needs the trimmed text.
    check(written.view() == core::trim_white_space(text), "a parsed API key shows as its own trimmed text");
  } else {
    check(key.error().kind == core::CoreError::Kind::BadApiKey, "a malformed API key is a bad API key");
  }
  if (bytes.size() < 48) {
    return;
  }
  core::ApiKey made;
  std::memcpy(made.id.data(), bytes.data(), made.id.size());
  made.secret = core::Secret(bytes.subspan(16, 32));
  const core::Secret written = core::api_key_text(made);
  // The padding mixes ASCII white space with U+3000, the ideographic space, so trimming has to go
  // beyond ASCII.
  const std::string padded = " \t" + std::string(written.view()) + "\n\u3000";
  const auto again = core::parse_api_key(padded);
  check(again && again->id == made.id && equal(again->secret.bytes(), made.secret.bytes()),
        "every API key's text parses back to it, white space around it or not");
  // Character 70 carries only bits of the check bytes, so any other character there fails the check.
  std::string changed(written.view());
  // The shift is between 1 and 63, so it never lands on the same character: from position 60 a
  // shift of 10 gives 70 % 64 = 6, which is 'G'.
  const char other = k_alphabet[(k_alphabet.find(changed[70]) + 1 + bytes[0] % 63) % 64];
  changed[70] = other;
  check(!core::parse_api_key(changed), "an API key with a changed check is refused");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text and bytes are two views of the same input, and each check tests the length it needs
  // itself, so inputs of any size can run through all five.
  const std::string_view text = velmorix::fuzz::text_of(data, size);
  const std::span<const std::uint8_t> bytes(data, size);
  check_decoders(text);
  check_encoding(bytes);
  check_id(text, bytes);
  check_link_key(text, bytes);
  check_api_key(text, bytes);
  return 0;
}
