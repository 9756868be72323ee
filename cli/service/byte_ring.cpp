/*
 * Keeps bytes in a circular buffer that grows on demand: push writes behind the held bytes and
 * take reads from m_start, each in at most two copies, as a run may wrap.
 */
#include "cli/service/byte_ring.hpp"

#include "core/error.hpp"

#include <algorithm>

namespace velmorix::cli {

void ByteRing::push(std::span<const std::uint8_t> bytes) {
  // An empty push into a ring without storage would otherwise reach a modulo by zero.
  if (bytes.empty()) {
    return;
  }
  if (m_count + bytes.size() > m_bytes.size()) {
    std::vector<std::uint8_t> grown(std::max({m_count + bytes.size(), m_usual_size, m_bytes.size() * 2}));
    // take() brings m_count down to zero while it unwraps the held bytes into `grown`.
    const std::size_t kept = m_count;
    take(std::span(grown).first(kept));
    m_bytes.swap(grown);
    m_start = 0;
    m_count = kept;
  }
  std::size_t end = (m_start + m_count) % m_bytes.size();
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), m_bytes.size() - end);
    std::copy_n(bytes.data(), piece, m_bytes.data() + end);
    bytes = bytes.subspan(piece);
    m_count += piece;
    end = (end + piece) % m_bytes.size();
  }
}

void ByteRing::take(std::span<std::uint8_t> out) {
  core::invariant(out.size() <= m_count, "a ring gives no more bytes than it holds");
  while (!out.empty()) {
    const std::size_t piece = std::min(out.size(), m_bytes.size() - m_start);
    std::copy_n(m_bytes.data() + m_start, piece, out.data());
    out = out.subspan(piece);
    m_count -= piece;
    m_start = (m_start + piece) % m_bytes.size();
  }
}

} // namespace velmorix::cli
