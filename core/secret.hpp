// Secret bytes: sized once, never copied, wiped when they die.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::core {

class Secret {
public:
  Secret() = default;
  explicit Secret(std::size_t size) : m_bytes(size) {}
  // Copies `bytes` in; the caller wipes its own copy.
  explicit Secret(std::span<const std::uint8_t> bytes) : m_bytes(bytes.begin(), bytes.end()) {}
  Secret(Secret&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      m_bytes = std::move(other.m_bytes);
      other.m_bytes.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete; // each copy would be one more buffer to wipe
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  std::span<std::uint8_t> bytes() { return m_bytes; }
  std::span<const std::uint8_t> bytes() const { return m_bytes; }
  std::uint8_t* data() { return m_bytes.data(); }
  const std::uint8_t* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  // The bytes as text, for secrets that are texts (API keys, passwords).
  std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
  // An explicit copy, for the few places that must hand a second owner the same bytes.
  Secret clone() const { return Secret(bytes()); }
  // A Secret twice the size that starts with the first `kept` bytes: a Secret never grows in place.
  Secret doubled(std::size_t kept) const {
    Secret larger(size() * 2);
    std::copy_n(m_bytes.begin(), std::min(kept, size()), larger.m_bytes.begin());
    return larger;
  }

private:
  // OPENSSL_cleanse, unlike memset, may not be removed by the optimiser.
  void wipe() {
    if (!m_bytes.empty()) {
      OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
  }
  std::vector<std::uint8_t> m_bytes; // never resized: growing frees the old buffer unwiped
};

// Wipes any byte buffer of ours that held secret material.
inline void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}
inline void wipe(std::string& text) {
  if (!text.empty()) {
    OPENSSL_cleanse(text.data(), text.size());
  }
}

} // namespace velmorix::core
