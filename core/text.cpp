/*
 * Converts bytes to base64url and back, and builds the id, link key and API key texts on top of
 * that. Encoding goes through encode_into and decoding through decode_into, both writing to a
 * buffer whose size the caller has worked out with encoded_length or decoded_length. The parsers
 * reach decode_into by way of decode_exact, so a wrong length is refused before a character is
 * read. Key material is assembled in Secret buffers.
 */
#include "core/text.hpp"

#include "core/unicode.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace velmorix::core {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the character's index in k_alphabet, or -1 for a character outside it; '=' is outside it
// too.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '-') {
    return 62;
  }
  if (c == '_') {
    return 63;
  }
  return -1;
}

// A remainder of one byte takes two characters and of two bytes three: 16 bytes give 5 * 4 + 2 =
// 22, and 33 give 44.
std::size_t encoded_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Writes exactly encoded_length characters and no terminator, so the buffer may end right there.
void encode_into(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of six from the top; the first needs no mask
    // because nothing lies above it.
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    *out++ = k_alphabet[v >> 18];
    *out++ = k_alphabet[(v >> 12) & 63];
    *out++ = k_alphabet[(v >> 6) & 63];
    *out++ = k_alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing low bytes count as zero, which gives the clear leftover bits that decode_into
  // demands.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    *out++ = k_alphabet[v >> 18];
    *out++ = k_alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
    *out++ = k_alphabet[v >> 18];
    *out++ = k_alphabet[(v >> 12) & 63];
    *out++ = k_alphabet[(v >> 6) & 63];
  }
}

// Decodes into `out` (sized by the caller); false on any character outside the alphabet or a set leftover bit.
bool decode_into(std::string_view text, std::uint8_t* out) {
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int s[4];
    for (int k = 0; k < 4; ++k) {
      s[k] = sextet(text[i + k]);
      if (s[k] < 0) {
        return false;
      }
    }
    const std::uint32_t v = std::uint32_t(s[0]) << 18 | std::uint32_t(s[1]) << 12 | std::uint32_t(s[2]) << 6 | s[3];
    out[o++] = std::uint8_t(v >> 16);
    out[o++] = std::uint8_t(v >> 8);
    out[o++] = std::uint8_t(v);
  }
  const std::size_t rest = text.size() - i;
  if (rest == 0) {
    return true;
  }
  // Two or three characters remain, since decoded_length has already refused a remainder of one.
  // Unread places stay zero and add nothing to the value.
  int s[3] = {0, 0, 0};
  for (std::size_t k = 0; k < rest; ++k) {
    s[k] = sextet(text[i + k]);
    if (s[k] < 0) {
      return false;
    }
  }
  const std::uint32_t v = std::uint32_t(s[0]) << 18 | std::uint32_t(s[1]) << 12 | std::uint32_t(s[2]) << 6;
  out[o++] = std::uint8_t(v >> 16);
  if (rest == 3) {
    out[o++] = std::uint8_t(v >> 8);
  }
  // Canonical last character: the bits beyond the last whole byte must be clear.
  const std::uint32_t leftover = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
  // "QQ" gives 0x410000, so the byte 0x41 with nothing left over; "QR" gives 0x411000 and is
  // refused, though its first byte is the same.
  return leftover == 0;
}

std::optional<std::size_t> decoded_length(std::string_view text) {
  // A single spare character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  // 22 characters give 5 * 3 + 1 = 16 bytes.
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

constexpr std::string_view k_api_key_prefix = "vlk_";
// 16 bytes of id, 32 of secret and 4 of check.
constexpr std::size_t k_api_key_bytes = 52;
// The 4-character prefix and the 70 characters that 52 bytes encode to.
constexpr std::size_t k_api_key_text = 74;

} // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out(encoded_length(bytes.size()), '\0');
  encode_into(bytes, out.data());
  return out;
}

std::optional<Bytes> decode_strict(std::string_view text) {
  const auto n = decoded_length(text);
  if (!n) {
    return std::nullopt;
  }
  Bytes out(*n);
  // Bytes decoded before a bad character are dropped with the buffer, so no partial result gets
  // out.
  if (!decode_into(text, out.data())) {
    return std::nullopt;
  }
  return out;
}

std::optional<Secret> decode_exact(std::string_view text, std::size_t n) {
  const auto length = decoded_length(text);
  // Checked before the buffer is made, so its size is exactly what decode_into will write.
  if (!length || *length != n) {
    return std::nullopt;
  }
  Secret out(n);
  if (!decode_into(text, out.data())) {
    return std::nullopt;
  }
  return out;
}

std::string show_id(const Id& id) { return base64url(id); }

Result<Id> parse_id(std::string_view text) {
  const auto bytes = decode_exact(text, 16);
  if (!bytes) {
    return fail(CoreError::Kind::BadLink);
  }
  Id id;
  std::memcpy(id.data(), bytes->data(), id.size());
  return id;
}

// The secret must hold at least 32 bytes, as that many are copied without a check. The 33 bytes
// divide evenly by three, so the text has no leftover bits.
std::string link_key_text(const Secret& link_secret) {
  Secret buffer(33);
  buffer.data()[0] = 1;
  std::memcpy(buffer.data() + 1, link_secret.data(), 32);
  return base64url(buffer.bytes());
}

Result<Secret> parse_link_key(std::string_view text) {
  if (!text.empty() && text.front() == '#') {
    text.remove_prefix(1);
  }
  const auto decoded = decode_exact(text, 33);
  if (!decoded) {
    return fail(CoreError::Kind::BadLink);
  }
  // Length and alphabet come first: a text that does not decode to 33 bytes is BadLink whatever
  // its version byte.
  if (decoded->data()[0] != 1) {
    return tl::unexpected(CoreError{CoreError::Kind::UnsupportedVersion, decoded->data()[0]});
  }
  return Secret(decoded->bytes().subspan(1, 32));
}

std::array<std::uint8_t, 4> api_key_check(const ApiKey& key) {
  static constexpr std::string_view label = "velmorix/v1/api-key";
  // The zero byte ends the label. With 19 label bytes the id starts at 20 and the secret at 36, 68
  // bytes in all.
  Secret message(label.size() + 1 + 16 + 32);
  std::memcpy(message.data(), label.data(), label.size());
  message.data()[label.size()] = 0;
  std::memcpy(message.data() + label.size() + 1, key.id.data(), 16);
  std::memcpy(message.data() + label.size() + 17, key.secret.data(), 32);
  Secret digest(SHA256_DIGEST_LENGTH);
  SHA256(message.data(), message.size(), digest.data());
  return {digest.data()[0], digest.data()[1], digest.data()[2], digest.data()[3]};
}

Secret api_key_text(const ApiKey& key) {
  Secret raw(k_api_key_bytes);
  std::memcpy(raw.data(), key.id.data(), 16);
  std::memcpy(raw.data() + 16, key.secret.data(), 32);
  const auto check = api_key_check(key);
  std::memcpy(raw.data() + 48, check.data(), 4);
  Secret text(k_api_key_text);
  std::memcpy(text.data(), k_api_key_prefix.data(), k_api_key_prefix.size());
  // Encoded straight into the secret buffer, so the key text never passes through an ordinary
  // string.
  encode_into(raw.bytes(), reinterpret_cast<char*>(text.data() + k_api_key_prefix.size()));
  return text;
}

Result<ApiKey> parse_api_key(std::string_view text) {
  // Trimming comes before the length test, so a key pasted with a line end still has its 74
  // characters.
  text = trim_white_space(text);
  if (text.size() != k_api_key_text || !text.starts_with(k_api_key_prefix)) {
    return fail(CoreError::Kind::BadApiKey);
  }
  auto raw = decode_exact(text.substr(k_api_key_prefix.size()), k_api_key_bytes);
  if (!raw) {
    return fail(CoreError::Kind::BadApiKey);
  }
  ApiKey key;
  std::memcpy(key.id.data(), raw->data(), 16);
  key.secret = Secret(raw->bytes().subspan(16, 32));
  // Recomputed from the decoded id and secret, then compared with the last 4 of the 52 bytes,
  // which start at offset 48.
  const auto check = api_key_check(key);
  if (std::memcmp(check.data(), raw->data() + 48, 4) != 0) {
    return fail(CoreError::Kind::BadApiKey); // `key.secret` wipes itself on the way out
  }
  return key;
}

} // namespace velmorix::core
