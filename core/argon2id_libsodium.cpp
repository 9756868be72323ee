#include "core/argon2id.hpp"

#include "core/error.hpp"

#include <sodium.h>

namespace velmorix::core {

void argon2id(std::string_view password, std::span<const std::uint8_t, 16> salt, std::span<std::uint8_t, 32> out) {
  // Picks the fastest of libsodium's implementations for this processor; safe to call from any thread.
  static const bool ready = sodium_init() >= 0;
  invariant(ready, "libsodium starts");
  // libsodium's Argon2id always uses one lane and takes exactly a 16-byte salt.
  static_assert(crypto_pwhash_SALTBYTES == 16);
  const int rc = crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt.data(), 3,
                               std::size_t{64} << 20, crypto_pwhash_ALG_ARGON2ID13);
  invariant(rc == 0, "fixed parameters, 16-byte salt and 32-byte output are valid");
}

} // namespace velmorix::core
