/*
 * Computes SHA-256 step by step through OpenSSL's EVP calls: construction starts a state, update
 * feeds it in order, and finish reads the digest and lets the state go. A finished or moved-from
 * hasher holds a null state, which update and finish check for before they call OpenSSL.
 */
#include "core/sha256.hpp"

#include "core/error.hpp"

#include <openssl/evp.h>

namespace velmorix::core {

namespace {

struct DigestFree {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// Fetched once for the program rather than once per file.
const EVP_MD* sha_256() {
  // A local static is initialised once even if several threads arrive together; later calls only
  // read the pointer.
  static const std::unique_ptr<EVP_MD, DigestFree> digest(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  invariant(digest != nullptr, "SHA-256 is available");
  return digest.get();
}

} // namespace

void Sha256Hasher::Free::operator()(EVP_MD_CTX* state) const { EVP_MD_CTX_free(state); }

Sha256Hasher::Sha256Hasher() : m_state(EVP_MD_CTX_new()) {
  invariant(m_state != nullptr && EVP_DigestInit_ex2(m_state.get(), sha_256(), nullptr) == 1, "a SHA-256 state starts");
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  invariant(m_state != nullptr && EVP_DigestUpdate(m_state.get(), bytes.data(), bytes.size()) == 1,
            "SHA-256 takes more bytes");
}

std::array<std::uint8_t, 32> Sha256Hasher::finish() {
  std::array<std::uint8_t, 32> digest{}; // not secret
  unsigned int length = 0;
  invariant(m_state != nullptr && EVP_DigestFinal_ex(m_state.get(), digest.data(), &length) == 1 &&
                length == digest.size(),
            "SHA-256 gives 32 bytes");
  // Without this, a later update or finish would pass the null check and reach a finalised
  // context.
  m_state.reset();
  return digest;
}

} // namespace velmorix::core
