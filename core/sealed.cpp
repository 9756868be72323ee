/*
 * Encrypts and authenticates byte strings with AES-256-GCM, and frames plaintext so that its exact
 * length is hidden. Callers pad first and then seal; on the way back they open and then unpad, and
 * both sides must build the same associated data or the tag fails. Damaged input comes back as an
 * error or an empty optional, while a wrong key size or a failing cipher setup breaks an
 * invariant. The fetched cipher is shared between calls, and each call makes its own context.
 */
#include "core/sealed.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>

namespace velmorix::core {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } // also wipes the key schedule
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* aes_gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  invariant(cipher != nullptr, "OpenSSL provides AES-256-GCM");
  return cipher.get();
}

// OpenSSL takes these lengths as int, so a larger size would be cut or turn negative in the cast.
int as_int(std::size_t n) {
  invariant(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()), "a sealed object fits the cipher");
  return static_cast<int>(n);
}

} // namespace

Bytes associated_data(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> fields) {
  Bytes ad(label.begin(), label.end());
  ad.push_back(0);
  // Fields are joined without their lengths, so they need fixed sizes, as ids have, for two
  // different lists not to give the same bytes.
  for (const auto& field : fields) {
    ad.insert(ad.end(), field.begin(), field.end());
  }
  return ad;
}

// A nonce must never be used twice with the same key: in GCM that exposes relations between
// plaintexts and lets tags be forged. For 100 bytes of plaintext the blob is 128 bytes: nonce at
// 0, ciphertext at 12, tag at 112.
Bytes seal(std::span<const std::uint8_t> key, const Nonce& nonce, std::span<const std::uint8_t> associated_data,
           std::span<const std::uint8_t> plaintext) {
  invariant(key.size() == 32, "a sealing key is 32 bytes");
  Bytes out(nonce.size() + plaintext.size() + 16);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM fixes this order: key and nonce, associated data (a null output marks it), plaintext,
  // final, and only then the tag. The chain stops at the first failure.
  const bool sealed =
      ctx && EVP_EncryptInit_ex2(ctx.get(), aes_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
      (associated_data.empty() ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(), as_int(associated_data.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, plaintext.data(), as_int(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + plaintext.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) == 1;
  invariant(sealed, "AES-256-GCM seals any object of this program");
  return out;
}

Result<Secret> open_sealed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> associated_data,
                           std::span<const std::uint8_t> blob) {
  invariant(key.size() == 32, "an opening key is 32 bytes");
  // A blob of exactly 28 bytes goes on with n = 0 and can open to an empty plaintext.
  if (blob.size() < k_sealed_overhead) {
    return fail(CoreError::Kind::Decrypt);
  }
  const std::size_t n = blob.size() - k_sealed_overhead;
  Ctx ctx(EVP_CIPHER_CTX_new());
  invariant(ctx != nullptr, "a cipher context can be made");
  int len = 0;
  const bool ready = EVP_DecryptInit_ex2(ctx.get(), aes_gcm(), key.data(), blob.data(), nullptr) == 1 &&
                     (associated_data.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                                   as_int(associated_data.size())) == 1);
  invariant(ready, "AES-256-GCM opens any object of this program");
  // OpenSSL writes the plaintext before the tag is checked: on a bad tag this buffer is wiped and dropped.
  Secret plain(n);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only blob.
  std::uint8_t tag[16];
  std::memcpy(tag, blob.data() + 12 + n, 16);
  // The tag must be set before the final call, which is the step that compares it.
  const bool opened = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, blob.data() + 12, as_int(n)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) == 1;
  if (!opened) {
    return fail(CoreError::Kind::Decrypt);
  }
  return plain;
}

Secret pad_plaintext(std::span<const std::uint8_t> data) {
  // 0xFFFFFFFB plus the 4 length bytes is 0xFFFFFFFF, so the framed size does not wrap even in 32
  // bits.
  invariant(data.size() <= 0xFFFFFFFBu, "a padded object's length fits 32 bits");
  const std::size_t framed = data.size() + 4;
  // 252 bytes of data frame to exactly 256 and stay there, 253 frame to 257 and grow to 512, and
  // empty data still takes 256.
  const std::size_t total = framed % 256 == 0 ? framed : framed - framed % 256 + 256;
  Secret out(total); // zero-filled, so the tail is the padding
  const auto n = static_cast<std::uint32_t>(data.size());
  out.data()[0] = std::uint8_t(n >> 24);
  out.data()[1] = std::uint8_t(n >> 16);
  out.data()[2] = std::uint8_t(n >> 8);
  out.data()[3] = std::uint8_t(n);
  if (!data.empty()) {
    std::memcpy(out.data() + 4, data.data(), data.size());
  }
  return out;
}

std::optional<std::span<const std::uint8_t>> unpad_plaintext(std::span<const std::uint8_t> padded) {
  if (padded.size() < 4) {
    return std::nullopt;
  }
  // Widening first matters: a byte of 128 or more shifted by 24 would not fit a 32-bit int.
  const std::uint64_t n = std::uint64_t(padded[0]) << 24 | std::uint64_t(padded[1]) << 16 |
                          std::uint64_t(padded[2]) << 8 | std::uint64_t(padded[3]);
  // The size is at least 4 here, so the subtraction cannot wrap. The returned span points into the
  // caller's buffer and lives only as long as it.
  if (n > padded.size() - 4) {
    return std::nullopt;
  }
  // The bytes after the data are not examined.
  return padded.subspan(4, static_cast<std::size_t>(n));
}

} // namespace velmorix::core
