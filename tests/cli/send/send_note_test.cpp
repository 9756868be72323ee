/*
 * Tests the note text written for a sent link, its sealing to an inbox's X25519 key, and the
 * request body that carries it. temporary_link supplies a filled-in link that the tests alter as
 * needed. Sealed notes are not compared with fixed bytes: open_note plays the inbox, does the key
 * exchange with OpenSSL and hands back the text, or nullopt when a step fails. It still relies on
 * the core helpers for key derivation, decryption and padding, so a fault common to both
 * directions there would not show here.
 */
#include "cli/send/send_note.hpp"

#include "core/kdf.hpp"
#include "core/sealed.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace cli = velmorix::cli;
namespace core = velmorix::core;

namespace {

const std::string k_key = "AcGqXkz3bUe0P7M2hW9sTt1yVnRdQ4oLfJx8iZa6_-Y5";

cli::SentLink temporary_link() {
  cli::SentLink link;
  link.link = "https://velmorix.test/d/AAAAAAAAAAAAAAAAAAAAAA#" + k_key;
  link.id = "AAAAAAAAAAAAAAAAAAAAAA";
  link.owner = "owner-token";
  link.expires_at = 1767225600;
  link.idle = true;
  link.names = {"a.txt"};
  link.count = 1;
  link.bytes = 5;
  link.set = "file-set";
  return link;
}

std::string text_of(const core::Secret& note) { return std::string(note.view()); }

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The inbox's side: the X25519 exchange with the note's ephemeral key, then the note key and the blob.
std::optional<std::string> open_note(const core::Secret& inbox_secret, const core::PublicKey& inbox_public,
                                     const core::Id& account, const core::Bytes& sealed) {
  // The blob starts with the sender's 32-byte ephemeral public key; a shorter one would be read
  // past its end by the peer key and the subspan below.
  if (sealed.size() < 32) {
    return std::nullopt;
  }
  const Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, inbox_secret.data(), 32), EVP_PKEY_free);
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, sealed.data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Input for the key derivation, three fields of 32 bytes: shared secret at 0, ephemeral public
  // key at 32, inbox public key at 64. The order has to match the sealing side or the derived key
  // differs.
  core::Secret input(96);
  std::size_t length = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), input.data(), &length) != 1) {
    return std::nullopt;
  }
  std::copy(sealed.begin(), sealed.begin() + 32, input.data() + 32);
  std::copy(inbox_public.begin(), inbox_public.end(), input.data() + 64);
  // The account enters the derivation here and the associated data below, so another account
  // cannot open the blob even with the right inbox secret.
  const core::Secret note_key = core::derive(input.bytes(), "inbox-note", account);
  const auto padded = core::open_sealed(note_key.bytes(), core::associated_data("velmorix/v1/inbox-note", {account}),
                                        std::span(sealed).subspan(32));
  if (!padded) {
    return std::nullopt;
  }
  const auto note = core::unpad_plaintext(padded->bytes());
  if (!note) {
    return std::nullopt;
  }
  return std::string(note->begin(), note->end());
}

// A matching key pair whose public half OpenSSL computes from the private one. The check is an
// EXPECT because ASSERT macros return from the function in a way a constructor does not allow.
struct Inbox {
  core::Secret secret{32};
  core::PublicKey public_key{};
  Inbox() {
    secret.data()[0] = 7;
    const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32), EVP_PKEY_free);
    std::size_t length = 32;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length), 1);
  }
};

} // namespace

// A link that is not kept gets no kept member, while password is written even when false.
// Comparing the whole string also pins the member order and the absence of spaces.
TEST(SentNote, IsCompactJsonWithSortedKeys) {
  EXPECT_EQ(text_of(cli::sent_note_text(temporary_link(), 1766000000)),
            "{\"bytes\":5,\"count\":1,\"created\":1766000000,\"expires\":1767225600,\"id\":\"AAAAAAAAAAAAAAAAAAAAAA\","
            "\"idle\":true,\"key\":\"" +
                k_key +
                "\",\"kind\":\"sent\",\"names\":[\"a.txt\"],\"owner\":\"owner-token\",\"password\":false,"
                "\"set\":\"file-set\",\"v\":1}");
}

// 16725225600 is 2500-01-01 00:00 UTC. A kept link gets it even though expires_at holds
// 1767225600, and so does a link without expires_at; a link that is not kept and has an end shows
// its own.
TEST(SentNote, MarksKeptAndIdleAndEndsLinksWithoutAnEndIn2500) {
  const std::string tail = ",\"key\":\"" + k_key +
                           "\",\"kind\":\"sent\",\"names\":[\"a.txt\"],\"owner\":\"owner-token\",\"password\":true,"
                           "\"set\":\"file-set\",\"v\":1}";
  const std::string head = "{\"bytes\":5,\"count\":1,\"created\":0,";
  const struct {
    std::string label;
    bool kept, idle;
    std::optional<std::int64_t> expires_at;
    std::string middle;
  } cases[] = {
      {"kept, though the service named an end", true, false, 1767225600,
       "\"expires\":16725225600,\"id\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"kept\":true"},
      {"made on exists with --expires", false, false, std::nullopt,
       "\"expires\":16725225600,\"id\":\"AAAAAAAAAAAAAAAAAAAAAA\""},
      {"temporary made on exists", false, true, std::nullopt,
       "\"expires\":16725225600,\"id\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"idle\":true"},
      {"with --expires", false, false, 1767225600, "\"expires\":1767225600,\"id\":\"AAAAAAAAAAAAAAAAAAAAAA\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cli::SentLink link = temporary_link();
    link.kept = c.kept;
    link.idle = c.idle;
    link.expires_at = c.expires_at;
    link.password = true;
    EXPECT_EQ(text_of(cli::sent_note_text(link, 0)), head + c.middle + tail);
  }
}

// The long name is 200 characters of two bytes, so 400 bytes are cut to 240. The searched text
// includes the closing bracket, so a fourth name after the third would make the test fail.
TEST(SentNote, KeepsThreeNamesCutToWholeCharacters) {
  std::string long_name;
  for (int i = 0; i < 200; ++i) {
    long_name += "\u00E9";
  }
  cli::SentLink link = temporary_link();
  link.names = {long_name, "b", "c\"quoted\"", "d", "e"};
  const std::string note = text_of(cli::sent_note_text(link, 1));
  const std::string cut = long_name.substr(0, 240); // 120 two-byte characters
  EXPECT_NE(note.find("\"names\":[\"" + cut + "\",\"b\",\"c\\\"quoted\\\"\"],"), std::string::npos) << note;
}

// A link without a hash and one with nothing after it both give an empty key. Only the first hash
// splits, so "ab#c" stays whole, and the last row takes its expected escaping from the JSON
// library.
TEST(SentNote, TakesTheKeyAfterTheFirstHashEscapedAsJson) {
  const struct {
    std::string link, key_member;
  } cases[] = {
      {"https://h/d/id", "\"key\":\"\""},
      {"https://h/d/id#", "\"key\":\"\""},
      {"https://h/d/id#ab#c", "\"key\":\"ab#c\""},
      {"https://h/d/id#a\"b\\c\n\x01", nlohmann::json("a\"b\\c\n\x01").dump().insert(0, "\"key\":")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    cli::SentLink link = temporary_link();
    link.link = c.link;
    const std::string note = text_of(cli::sent_note_text(link, 1));
    EXPECT_NE(note.find(",\"idle\":true," + c.key_member + ",\"kind\":"), std::string::npos) << note;
  }
}

TEST(SealSentNote, OpensWithTheInboxKeyForTheAccountOnly) {
  const Inbox inbox;
  const core::Id account{9, 8, 7};
  const core::Secret note = cli::sent_note_text(temporary_link(), 5);
  const auto sealed = cli::seal_sent_note(account, inbox.public_key, note);
  ASSERT_TRUE(sealed) << cli::text(sealed.error());
  EXPECT_EQ(open_note(inbox.secret, inbox.public_key, account, *sealed), text_of(note));
  EXPECT_EQ(open_note(inbox.secret, inbox.public_key, core::Id{9, 8, 6}, *sealed), std::nullopt);

  // A fresh ephemeral key and nonce every time.
  const auto again = cli::seal_sent_note(account, inbox.public_key, note);
  ASSERT_TRUE(again);
  // The ephemeral keys are compared on their own because a new nonce alone would already make the
  // whole blobs differ.
  EXPECT_NE(std::vector(sealed->begin(), sealed->begin() + 32), std::vector(again->begin(), again->begin() + 32));
  EXPECT_NE(*sealed, *again);
}

TEST(SealSentNote, ReportsWhatTheCoreRefuses) {
  const Inbox inbox;
  cli::SentLink huge = temporary_link();
  // Names are cut when the note is written but set is not, so 17000 characters there make the text
  // too long to seal.
  huge.set = std::string(17000, 's');
  const struct {
    std::string label;
    core::PublicKey inbox_key;
    cli::SentLink link;
    std::string message;
  } cases[] = {
      {"small-order key", core::PublicKey{}, temporary_link(),
       "The note could not be sealed: not a public key anyone could share a secret with"},
      {"too long", inbox.public_key, huge, "The note could not be sealed: more data than one transfer may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto sealed = cli::seal_sent_note(core::Id{}, c.inbox_key, cli::sent_note_text(c.link, 0));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(cli::text(sealed.error()), c.message);
  }
}

TEST(SentNoteRequest, IsARandomIdAndTheSealedNoteThatOpensToTheNote) {
  const Inbox inbox;
  const core::Id account{1};
  const auto body = cli::sent_note_request(account, inbox.public_key, temporary_link());
  ASSERT_TRUE(body) << cli::text(body.error());
  ASSERT_TRUE(body->is_object());
  ASSERT_EQ(body->size(), 2u);
  const std::string id = (*body)["id"].get<std::string>();
  EXPECT_TRUE(core::parse_id(id).has_value()) << id;
  const auto sealed = core::decode_strict((*body)["sealed"].get<std::string>());
  ASSERT_TRUE(sealed);
  const auto opened = open_note(inbox.secret, inbox.public_key, account, *sealed);
  ASSERT_TRUE(opened);
  // Made now: the creation time is the clock's, not one taken from elsewhere.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto at = opened->find("\"created\":");
  ASSERT_NE(at, std::string::npos);
  // The searched member name with its quotes and colon is 10 characters long, so the number starts
  // at at + 10; stoll stops at the comma after it.
  const long long created = std::stoll(opened->substr(at + 10));
  // The clock is read after the body was made, so created may lag by up to 5 seconds but may not
  // lie ahead.
  EXPECT_LE(now - created, 5);
  EXPECT_GE(now, created);
  EXPECT_EQ(body->dump().substr(0, 7), "{\"id\":\"");
}
