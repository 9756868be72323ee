// byte_ring: the body bytes of a streamed answer that came while no reader waited, in arrival order.
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmorix::cli {

class ByteRing {
public:
  // `usual_size`: the room made at the first push, enough for all that may come while the reader is away.
  explicit ByteRing(std::size_t usual_size = 0) : m_usual_size(usual_size) {}
  // The bytes held.
  std::size_t size() const { return m_count; }
  // The room made so far.
  std::size_t capacity() const { return m_bytes.size(); }
  // Appends `bytes` after those held. Room is made once at the usual size, and grown only for more at once
  // (as libcurl may hand back after a pause): to at least twice what it was.
  void push(std::span<const std::uint8_t> bytes);
  // Moves the first `out.size()` bytes held (at most size()) into `out`.
  void take(std::span<std::uint8_t> out);

private:
  std::vector<std::uint8_t> m_bytes; // a ring: m_count bytes in use from m_start on, wrapping at the end
  std::size_t m_start = 0;
  std::size_t m_count = 0;
  std::size_t m_usual_size;
};

} // namespace velmorix::cli
