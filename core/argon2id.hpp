// argon2id: the one Argon2id the formats use: three passes, 64 MiB, one lane, a 16-byte salt, 32 bytes out.
// Built over libargon2, or over libsodium where Debian builds no libargon2 (Windows); CMake picks the source.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmorix::core {

// Writes Argon2id of `password` and `salt` into `out`. Cannot fail: the parameters are fixed and valid, and a
// machine without 64 MiB to spare ends the program as a broken invariant.
void argon2id(std::string_view password, std::span<const std::uint8_t, 16> salt, std::span<std::uint8_t, 32> out);

} // namespace velmorix::core
