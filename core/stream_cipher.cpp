/*
 * Seals and opens single blocks with AES-256-GCM. A ContentCipher expands the key once; each user
 * takes a working_copy and hands it to seal_block or open_block, which set only a new nonce and so
 * keep the key. block_nonce ties a block to its index and to the stream's end, while block_allowed
 * judges sizes alone, without the cipher.
 */
#include "core/stream_cipher.hpp"

#include "core/error.hpp"

#include <openssl/evp.h>

namespace velmorix::core {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once for the program: a fetch per block would cost a lookup in the provider's tables each time.
const EVP_CIPHER* aes_256_gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  invariant(cipher != nullptr, "AES-256-GCM is available");
  return cipher.get();
}

} // namespace

bool block_allowed(std::uint64_t index, std::uint64_t blocks, std::uint64_t left) {
  const bool last = index + 1 == blocks;
  if (left < k_tag_size || index >= k_max_blocks || (!last && left < k_sealed_block_size)) {
    return false;
  }
  // A last block of one bare tag is legal only at index 0: with 2 blocks, index 1 and 16 bytes
  // left, the answer is false.
  return !(last && left == k_tag_size && index != 0);
}

Nonce block_nonce(std::uint64_t index, bool last) {
  Nonce nonce{};
  for (int byte = 0; byte < 8; ++byte) {
    // The shift falls from 56 to 0, so index 258 puts 01 and 02 in nonce[9] and nonce[10], and
    // nonce[0] to nonce[2] stay zero.
    nonce[static_cast<std::size_t>(3 + byte)] = static_cast<std::uint8_t>(index >> (56 - 8 * byte));
  }
  nonce[11] = last ? 1 : 0;
  return nonce;
}

ContentCipher::ContentCipher(std::span<const std::uint8_t> key) : m_keyed(EVP_CIPHER_CTX_new()) {
  invariant(key.size() == 32 && m_keyed != nullptr &&
                EVP_EncryptInit_ex2(m_keyed, aes_256_gcm(), key.data(), nullptr, nullptr) == 1,
            "AES-256-GCM takes the 32-byte content key");
}

ContentCipher::~ContentCipher() { EVP_CIPHER_CTX_free(m_keyed); } // also wipes the key schedule

CipherContext ContentCipher::working_copy() const {
  CipherContext copy(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  invariant(copy != nullptr && EVP_CIPHER_CTX_copy(copy.get(), m_keyed) == 1, "a keyed cipher copies");
  return copy;
}

bool seal_block(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  const std::size_t length = plain.size();
  int written = 0;
  // Null cipher and key keep those already in the context. The final call writes no ciphertext in
  // GCM but completes the tag, so the tag can be read only after it.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         (length == 0 || EVP_EncryptUpdate(ctx, out, &written, plain.data(), static_cast<int>(length)) == 1) &&
         EVP_EncryptFinal_ex(ctx, out + length, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_size), out + length) == 1;
}

bool open_block(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < k_tag_size) {
    return false;
  }
  const std::size_t length = sealed.size() - k_tag_size;
  int written = 0;
  // Turns the context to decryption without giving the key again: GCM runs AES forwards in both
  // directions, so the key schedule made for encryption serves here too.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return false;
  }
  // An empty block has only its tag to check.
  if (length != 0 && (EVP_DecryptUpdate(ctx, out, &written, sealed.data(), static_cast<int>(length)) != 1 ||
                      static_cast<std::size_t>(written) != length)) {
    return false;
  }
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + length); // OpenSSL only reads the tag
  int final_bytes = 0;
  // The tag has to be set before the final call, which compares it; the plaintext is already in
  // `out` by then.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_size), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + length, &final_bytes) == 1 && final_bytes == 0;
}

} // namespace velmorix::core
