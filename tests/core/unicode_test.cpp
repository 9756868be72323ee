// Expected forms from Python's unicodedata.normalize("NFC") and str.lower(), as UTF-8, not from ICU: a build
// whose ICU data lacks what these need (the Windows build links a filtered data library) fails here.
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace core = velmorix::core;

namespace {

// Builds a string byte by byte, which ill-formed text needs: in a literal, the 'a' after \xE2
// would be read as one more hex digit of the escape, and a zero byte would end the text early.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) {
    out += static_cast<char>(value);
  }
  return out;
}

// The refused rows sit just outside what UTF-8 allows. E0 80 AF would decode to 0x2F, which fits
// in one byte, and F0 8F BF BF to 0xFFFF, which fits in three; F4 90 80 80 would be 0x110000, one
// past the highest code point accepted above.
TEST(IsUtf8, AcceptsOnlyWellFormedText) {
  const struct {
    const char* name;
    std::string text;
    bool well_formed;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "plain text\n", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", true},
      {"the highest code point", "\xF4\x8F\xBF\xBF", true},
      {"an overlong two-byte NUL", bytes({0xC0, 0x80}), false},
      {"an overlong three-byte form", bytes({0xE0, 0x80, 0xAF}), false},
      {"an overlong four-byte form", bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {"a surrogate", bytes({0xED, 0xA0, 0x80}), false},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {"a lead byte that never starts a character", bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {"a lone continuation byte", bytes({'a', 0x80}), false},
      {"a character cut at the end", bytes({'a', 0xE2, 0x82}), false},
      {"a character cut by ASCII", bytes({0xE2, 'a', 0xAC}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::is_utf8(c.text), c.well_formed);
  }
}

// The bytes of each character as Python's str.encode() gives them ("surrogatepass" for the lone surrogate).
TEST(Utf8Step, DecodesOneCharacterOrTheLongestStartOfOne) {
  using core::Surrogates;
  const struct {
    const char* name;
    std::string text;
    Surrogates surrogates;
    char32_t code_point;
    // For ill-formed text this is how many bytes could still begin a character, and at least 1, so
    // a caller that steps by it moves on. E2 82 at the end gives 2, and F0 9F before 'a' also
    // gives 2, leaving the 'a' to be read by itself. E0 80 AF gives 1, because 80 cannot follow
    // E0.
    std::size_t length;
    bool well_formed;
  } cases[] = {
      {"ASCII", "A", Surrogates::refused, 0x41, 1, true},
      {"two bytes", bytes({0xC3, 0xA9}), Surrogates::refused, 0xE9, 2, true},
      {"three bytes", bytes({0xE2, 0x82, 0xAC, 'x'}), Surrogates::refused, 0x20AC, 3, true},
      {"four bytes", bytes({0xF0, 0x9F, 0x98, 0x80}), Surrogates::refused, 0x1F600, 4, true},
      {"the highest code point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), Surrogates::refused, 0x10FFFF, 4, true},
      {"a surrogate, refused", bytes({0xED, 0xA0, 0x80}), Surrogates::refused, 0, 1, false},
      {"a surrogate, kept", bytes({0xED, 0xA0, 0x80}), Surrogates::kept, 0xD800, 3, true},
      {"a low surrogate, kept", bytes({0xED, 0xBF, 0xBF}), Surrogates::kept, 0xDFFF, 3, true},
      {"an overlong form, also when surrogates are kept", bytes({0xE0, 0x80, 0xAF}), Surrogates::kept, 0, 1, false},
      {"an overlong NUL", bytes({0xC0, 0x80}), Surrogates::refused, 0, 1, false},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), Surrogates::kept, 0, 1, false},
      {"a lone continuation byte", bytes({0x80}), Surrogates::refused, 0, 1, false},
      {"cut at the end", bytes({0xE2, 0x82}), Surrogates::refused, 0, 2, false},
      {"cut by ASCII", bytes({0xF0, 0x9F, 'a'}), Surrogates::refused, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Utf8Step step = core::utf8_step(c.text, 0, c.surrogates);
    EXPECT_EQ(step.well_formed, c.well_formed);
    EXPECT_EQ(step.length, c.length);
    // The 0 in the ill-formed rows only fills the column: what code_point holds after a failed
    // step is left open.
    if (c.well_formed) {
      EXPECT_EQ(step.code_point, c.code_point);
    }
  }
}

// The encoder does not refuse a lone surrogate: 0xD800 becomes the three bytes that utf8_step
// reads back only with Surrogates::kept, and that is_utf8 rejects.
TEST(EncodeUtf8, GivesTheBytesOfEachCharacter) {
  const struct {
    char32_t code_point;
    std::string encoded;
  } cases[] = {
      {0x41, "A"},
      {0xE9, bytes({0xC3, 0xA9})},
      {0x20AC, bytes({0xE2, 0x82, 0xAC})},
      {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80})},
      {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {0xD800, bytes({0xED, 0xA0, 0x80})}, // a lone surrogate of a Windows name
  };
  for (const auto& c : cases) {
    // The cast gives the trace a number it can print, since C++20 streams do not accept a
    // char32_t.
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    // Starts with text already in place, so an encoder that overwrites the string instead of
    // adding to it fails.
    std::string appended = "x";
    core::append_utf8(appended, c.code_point);
    EXPECT_EQ(appended, "x" + c.encoded);
  }
}

// NFC decides the bytes of every password: each form of the same text must give one password.
TEST(Nfc, ComposesCanonicallyAndNothingMore) {
  const struct {
    const char* name;
    std::string text;
    // No value means the text was refused, which differs from the empty string that empty input
    // gives.
    std::optional<std::string> composed;
  } cases[] = {
      {"empty stays empty", "", ""},
      {"ASCII stays", "password", "password"},
      {"ASCII with a space stays", "plain ascii", "plain ascii"},
      {"a composed letter stays", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"e and a combining acute", "e\xCC\x81", "\xC3\xA9"},
      {"a combining acute at a word's end", "cafe\xCC\x81", "caf\xC3\xA9"},
      {"the angstrom sign becomes A with ring", "\xE2\x84\xAB", "\xC3\x85"},
      {"marks in either order give one letter", "a\xCC\x82\xCC\xA3", "\xE1\xBA\xAD"},
      {"two marks compose in turn", "A\xCC\x8A\xCC\x81", "\xC7\xBA"},
      {"marks put in canonical order, nothing to compose", "q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},
      {"reordered, then composed the other way", "\xE1\xB8\x8B\xCC\xA3", "\xE1\xB8\x8D\xCC\x87"},
      {"excluded from composition: stays decomposed", "\xE0\xA5\x98", "\xE0\xA4\x95\xE0\xA4\xBC"},
      {"Hangul jamo compose", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
      {"beyond the BMP stays", "\xF0\x9F\x98\x80 \xF0\x90\x90\x80", "\xF0\x9F\x98\x80 \xF0\x90\x90\x80"},
      {"a compatibility ligature stays (no NFKC)", "\xEF\xAC\x81", "\xEF\xAC\x81"},
      {"text that is not UTF-8 has no form", bytes({'a', 0xFF}), std::nullopt},
      {"an encoded surrogate has no form", bytes({0xED, 0xA0, 0x80}), std::nullopt},
  };
  // Marks are sorted by combining class before they compose. In a, circumflex, dot below, the dot
  // below moves first, giving U+1EAD whichever way the marks were typed. With q nothing composes,
  // yet the two marks still change places, so the result can differ from the input without any
  // composed letter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto composed = core::nfc(c.text);
    // Has to stop the test on a mismatch: the comparison below reads c.composed, which holds
    // nothing in the refused rows.
    ASSERT_EQ(composed.has_value(), c.composed.has_value());
    if (composed) {
      EXPECT_EQ(std::string(composed->view()), *c.composed);
    }
  }
}

TEST(LowerFull, LowersEveryCharacterFullyInTheRootLocale) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> lowered;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "ABC", "abc"},
      {"ASCII with signs and digits", "ABC-xyz 09", "abc-xyz 09"},
      {"I is i, not the dotless one", "I", "i"},
      {"dotted capital I is two code points", "\xC4\xB0", "i\xCC\x87"},
      {"dotted capital I keeps its dot", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"a final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"a final sigma at each word's end", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x91\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCE\xB1\xCF\x82"},
      {"a sigma alone", "\xCE\xA3", "\xCF\x83"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"small sharp s stays", "\xC3\x9F", "\xC3\x9F"},
      {"the ohm sign", "\xE2\x84\xA6", "\xCF\x89"},
      {"an upper-case digraph", "\xC7\x84", "\xC7\x86"},
      {"a title-case digraph", "\xC7\x85", "\xC7\x86"},
      {"Deseret, beyond the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"combining marks stay as they are", "A\xCC\x81", "a\xCC\x81"},
      {"text that is not UTF-8", bytes({'A', 0xC0, 0x80}), std::nullopt},
      {"an overlong '/'", bytes({'A', 0xC0, 0xAF}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the optionals themselves: a refused text matches only a row without a value, never
    // one that expects an empty string.
    EXPECT_EQ(core::lower_full(c.text), c.lowered);
  }
}

} // namespace
