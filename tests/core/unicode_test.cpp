// The expected bytes come from Python's unicodedata and str.lower, not from ICU, so a build whose ICU data
// lacks what these need (the Windows build links a filtered data library) fails here.
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace core = velmorix::core;

namespace {
std::optional<std::string> nfc_text(const std::string& text) {
  const auto normal = core::nfc(text);
  if (!normal) {
    return std::nullopt;
  }
  return std::string(normal->view());
}
} // namespace

TEST(Nfc, ComposesReordersAndKeepsExclusions) {
  const struct {
    std::string text;
    std::optional<std::string> normal;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"cafe\xcc\x81", "caf\xc3\xa9"},                  // e and a combining acute become one character
      {"caf\xc3\xa9", "caf\xc3\xa9"},                   // already composed
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},     // Hangul jamo compose algorithmically
      {"q\xcc\x87\xcc\xa3", "q\xcc\xa3\xcc\x87"},       // marks in canonical order, nothing to compose
      {"\xe1\xb8\x8b\xcc\xa3", "\xe1\xb8\x8d\xcc\x87"}, // reordered, then composed the other way
      {"\xe2\x84\xab", "\xc3\x85"},                     // the angstrom sign is a singleton
      {"\xe0\xa5\x98", "\xe0\xa4\x95\xe0\xa4\xbc"},     // excluded from composition: stays decomposed
      {"\xf0\x9f\x98\x80 \xf0\x90\x90\x80", "\xf0\x9f\x98\x80 \xf0\x90\x90\x80"}, // beyond the BMP
      {"a\xff", std::nullopt},
      {"\xed\xa0\x80", std::nullopt}, // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nfc_text(c.text), c.normal);
  }
}

TEST(LowerFull, MapsFullyWithTheRootLocale) {
  const struct {
    std::string text;
    std::optional<std::string> lower;
  } cases[] = {
      {"", ""},
      {"ABC-xyz 09", "abc-xyz 09"},
      {"I", "i"},                                           // never the Turkish dotless i
      {"\xc4\xb0", "i\xcc\x87"},                            // capital I with dot: two code points
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\x91\xce\xa3", // a final sigma at each word's end
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xce\xb1\xcf\x82"},
      {"\xe1\xba\x9e", "\xc3\x9f"}, // capital sharp s
      {"\xc3\x9f", "\xc3\x9f"},
      {"\xe2\x84\xa6", "\xcf\x89"},             // the ohm sign
      {"\xc7\x85", "\xc7\x86"},                 // a title-case digraph
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"}, // Deseret, beyond the BMP
      {"A\xc0\xaf", std::nullopt},              // an overlong '/'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::lower_full(c.text), c.lower);
  }
}
