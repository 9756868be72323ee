/*
 * Decodes and encodes UTF-8 by hand and leaves lower-casing, NFC and the white space property to
 * ICU. utf8_step holds the decoding rules, and is_utf8 and next_code_point advance by the length
 * it reports. lower_full and nfc call is_utf8 first, because ICU's fromUTF8 puts U+FFFD in place
 * of ill-formed bytes instead of failing. nfc also wipes the UTF-16 strings it works through.
 */
#include "core/unicode.hpp"

#include "core/error.hpp"

#include <openssl/crypto.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace velmorix::core {

Utf8Step utf8_step(std::string_view text, std::size_t i, Surrogates surrogates) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // The lead byte fixes how many bytes follow and narrows the second one, so the finished code
  // point needs no range check of its own.
  std::size_t need = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80; // the range of the second byte; the others are 0x80 to 0xBF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code_point = lead & 0x0Fu;
    // After E0, a second byte below A0 would be an overlong form of something under U+0800; after
    // ED, one above 9F would give a surrogate.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED && surrogates == Surrogates::refused ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code_point = lead & 0x07u;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    // 80 to C1 and F5 to FF cannot start a character; the default step passes over that one byte.
    return {};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      return {0, k, false};
    }
    const unsigned char next = byte(k);
    // The offending byte is not counted, so it is read again as a possible lead: E2 82 41 gives
    // length 2, and the next step starts at 41.
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
      return {0, k, false};
    }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = code_point << 6 | (next & 0x3Fu);
  }
  return {code_point, need + 1, true};
}

std::size_t encode_utf8(char32_t code_point, std::span<std::uint8_t, 4> out) {
  if (code_point < 0x80) {
    out[0] = static_cast<std::uint8_t>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (code_point >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (code_point >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (code_point >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t code_point) {
  std::uint8_t bytes[4] = {}; // not secret: the caller's string holds the same bytes
  const std::size_t length = encode_utf8(code_point, bytes);
  out.append(reinterpret_cast<const char*>(bytes), length);
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (!step.well_formed) {
      return false;
    }
    i += step.length;
  }
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Utf8Step step = utf8_step(s, i);
  i += step.length;
  // Ill-formed bytes would come back as 0, the same value as a real U+0000, so the text must be
  // known to be well formed.
  return step.code_point;
}

std::optional<std::string> lower_full(std::string_view text) {
  if (!is_utf8(text)) {
    return std::nullopt;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The result can be longer than the input: U+0130, two bytes, becomes 'i' and U+0307, three
  // bytes.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
// ICU's buffers hold the password too; they are wiped before they are freed.
void wipe_unicode(icu::UnicodeString& u) {
  // Takes the whole capacity, not just the current length, so that units beyond the text's end are
  // wiped too. The string is locked between getBuffer and releaseBuffer, and releaseBuffer(0)
  // leaves it empty.
  const int32_t capacity = u.getCapacity();
  char16_t* buffer = u.getBuffer(capacity);
  if (buffer != nullptr) {
    OPENSSL_cleanse(buffer, static_cast<std::size_t>(capacity) * sizeof(char16_t));
    u.releaseBuffer(0);
  }
}
} // namespace

std::optional<Secret> nfc(std::string_view text) {
  if (!is_utf8(text)) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  invariant(U_SUCCESS(status), "ICU has its NFC data");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = normalizer->normalize(u, status);
  // Wiped ahead of the status check, so that it happens however the normalisation went.
  wipe_unicode(u);
  invariant(U_SUCCESS(status), "NFC of well-formed text succeeds");
  int32_t length = 0;
  status = U_ZERO_ERROR;
  // With no buffer this call only measures. It leaves an overflow error in `status`, which must be
  // reset before the next call, since ICU functions return at once on a failed status.
  u_strToUTF8(nullptr, 0, &length, normal.getBuffer(), normal.length(), &status);
  Secret out(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  // The buffer has exactly `length` bytes and no room for a closing NUL, which ICU reports as a
  // warning.
  u_strToUTF8(reinterpret_cast<char*>(out.data()), length, &length, normal.getBuffer(), normal.length(), &status);
  wipe_unicode(normal);
  invariant(U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING, "NFC text converts back to UTF-8");
  return out;
}

// ICU's decoding macros narrow ints inside; the values fit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
std::string_view trim_white_space(std::string_view text) {
  const char* s = text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // An ill-formed byte makes `c` negative. Only `next` moves here; `begin` follows once the
    // character proves to be white space.
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  // Text that is all white space has `begin` at `length` already, so this loop does not run and
  // the result is empty.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}
#pragma GCC diagnostic pop

} // namespace velmorix::core
