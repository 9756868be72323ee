// send_stream: the writer of the sealed stream. The files are read once, front to back, in stream order,
// hashed on the way and sealed block by block with the stream cipher, part by part.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/lib.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/runtime_tasks.hpp"
#include "cli/send/send_digest.hpp"
#include "cli/send/send_gather.hpp"
#include "core/secret.hpp"
#include "core/sha256.hpp"
#include "core/stream_cipher.hpp"
#include "core/text.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmorix::cli {

// The cursor of one upload over its files, moving forward only: each file is opened when its bytes are
// needed, read to its end, tried for one byte more (a file that grew fails) and closed. Used by one sealing
// at a time; it moves between jobs. Its plaintext buffers serve every part and are wiped when it dies.
// Reading, sealing and hashing run side by side on three threads: while one block is read, the one before
// it is sealed and hashed. The hashing, the slowest, runs on between parts.
class PartReader {
public:
  explicit PartReader(std::vector<LocalFile> files);
  PartReader(PartReader&& other) noexcept;
  PartReader& operator=(PartReader&& other) noexcept;
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;
  ~PartReader();

private:
  // Bytes of one file that stand in a plaintext buffer, for that file's hash.
  struct Segment {
    std::size_t file = 0;
    std::size_t start = 0;
    std::size_t length = 0;
  };
  friend Result<core::Bytes> seal_part(PartReader& reader, const core::ContentCipher& cipher, const PartPlan& plan,
                                       std::uint64_t part, core::Bytes out);
  friend Result<std::vector<Sha256>> finish_reading(PartReader reader);

  Result<void> fill(std::span<std::uint8_t> block, std::vector<Segment>& segments);
  Result<void> open_current();
  Result<void> end_current();
  void close_current();

  platform::File m_current; // the `index`-th file once it is opened
  std::uint64_t m_offset = 0;
  std::vector<LocalFile> m_files;
  std::vector<core::Sha256Hasher> m_hashes; // one per file; never resized, as the hashing jobs point into it
  std::size_t m_index = 0;
  std::array<core::Secret, 3> m_plain; // blocks in turn: one is read while the one before is sealed and hashed
  // Declared last, so they have finished every job before the states and the buffers go.
  std::unique_ptr<OrderedWorker> m_hasher;
  std::unique_ptr<OrderedWorker> m_sealer;
};

// The sealed bytes of part `part` (from 1), exactly the plan's length for it. Parts must be sealed 1, 2, 3,
// ... with the same reader. Fails with a file's "{}: {}", "{} got shorter while it was being sent.",
// "{} grew while it was being sent.", "The files got shorter while they were being sent.", "A chunk could
// not be sealed: {}" or "A part came out of the wrong size.". Blocks on file reads. The part is sealed into
// `out`, the buffer of an earlier part, when one is given: a fresh buffer of several MiB costs more to fault
// in and zero than to seal.
Result<core::Bytes> seal_part(PartReader& reader, const core::ContentCipher& cipher, const PartPlan& plan,
                              std::uint64_t part, core::Bytes out = {});

// After the last part: checks that every file ended where it should and gives each file's SHA-256 in file
// order. Fails with "{} grew while it was being sent." or "Not every file was read to its end.".
Result<std::vector<Sha256>> finish_reading(PartReader reader);

} // namespace velmorix::cli
