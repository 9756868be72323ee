/*
 * Checks the text forms of ids, link keys and API keys, the strict base64url decoder, and the
 * wording of errors. The parsers accept one spelling for each value, so the tests turn what was
 * parsed back into text and expect the same characters. They differ in what they tolerate around
 * that text: ids allow nothing extra, link keys allow one leading hash, and API keys allow white
 * space at both ends.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace core = velmorix::core;

TEST(ParseId, AcceptsOnlyTheCanonicalText) {
  // An id has 16 bytes, or 128 bits, and 22 characters carry 132, so the last four bits must be
  // zero. A final B is 000001 and is refused; a final w is 110000 and passes.
  const struct {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true},   {"AAAAAAAAAAAAAAAAAAAAAB", false},   // leftover bit set
      {"AAAAAAAAAAAAAAAAAAAAA", false},   {"AAAAAAAAAAAAAAAAAAAAAAA", false},  // 21 and 23 characters
      {"AAAAAAAAAAAAAAAAAAAA==", false},  {"AAAAAAAAAAAAAAAAAAAAAAA=", false}, // padding
      {"AAAAAAAAAAAAAAAAAAAA+A", false},  {"AAAAAAAAAAAAAAAAAAAA/A", false},   // other alphabet
      {" AAAAAAAAAAAAAAAAAAAAAA", false}, {"#AAAAAAAAAAAAAAAAAAAAAA", false},  // nothing trimmed
      {"_-__________________-w", true},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = core::parse_id(c.text);
    EXPECT_EQ(id.has_value(), c.accepted);
    if (id) {
      EXPECT_EQ(core::show_id(*id), c.text);
    } else {
      EXPECT_EQ(id.error().kind, core::CoreError::Kind::BadLink);
    }
  }
}

namespace {

core::ApiKey sample_key() {
  core::ApiKey key;
  for (std::size_t i = 0; i < 16; ++i) {
    key.id[i] = static_cast<std::uint8_t>(i);
  }
  key.secret = core::Secret(32);
  for (std::size_t i = 0; i < 32; ++i) {
    key.secret.data()[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return key;
}

// Copies the characters into a string at once, because the view points into a temporary that ends
// with this statement.
std::string key_text(const core::ApiKey& key) { return std::string(core::api_key_text(key).view()); }

} // namespace

TEST(ParseLinkKey, AcceptsOneLeadingHashAndVersionOne) {
  core::Secret secret(32);
  secret.data()[0] = 7;
  const std::string text = core::link_key_text(secret);
  // One version byte and 32 secret bytes make 33, which is 11 groups of three, so the text has 44
  // characters and no leftover bits.
  ASSERT_EQ(text.size(), 44u);

  for (const std::string& accepted : {text, "#" + text}) {
    SCOPED_TRACE(accepted);
    const auto parsed = core::parse_link_key(accepted);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::equal(parsed->bytes().begin(), parsed->bytes().end(), secret.bytes().begin()));
  }
  // After one hash is taken off, the second remains and is not in the alphabet.
  const auto twice = core::parse_link_key("##" + text);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, core::CoreError::Kind::BadLink);
}

TEST(ParseLinkKey, RejectsOtherVersionsAndLengths) {
  // The length is right, so the version byte alone causes the refusal, and its value must reach
  // the error text.
  core::Bytes v2(33, 0);
  v2[0] = 2;
  const auto other = core::parse_link_key(core::base64url(v2));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, core::CoreError::Kind::UnsupportedVersion);
  EXPECT_EQ(core::core_error_text(other.error()), "link uses protocol version 2, which this build does not support");

  // With version 1 in front, 32 and 34 bytes leave the secret one byte short or one too long.
  for (const std::size_t n : {32u, 34u}) {
    SCOPED_TRACE(n);
    core::Bytes bytes(n, 0);
    bytes[0] = 1;
    const auto parsed = core::parse_link_key(core::base64url(bytes));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, core::CoreError::Kind::BadLink);
  }
}

TEST(ParseApiKey, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  const std::string text = key_text(sample_key());
  ASSERT_EQ(text.size(), 74u);
  ASSERT_TRUE(text.starts_with("vlk_"));
  std::string changed = text;
  // The choice of letter makes sure the character really changes. Length and prefix stay right, so
  // the key must be refused for its content.
  changed[40] = changed[40] == 'A' ? 'B' : 'A';
  std::string upper = text;
  upper.replace(0, 4, "VLK_");

  // The characters outside ASCII take two or three bytes in UTF-8, so trimming has to work on code
  // points, not on single bytes. White space inside the key is not removed.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {text, true},
      {"  \t" + text + "\r\n", true},
      {"\u3000" + text + "\u00a0\u2029", true},
      {"\u0085" + text + "\u205f\u1680", true},
      {text.substr(0, 30) + " " + text.substr(30), false},
      {upper, false},
      {text.substr(0, 73), false},
      {text + "A", false},
      {changed, false},
      {"\u200b" + text, false}, // zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = core::parse_api_key(c.text);
    EXPECT_EQ(key.has_value(), c.accepted);
    if (key) {
      // The key is written back without the surrounding white space.
      EXPECT_EQ(key_text(*key), text);
    } else {
      EXPECT_EQ(core::core_error_text(key.error()), "not a valid API key");
    }
  }
}

TEST(DecodeStrict, RefusesEveryNonCanonicalForm) {
  // Two characters carry 12 bits for one byte, so four must be zero: Q is 010000 and AQ gives the
  // byte 1, but B is 000001 and AB is refused. Three characters leave two spare bits, so AAE
  // passes and AAB does not. A single character left over holds 6 bits, too few for a byte.
  const struct {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"", true},       {"AA", true},   {"AAA", true},  {"AAAA", true}, {"A", false},
      {"AAAAA", false}, {"AB", false},  {"AAB", false}, {"AQ", true},   {"AAE", true},
      {"AA==", false},  {"A A", false}, {"A+A", false}, {"A/A", false}, {"A\nA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = core::decode_strict(c.text);
    EXPECT_EQ(bytes.has_value(), c.accepted);
    if (bytes) {
      EXPECT_EQ(core::base64url(*bytes), c.text);
    }
  }
  // The second argument counts decoded bytes, not characters: four characters give three bytes.
  EXPECT_FALSE(core::decode_exact("AAAA", 2));
  EXPECT_TRUE(core::decode_exact("AAAA", 3));
}

TEST(CoreErrorText, EveryCaseHasItsText) {
  using K = core::CoreError::Kind;
  // Exact wording is compared, and earlier tests repeat two of these texts, so a change of wording
  // must be made there too. UnsupportedVersion carries its number and bad_manifest its detail into
  // the text.
  const struct {
    core::CoreError error;
    std::string_view text;
  } cases[] = {
      {{K::BadLink}, "not a valid Velmorix link"},
      {{K::UnsupportedVersion, 7}, "link uses protocol version 7, which this build does not support"},
      {{K::EmptyPassword}, "the password is empty"},
      {{K::BadLength}, "data has a length the protocol does not allow"},
      {{K::TooLarge}, "more data than one transfer may hold"},
      {{K::Decrypt}, "could not decrypt: wrong key or password, or the data was changed"},
      {core::CoreError::bad_manifest("no files"), "invalid manifest: no files"},
      {{K::BadApiKey}, "not a valid API key"},
      {{K::BadPublicKey}, "not a public key anyone could share a secret with"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::core_error_text(c.error), c.text);
  }
}
