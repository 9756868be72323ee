/*
 * Checks UTF-8 by hand and leaves lower-casing, NFC and white space to ICU. lower_full and nfc
 * both start with is_utf8 and return nothing when it fails, so ICU's conversion sees only
 * well-formed text; trim_white_space instead accepts any bytes and stops at an ill-formed one.
 * next_code_point does no checking and depends on its caller for that. nfc also wipes ICU's
 * working strings.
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

// The lead byte fixes the length and the range of the second byte; further bytes run from 0x80 to
// 0xBF. C0 and C1 are refused as leads, since they could only start overlong forms.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // E0 80 80 would be an overlong zero, so the second byte starts at A0.
      low = b == 0xE0 ? 0xA0 : 0x80;
      // ED A0 80 would be the surrogate U+D800, so the second byte ends at 9F.
      high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      low = b == 0xF0 ? 0x90 : 0x80;
      // F4 90 80 80 would be U+110000, one past the last code point.
      high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its later
    // bytes.
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Reads the lead and continuation bytes with no bounds check, so `i` must stand at the start of a
// sequence. For C3 A9 it takes 3 from the lead, then 3 << 6 | 0x29 = U+00E9, and moves `i` on by
// 2.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
  char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k <= n; ++k) {
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += n + 1;
  return cp;
}

std::optional<std::string> lower_full(std::string_view text) {
  if (!is_utf8(text)) {
    return std::nullopt;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The result may differ in length: U+0130 becomes 'i' and a combining dot.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
// ICU's buffers hold the password too; they are wiped before they are freed.
void wipe_unicode(icu::UnicodeString& u) {
  // The whole capacity is wiped rather than the current length, as older text may lie beyond it.
  const int32_t capacity = u.getCapacity();
  char16_t* buffer = u.getBuffer(capacity);
  if (buffer != nullptr) {
    OPENSSL_cleanse(buffer, static_cast<std::size_t>(capacity) * sizeof(char16_t));
    // Closes the buffer opened for writing and leaves the string empty.
    u.releaseBuffer(0);
  }
}
} // namespace

// Composes equivalent spellings into one: 'e' followed by U+0301 gives the same bytes as U+00E9.
std::optional<Secret> nfc(std::string_view text) {
  if (!is_utf8(text)) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  invariant(U_SUCCESS(status), "ICU has its NFC data");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = normalizer->normalize(u, status);
  // Wiped before the status is checked, so this copy goes whether or not normalizing succeeded.
  wipe_unicode(u);
  invariant(U_SUCCESS(status), "NFC of well-formed text succeeds");
  int32_t length = 0;
  status = U_ZERO_ERROR;
  // A first pass with no output only measures. It reports an overflow for any non-empty text,
  // hence the status reset before the real call.
  u_strToUTF8(nullptr, 0, &length, normal.getBuffer(), normal.length(), &status);
  Secret out(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char*>(out.data()), length, &length, normal.getBuffer(), normal.length(), &status);
  wipe_unicode(normal);
  // The buffer has no room for a terminator, so ICU's warning about that is expected.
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
    U8_NEXT(s, next, length, c);
    // ICU sets a negative value for an ill-formed sequence, which ends the trimming there.
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  // Stops at `begin`, so text made up of white space alone gives an empty view.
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
