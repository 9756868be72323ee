// sha256: one SHA-256 state, fed its bytes in pieces, as a file is hashed while it is read or written.
// Pure: no input or output.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace velmorix::core {

// A SHA-256 state; it moves, and is never copied. One thread at a time.
class Sha256Hasher {
public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept = default;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher() = default;

  // Hashes `bytes` after those given before.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of every byte given. The state is spent: updating or finishing it again breaks an invariant.
  std::array<std::uint8_t, 32> finish();

private:
  struct Free {
    void operator()(EVP_MD_CTX* state) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> m_state;
};

} // namespace velmorix::core
