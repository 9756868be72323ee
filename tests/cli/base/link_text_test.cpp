/*
 * Tests that parse_link reads back what link_text writes, tolerates stray white space and slashes,
 * and refuses damaged links with a fixed sentence. The links are put together from one fixed id
 * and secret, so a row shows which piece was changed. Both tables pass the server along with the
 * text, since a link is judged against the server it should belong to.
 */
#include "cli/base/link_text.hpp"
#include "cli/service/api_error.hpp"

#include "core/secret.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace cli = velmorix::cli;
namespace core = velmorix::core;

namespace {

const std::string server = "https://velmorix.example";

core::Id sample_id() {
  core::Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The bytes run from A0 to AF, all different, so a swapped or shifted byte would show.
    id[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return id;
}

std::array<std::uint8_t, 32> sample_secret() {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Runs 1, 8, 15 and so on up to 218 at i = 31; nothing wraps past 255, so no two bytes are
    // equal.
    secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return secret;
}

// Namespace-scope strings in one file are initialised from top to bottom, so `server`, `id_text`
// and `key_text` must stay above `whole_link`, which joins them.
const std::string id_text = core::show_id(sample_id());
const std::string key_text = core::link_key_text(core::Secret(sample_secret()));
const std::string whole_link = server + "/d/" + id_text + "#" + key_text;

// A link key text of another version byte.
std::string key_of_version(std::uint8_t version) {
  // Laid out like a real key, one version byte and 32 of secret, and so also 44 characters long:
  // only the version can be what is refused.
  std::array<std::uint8_t, 33> raw{};
  raw[0] = version;
  const auto secret = sample_secret();
  std::copy(secret.begin(), secret.end(), raw.begin() + 1);
  return core::base64url(raw);
}

// The sentences are compared word for word, so a change of wording in parse_link has to be made
// here too.
const std::string no_key = "That link has no key: copy all of it, with what follows the #.";
const std::string not_ours = "That is not a link of https://velmorix.example.";
const std::string bad_id = "That link's id is not right: copy all of it.";
const std::string bad_key = "That link's key is not right: copy all of it.";

} // namespace

TEST(LinkText, IsTheServerWithoutTrailingSlashesTheIdAndTheKeyThatParseLinkReadsBack) {
  for (const std::string& given : {server, server + "/", server + "///"}) {
    SCOPED_TRACE(given);
    const std::string written = cli::link_text(given, id_text, key_text);
    EXPECT_EQ(written, "https://velmorix.example/d/" + id_text + "#" + key_text);
    // Parsed against the plain `server` rather than `given`, so a link written from any of the
    // spellings must read back under the one without slashes.
    const auto parsed = cli::parse_link(written, server);
    ASSERT_TRUE(parsed.has_value()) << cli::text(parsed.error());
    EXPECT_EQ(parsed->id, sample_id());
    EXPECT_TRUE(std::ranges::equal(parsed->secret.bytes(), sample_secret()));
  }
}

TEST(ParseLink, ReadsTheIdAndSecretOfThisServersLinks) {
  // White space is dropped at the ends of the text, and slashes between the id and the '#'. With
  // "##" the link divides at the first '#', and the second goes with the key text, where one
  // leading '#' is allowed.
  const struct {
    std::string text, server;
  } cases[] = {
      {whole_link, server},
      {" \t" + whole_link + "\r\n", server},
      {"\n\n" + whole_link + " ", server},
      {"\u3000" + whole_link + "\u3000\u00A0", server}, // ideographic and no-break spaces
      {server + "/d/" + id_text + "/#" + key_text, server},
      {server + "/d/" + id_text + "///#" + key_text, server},
      {server + "/d/" + id_text + "##" + key_text, server}, // the key text's own '#' is dropped
      {whole_link, server + "/"},
      {whole_link, server + "///"},
  };
  for (const auto& c : cases) {
    // The same link appears with several servers, so the trace names both.
    SCOPED_TRACE(c.text + " for " + c.server);
    const auto parsed = cli::parse_link(c.text, c.server);
    ASSERT_TRUE(parsed.has_value()) << cli::text(parsed.error());
    EXPECT_EQ(parsed->id, sample_id());
    const auto secret = sample_secret();
    EXPECT_TRUE(std::ranges::equal(parsed->secret.bytes(), secret));
  }
}

TEST(ParseLink, RefusesInAFixedOrderWithSentencesToCopyTheWholeLink) {
  // The rows follow the order of the refusals: no '#', then the wrong server or path, then the id,
  // then the key. A '#' with nothing after it counts as a wrong key, not a missing one. The
  // ".evil.example" row begins with the whole server text, so comparing that prefix alone would
  // not be enough; "/d/" must come straight after it. The id rows include texts of 21 and 23
  // characters where 22 are needed, and a space inside the link, which trimming the ends does not
  // remove.
  const struct {
    std::string text, server, sentence;
  } cases[] = {
      {"", server, no_key},
      {server + "/d/" + id_text, server, no_key},
      {server + "/d/" + id_text + key_text, server, no_key},
      {"https://other.example/d/" + id_text, server, no_key}, // the missing key is named first
      {"https://other.example/d/" + id_text + "#" + key_text, server, not_ours},
      {"https://VELMORIX.example/d/" + id_text + "#" + key_text, server, not_ours},
      {"http://velmorix.example/d/" + id_text + "#" + key_text, server, not_ours},
      {server + ".evil.example/d/" + id_text + "#" + key_text, server, not_ours},
      {server + "/D/" + id_text + "#" + key_text, server, not_ours},
      {server + "/x/" + id_text + "#" + key_text, server, not_ours},
      {server + "/d#" + key_text, server, not_ours},
      {server + "#" + key_text, server, not_ours},
      {"#" + key_text, server, not_ours},
      {"https://other.example/d/" + id_text + "#" + key_text, server + "//", not_ours}, // named without '/'
      {server + "/d/#" + key_text, server, bad_id},
      {server + "/d//#" + key_text, server, bad_id},
      {server + "/d/" + id_text + "?x=1#" + key_text, server, bad_id},
      {server + "/d/" + id_text.substr(1) + "#" + key_text, server, bad_id},
      {server + "/d/" + id_text + "A#" + key_text, server, bad_id},
      {server + "/d/x/" + id_text + "#" + key_text, server, bad_id},
      {server + "/d/" + id_text + " #" + key_text, server, bad_id},
      {server + "/d/" + id_text + "#", server, bad_key},
      {server + "/d/" + id_text + "###" + key_text, server, bad_key},
      {server + "/d/" + id_text + "#" + key_of_version(2), server, bad_key},
      {server + "/d/" + id_text + "#" + key_of_version(0), server, bad_key},
      {server + "/d/" + id_text + "#" + key_text.substr(1), server, bad_key},
      {server + "/d/" + id_text + "#" + key_text + "/", server, bad_key},
      {server + "/d/" + id_text + "#" + key_text + "=", server, bad_key},
      {server + "/d/" + id_text + "#" + key_text + "#x", server, bad_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " for " + c.server);
    const auto parsed = cli::parse_link(c.text, c.server);
    ASSERT_FALSE(parsed.has_value());
    // The refusal must be the Message alternative of the error, whose text is then the sentence
    // itself.
    EXPECT_TRUE(std::holds_alternative<cli::CliError::Message>(parsed.error().value));
    EXPECT_EQ(cli::text(parsed.error()), c.sentence);
  }
}
