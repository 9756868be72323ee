/*
 * Computes Argon2id through libargon2 and ends the program if the library reports an error.
 */
#include "core/argon2id.hpp"

#include "core/error.hpp"

#include <argon2.h>

namespace velmorix::core {

void argon2id(std::string_view password, std::span<const std::uint8_t, 16> salt, std::span<std::uint8_t, 32> out) {
  // The memory argument counts KiB: 65536 * 1024 bytes is 64 MiB.
  const int rc = argon2id_hash_raw(3, 65536, 1, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                                   out.size());
  invariant(rc == ARGON2_OK, "fixed parameters, 16-byte salt and 32-byte output are valid");
}

} // namespace velmorix::core
