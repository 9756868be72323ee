// receive_fetch: the range fetcher of a download. It fetches a range of one stream's sealed blocks from
// storage, opens each block as it arrives and hands on its plaintext, and tries again where an attempt failed,
// from the first block not yet handed on.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/runtime.hpp"
#include "cli/service/net.hpp"
#include "core/secret.hpp"
#include "core/stream_cipher.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

namespace velmorix::cli {

// Where one stream's sealed object is fetched.
struct DownloadSource {
  struct Direct {
    std::string url; // the whole sealed object, read in ranges of 8 blocks, 3 at once
  };
  struct Slow {
    std::string pass;               // given back with each piece request
    std::uint64_t piece_blocks = 0; // whole sealed blocks a piece; at least 1
  };
  std::variant<Direct, Slow> value;
};

// The sealed bytes that fetches have taken from storage's answers and not yet opened, now and at most;
// tests read the peak. Shared by the fetches of one download.
class HeldBytes {
public:
  void hold(std::uint64_t n);
  void release(std::uint64_t n);
  std::uint64_t peak() const { return m_peak.load(); }

private:
  std::atomic<std::uint64_t> m_now{0};
  std::atomic<std::uint64_t> m_peak{0};
};

// What one fetch task is given; it owns copies of the texts and shares only read-only handles.
struct RangeFetch {
  std::string id;
  std::string auth;
  DownloadSource source;
  std::shared_ptr<const ServiceClient> client;
  std::shared_ptr<const core::ContentCipher> key;
  std::uint64_t sealed = 0; // the stream's sealed size
  std::uint64_t blocks = 0; // the stream's block count
  std::uint64_t first = 0;  // blocks first <= i < end
  std::uint64_t end = 0;
  Pause pause = sleep_for;
  HeldBytes* held = nullptr; // counted when given
};

// Takes the plaintext of each block of a range, in order, as soon as it is opened; its error ends the fetch.
using BlockSink = std::function<Result<void>(std::span<const std::uint8_t> plain)>;

// Fetches blocks first..end of the stream and hands each to `sink` as it arrives, so at most one sealed
// block of the answer is held however wide the range. Up to 7 attempts with waits of 1, 2, 4, 8, 16 and 30
// seconds; an attempt after a cut body asks only for the blocks not yet handed on. A slowed source asks the
// service for a piece address on each attempt and waits out "too-soon" without using one. Fails with "part
// of the download did not come ({})", "the download's address ran out; run the command again", "storage
// refused ({})" (Unreachable), the refusal "not-found", "Storage gave back other bytes than ...", "A part of
// the download does not decrypt: it was changed, or the link is not whole." (AnswerError), the piece
// request's error, or the sink's.
Result<void> fetch_blocks(const RangeFetch& fetch, const BlockSink& sink, std::stop_token stop);

// The buffers a fetch works in. They go from range to range, so that large buffers are not made, touched
// for the first time and wiped again for every range.
struct FetchBuffers {
  core::Secret plain; // the range's plaintext, from its first address on a platform::k_uncached_alignment boundary
  Bytes sealed;       // one sealed block as it comes

  // `plain` from that boundary on, so that its bytes can go to a file without passing the system's cache.
  std::span<std::uint8_t> aligned();
  std::span<const std::uint8_t> aligned() const;
  // Makes `plain` hold at least `size` bytes from the boundary.
  void make_room(std::size_t size);
};

// The plaintext of a range: the first `size` bytes of its buffers' aligned `plain`.
struct RangePlain {
  FetchBuffers buffers;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return buffers.aligned().first(size); }
};

// fetch_blocks gathered: the plaintext of blocks first..end, each block opened straight into place. Uses
// `buffers` where they are large enough.
Result<RangePlain> fetch_range(const RangeFetch& fetch, std::stop_token stop, FetchBuffers buffers = {});

// The sealed bytes [from, to) of blocks first..end of a stream of `sealed` bytes.
struct SealedSpan {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};
SealedSpan sealed_span(std::uint64_t sealed, std::uint64_t first, std::uint64_t end);

} // namespace velmorix::cli
