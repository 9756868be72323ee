// test_bytes: the bytes tests write and compare: a text's own bytes, secret bytes counting up, and lower-case hex.
#pragma once

#include "core/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmorix::test {

// The bytes of `text` as they stand, for as long as `text` lives.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `n` bytes counting up from `base`, wrapping after 255.
inline core::Secret filled(std::size_t n, std::uint8_t base) {
  core::Secret s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.data()[i] = static_cast<std::uint8_t>(base + i);
  }
  return s;
}

// Two lower-case hex digits a byte.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

inline std::string hex(const core::Secret& secret) { return hex(secret.bytes()); }

} // namespace velmorix::test
