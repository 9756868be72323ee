/*
 * Turns a finished send into an encrypted note for the account's inbox. Control runs down from
 * `post_sent_note` through `sent_note_request`, which has the JSON text written, sealed and
 * wrapped with a fresh id before anything is posted. The text holds the link key, so it is put
 * together straight into a `core::Secret`, while the members around the key pass through ordinary
 * strings. Nothing is kept between calls.
 */
#include "cli/send/send_note.hpp"

#include "cli/base/platform.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/sealed_note.hpp"

#include <chrono>
#include <cstring>

namespace velmorix::cli {

namespace {

constexpr std::size_t k_note_names = 3;
constexpr std::size_t k_note_name_characters = 120;

// The first `characters` characters of UTF-8 `text`, never cutting one in half.
std::string first_characters(const std::string& text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes look like 10xxxxxx, so any other byte starts a character. With "aéb" and
    // a limit of 2, the starts are at bytes 0, 1 and 3; at byte 3 two have been seen, and the
    // first three bytes, "aé", are returned.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == characters) {
      return text.substr(0, i);
    }
  }
  return text;
}

std::string_view link_key_of(std::string_view link) {
  // A link without '#' gives an empty key, and the note then carries an empty "key" member.
  const std::size_t hash = link.find('#');
  return hash == std::string_view::npos ? std::string_view() : link.substr(hash + 1);
}

// The two-character escape the JSON writer uses for `c`, or nothing.
const char* short_escape(char c) {
  switch (c) {
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  case '\b':
    return "\\b";
  case '\f':
    return "\\f";
  case '\n':
    return "\\n";
  case '\r':
    return "\\r";
  case '\t':
    return "\\t";
  default:
    return nullptr;
  }
}

// JSON string escapes of `text` as the JSON writer makes them, written at `out` when it is given; the
// length either way.
std::size_t escape_into(std::string_view text, std::uint8_t* out) {
  static const char hex[] = "0123456789abcdef";
  std::size_t n = 0;
  // Measuring and writing run through the same code, so the length reserved for a text is the
  // length later written for it.
  const auto put = [&](char c) {
    if (out != nullptr) {
      out[n] = static_cast<std::uint8_t>(c);
    }
    ++n;
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (const char* escape = short_escape(c)) {
      put(escape[0]);
      put(escape[1]);
    } else if (byte < 0x20) {
      for (const char e : {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]}) {
        put(e);
      }
    } else {
      put(c);
    }
  }
  return n;
}

} // namespace

// An end is written in every note: a kept link, or one without `expires_at`, gets `k_no_end`.
core::Secret sent_note_text(const SentLink& link, std::uint64_t created) {
  // The members before "key" and after it are written apart, so that the key goes only into the Secret.
  nlohmann::json before = {
      {"bytes", link.bytes}, {"count", link.count},
      {"created", created},  {"expires", link.kept || !link.expires_at ? k_no_end : *link.expires_at},
      {"id", link.id},
  };
  if (link.idle) {
    before["idle"] = true;
  }
  if (link.kept) {
    before["kept"] = true;
  }
  nlohmann::json names = nlohmann::json::array();
  for (std::size_t i = 0; i < link.names.size() && i < k_note_names; ++i) {
    names.push_back(first_characters(link.names[i], k_note_name_characters));
  }
  const nlohmann::json after = {
      {"kind", "sent"},      {"names", std::move(names)},
      {"owner", link.owner}, {"password", link.password},
      {"set", link.set},     {"v", 1},
  };
  // The split keeps the keys sorted, since "kept" sorts before "key" and "key" before "kind". A
  // new member has to go into the half where its name belongs.
  const std::string head = compact(before); // "{...}": its closing brace gives way to the key
  const std::string tail = compact(after);  // "{...}": its opening brace likewise
  const std::string_view key = link_key_of(link.link);
  const std::string_view open_key = ",\"key\":\"";
  const std::string_view close_key = "\",";

  // The exact size of what is appended below, less one brace from each half. A key of 43
  // characters with nothing to escape adds 8 + 43 + 2 = 53 bytes. A piece added below must be
  // counted here too.
  core::Secret note(head.size() - 1 + open_key.size() + escape_into(key, nullptr) + close_key.size() + tail.size() - 1);
  std::uint8_t* at = note.data();
  const auto append = [&](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  append(std::string_view(head).substr(0, head.size() - 1));
  append(open_key);
  at += escape_into(key, at);
  append(close_key);
  append(std::string_view(tail).substr(1));
  return note;
}

Result<core::Bytes> seal_sent_note(const core::Id& account_id, const core::PublicKey& inbox_key,
                                   const core::Secret& note) {
  // Both values are drawn anew on each call and neither is handed back, so whatever opening the
  // note needs of them has to be inside the sealed bytes.
  core::Secret ephemeral(32);
  platform::random_bytes(ephemeral.bytes());
  core::Nonce nonce{};
  platform::random_bytes(nonce);
  auto sealed = core::seal_inbox_note(account_id, inbox_key, ephemeral, nonce, note.bytes());
  if (!sealed) {
    return fail("The note could not be sealed: " + core::text(sealed.error()));
  }
  return std::move(*sealed);
}

nlohmann::json sent_note_body(std::span<const std::uint8_t> sealed) {
  core::Id note_id{};
  // Each call draws another id, so posting the same note again under the same id means keeping the
  // body.
  platform::random_bytes(note_id);
  return {{"id", core::show_id(note_id)}, {"sealed", core::base64url(sealed)}};
}

Result<nlohmann::json> sent_note_request(const core::Id& account_id, const core::PublicKey& inbox_key,
                                         const SentLink& link) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; the cast alone would wrap a negative count to a huge one.
  const core::Secret note = sent_note_text(link, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  TRY_ASSIGN(auto sealed, seal_sent_note(account_id, inbox_key, note));
  return sent_note_body(sealed);
}

Result<void> post_sent_note(const Session& session, const Account& account, const SentLink& link) {
  TRY_ASSIGN(const auto body, sent_note_request(account.account_id, account.inbox_key, link));
  TRY(post_json(session.connection, "/api/v1/notes", body));
  return {};
}

} // namespace velmorix::cli
