/*
 * Encrypts a note so that the holder of the inbox private key can read it. An X25519 exchange
 * between the caller's ephemeral secret and the inbox key gives a shared secret, which is hashed
 * with both public keys into the note key; the padded note is then sealed under that key. The
 * ephemeral secret and nonce come from the caller, and repeating both for the same inbox and id
 * would reuse a nonce under one key.
 */
#include "core/sealed_note.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace velmorix::core {

namespace {

constexpr std::size_t k_max_note = 16384;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key x25519_private(const Secret& clamped) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()), EVP_PKEY_free);
}

} // namespace

Result<Bytes> seal_inbox_note(const Id& id, const PublicKey& inbox_key, const Secret& ephemeral_secret,
                              const Nonce& nonce, std::span<const std::uint8_t> note) {
  if (note.size() > k_max_note) {
    return fail(CoreError::Kind::TooLarge);
  }
  // OpenSSL clamps too; clamping here keeps the rule visible and costs nothing.
  Secret clamped = ephemeral_secret.clone();
  // Clears the low three bits, clears the top bit and sets the one below it. With all bytes 0xFF,
  // the first becomes 0xF8 and the last 0x7F; a last byte of 0 becomes 0x40.
  clamped.data()[0] &= 248;
  clamped.data()[31] &= 127;
  clamped.data()[31] |= 64;

  const Key own = x25519_private(clamped);
  invariant(own != nullptr, "any 32 bytes are an X25519 private key");
  PublicKey ephemeral_public;
  std::size_t public_len = ephemeral_public.size();
  invariant(EVP_PKEY_get_raw_public_key(own.get(), ephemeral_public.data(), &public_len) == 1 && public_len == 32,
            "an X25519 public key is 32 bytes");

  // RFC 7748 ignores the highest bit of a u-coordinate; OpenSSL does too.
  const Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, inbox_key.data(), inbox_key.size()),
                 EVP_PKEY_free);
  invariant(peer != nullptr, "any 32 bytes are an X25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  invariant(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1,
            "an X25519 exchange can be set up");
  Secret shared(32);
  std::size_t shared_len = shared.size();
  // OpenSSL refuses a small-order point, whose shared secret would be all zero.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &shared_len) != 1) {
    return fail(CoreError::Kind::BadPublicKey);
  }
  invariant(shared_len == 32, "an X25519 shared secret is 32 bytes");
  static const std::uint8_t zero[32] = {};
  // Refuses an all-zero result here as well, so the rule does not rest on the library alone.
  // CRYPTO_memcmp takes the same time whatever the bytes are.
  if (CRYPTO_memcmp(shared.data(), zero, 32) == 0) {
    return fail(CoreError::Kind::BadPublicKey);
  }

  Secret input(96);
  // The reader must join the parts in this same order: shared secret, ephemeral public key, inbox
  // key. Including both public keys ties the note key to this one exchange.
  std::memcpy(input.data(), shared.data(), 32);
  std::memcpy(input.data() + 32, ephemeral_public.data(), 32);
  std::memcpy(input.data() + 64, inbox_key.data(), 32);
  const Secret note_key = derive(input.bytes(), "inbox-note", id);

  const Secret padded = pad_plaintext(note);
  const Bytes ad = associated_data("velmorix/v1/inbox-note", {id});
  const Bytes blob = seal(note_key.bytes(), nonce, ad, padded.bytes());
  // The ephemeral public key goes first and unencrypted, because the reader needs it to repeat the
  // exchange. An empty note gives 32 + 28 + 256 = 316 bytes.
  Bytes out(ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

} // namespace velmorix::core
