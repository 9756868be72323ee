// stream_cipher: the sealed stream's cipher and size rules, both directions in one place.
// The format: block i holds plaintext bytes [i MiB, (i+1) MiB); it is sealed under AES-256-GCM with the content
// key, no associated data and the nonce 00 00 00 || i (u64 big-endian) || 01 for the last block, else 00; the
// stream is the sealed blocks (ciphertext, then 16-byte tag) back to back, with nothing else.
// Pure: the key comes from the caller; no input or output.
#pragma once

#include "core/text.hpp"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>

namespace velmorix::core {

constexpr std::uint64_t k_block_size = 1048576; // plaintext bytes of a full block
constexpr std::uint64_t k_tag_size = 16;        // AES-256-GCM tag after each block
constexpr std::uint64_t k_sealed_block_size = k_block_size + k_tag_size;
constexpr std::uint64_t k_max_blocks = 102400;                           // block indices 0 to 102399
constexpr std::uint64_t k_max_stream_size = k_max_blocks * k_block_size; // 100 GiB

// Blocks of a stream of `size` plaintext bytes: at least 1, since an empty stream has one empty block.
constexpr std::uint64_t block_count(std::uint64_t size) {
  const std::uint64_t blocks = size / k_block_size + (size % k_block_size != 0 ? 1 : 0);
  return blocks == 0 ? 1 : blocks;
}
// The sealed size of a stream of `size` plaintext bytes: 16 bytes of tag for each block.
constexpr std::uint64_t sealed_size_of(std::uint64_t size) { return size + k_tag_size * block_count(size); }

// Whether block `index` may stand where it does in a stream of `blocks` blocks: every block but the last is full,
// only the one block of an empty stream is empty, and a stream has at most 102400 blocks. `left` counts the
// sealed bytes from the block's start to the stream's end.
bool block_allowed(std::uint64_t index, std::uint64_t blocks, std::uint64_t left);

// The nonce of block `index`.
Nonce block_nonce(std::uint64_t index, bool last);

// A cipher context of its own for one thread; freed, and its key schedule wiped, when it dies.
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// AES-256-GCM keyed once with a stream's 32-byte content key, for sealing as for opening. Read-only once
// made, so the sealing jobs and fetch tasks of a stream may share it; each works on a copy of the keyed state.
// The key schedule is wiped when it dies.
class ContentCipher {
public:
  explicit ContentCipher(std::span<const std::uint8_t> key);
  ~ContentCipher();
  ContentCipher(const ContentCipher&) = delete;
  ContentCipher& operator=(const ContentCipher&) = delete;
  // A context of the caller's own (an OpenSSL context is never used by two threads), for seal_block and
  // open_block.
  CipherContext working_copy() const;

private:
  EVP_CIPHER_CTX* m_keyed;
};

// Seals `plain` as the block of `nonce` into `out`: its ciphertext, then its tag (plain.size() + 16 bytes).
// False when the cipher refuses.
bool seal_block(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out);

// Opens the sealed block `sealed` (at least its 16-byte tag) of `nonce` into `out` (sealed.size() - 16 bytes).
// False when the tag does not verify: the bytes in `out` are then not to be used.
bool open_block(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out);

} // namespace velmorix::core
