#include "cli/receive/receive_fetch.hpp"

#include "cli/base/platform_file.hpp"
#include "cli/service/api.hpp"
#include "cli/service/storage_retry.hpp"
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace velmorix::cli {

namespace {

constexpr std::chrono::seconds k_range_head_limit{3600};
constexpr std::uint64_t k_longest_too_soon = 60;    // seconds
constexpr std::size_t k_answer_window = 256 * 1024; // body bytes the exchange holds for a fetch before it pauses

CliError not_decrypting() {
  return CliError::answer("A part of the download does not decrypt: it was changed, or the link is not whole.");
}

// A slowed piece's address for this attempt. "too-soon" is the service pacing the download: wait and ask
// again, without using an attempt.
Result<std::string> piece_address(const RangeFetch& fetch, const DownloadSource::Slow& slow, SealedSpan span,
                                  std::stop_token stop) {
  // Pieces go without the account's key: the pass alone stands for the download.
  const Connection anonymous{fetch.client, nullptr};
  const nlohmann::json body = {{"auth", fetch.auth}, {"from", span.from}, {"pass", slow.pass}, {"to", span.to}};
  const std::string path = "/api/transfers/" + fetch.id + "/piece";
  for (;;) {
    auto reply = post_for_url(anonymous, path, body, stop);
    if (reply) {
      return std::move(reply->url);
    }
    const CliError::Refused* refusal = reply.error().refusal();
    if (refusal == nullptr || refusal->code != "too-soon") {
      return tl::unexpected(reply.error());
    }
    const std::uint64_t wait =
        refusal->retry_after.value_or(0) == 0 ? 1 : std::min(*refusal->retry_after, k_longest_too_soon);
    if (!fetch.pause(std::chrono::seconds(wait), stop)) {
      return tl::unexpected(abandoned_error());
    }
  }
}

// What one fetch works with across its attempts.
struct Opening {
  const RangeFetch& fetch;
  const BlockSink& sink;
  core::CipherContext ctx;
  FetchBuffers& buffers;  // `sealed` holds the block being read (sealed bytes are no secret)
  bool in_place = false;  // block i opens into `plain` at (i - first) blocks, else at its start
  std::uint64_t next = 0; // the first block not yet handed on
};

// Counts the block's bytes as held while it is read, whichever way the reading ends.
class Holding {
public:
  explicit Holding(HeldBytes* held) : m_held(held) {}
  ~Holding() {
    if (m_held != nullptr) {
      m_held->release(m_bytes);
    }
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  void add(std::uint64_t n) {
    m_bytes += n;
    if (m_held != nullptr) {
      m_held->hold(n);
    }
  }

private:
  HeldBytes* m_held;
  std::uint64_t m_bytes = 0;
};

CliError other_bytes() { return CliError::answer("Storage gave back other bytes than the file list accounts for."); }

// Whether the body goes on past the `left` bytes still asked for; reads at most one byte more than those.
bool runs_past(Exchange& exchange, std::span<std::uint8_t> scratch, std::uint64_t left, std::stop_token stop) {
  for (std::uint64_t seen = 0; seen <= left;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1 - seen, scratch.size()));
    const auto got = exchange.read(scratch.first(want), stop);
    if (!got || *got == 0) {
      return false;
    }
    seen += *got;
  }
  return true;
}

// Reads the body block by block, opening and handing on each as soon as it is whole. A failure of the
// connection leaves `next` at the block it cut, for the next attempt to ask from.
StorageAttempt read_blocks(Opening& o, Exchange& exchange, std::stop_token stop) {
  const RangeFetch& fetch = o.fetch;
  const std::uint64_t body_end = std::min(fetch.end * core::k_sealed_block_size, fetch.sealed);
  for (; o.next < fetch.end; ++o.next) {
    const std::uint64_t i = o.next;
    const std::uint64_t left = fetch.sealed - i * core::k_sealed_block_size;
    if (!core::block_allowed(i, fetch.blocks, left)) {
      return final_error(not_decrypting());
    }
    const auto length = static_cast<std::size_t>(std::min(left, core::k_sealed_block_size));
    Holding holding(fetch.held);
    const std::span<std::uint8_t> sealed = std::span(o.buffers.sealed).first(length);
    const auto got = exchange.read_full(sealed, stop);
    if (!got) {
      return retry(got.error());
    }
    holding.add(*got);
    if (*got < length) {
      // Short: the body ended there, or the connection failed after those bytes.
      const auto more = exchange.read(sealed.subspan(*got), stop);
      if (!more) {
        return retry(more.error());
      }
      return final_error(other_bytes());
    }
    const std::span<std::uint8_t> plain =
        o.buffers.aligned().subspan(o.in_place ? (i - fetch.first) * core::k_block_size : 0, length - core::k_tag_size);
    if (!core::open_block(o.ctx.get(), core::block_nonce(i, i + 1 == fetch.blocks), sealed, plain.data())) {
      // A body longer than asked for is that fault, whatever its first bytes hold: the blocks were not where
      // they were read. The Secret is wiped when the fetch ends.
      const std::uint64_t unread = body_end - (i * core::k_sealed_block_size + length);
      return final_error(runs_past(exchange, sealed, unread, stop) ? other_bytes() : not_decrypting());
    }
    if (auto taken = o.sink(plain); !taken) {
      return final_error(std::move(taken.error()));
    }
  }
  // Every block is handed on; a byte more would be a body longer than asked for.
  std::uint8_t more = 0;
  const auto got = exchange.read(std::span(&more, 1), stop);
  if (got && *got != 0) {
    return final_error(other_bytes());
  }
  return {}; // a failure after the last block loses nothing
}

StorageAttempt get_blocks(Opening& o, const std::string& address, SealedSpan span, std::stop_token stop) {
  const RangeFetch& fetch = o.fetch;
  if (!storage_address_allowed(*fetch.client, address)) {
    return retry(std::string(k_not_https));
  }
  Request request;
  request.method = Method::get;
  request.url = address;
  request.headers = {{"user-agent", std::string(k_user_agent)},
                     {"Range", "bytes=" + std::to_string(span.from) + "-" + std::to_string(span.to - 1)}};
  auto exchange = start_streamed(*fetch.client, std::move(request), k_range_head_limit, k_answer_window);
  const auto head = exchange.head(stop);
  if (!head) {
    return retry(head.error());
  }
  const bool whole = span.from == 0 && span.to == fetch.sealed;
  const std::uint16_t status = head->status;
  if (status == 206 || (status == 200 && whole)) {
    // A length other than asked for is judged before a block is opened: none of them would stand where read.
    if (head->length && *head->length != span.to - span.from) {
      return final_error(other_bytes());
    }
    return read_blocks(o, exchange, stop);
  }
  if (status == 200 || status == 416) {
    return final_error(CliError::answer("Storage gave back other bytes than were asked for."));
  }
  if (status == 403) {
    return final_error(CliError::unreachable("the download's address ran out; run the command again"));
  }
  if (status == 404) {
    return final_error(CliError::refused("not-found", std::nullopt, 404));
  }
  if (storage_may_retry(status)) {
    return retry(std::to_string(status));
  }
  return final_error(CliError::unreachable("storage refused (" + std::to_string(status) + ")"));
}

} // namespace

void HeldBytes::hold(std::uint64_t n) {
  const std::uint64_t now = m_now.fetch_add(n) + n;
  std::uint64_t peak = m_peak.load();
  while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
  }
}

void HeldBytes::release(std::uint64_t n) { m_now.fetch_sub(n); }

SealedSpan sealed_span(std::uint64_t sealed, std::uint64_t first, std::uint64_t end) {
  return {first * core::k_sealed_block_size, std::min(end * core::k_sealed_block_size, sealed)};
}

namespace {

Result<void> fetch_into(const RangeFetch& fetch, const BlockSink& sink, FetchBuffers& buffers, bool in_place,
                        std::stop_token stop) {
  if (buffers.sealed.size() < core::k_sealed_block_size) {
    buffers.sealed = Bytes(core::k_sealed_block_size);
  }
  Opening opening{fetch, sink, fetch.key->working_copy(), buffers, in_place, fetch.first};
  const auto attempt = [&]() -> StorageAttempt {
    // What is handed on stays handed on: each attempt asks from the first block not yet opened.
    const SealedSpan span = sealed_span(fetch.sealed, opening.next, fetch.end);
    if (const auto* slow = std::get_if<DownloadSource::Slow>(&fetch.source.value)) {
      auto piece = piece_address(fetch, *slow, span, stop);
      if (!piece) {
        return final_error(std::move(piece.error()));
      }
      return get_blocks(opening, *piece, span, stop);
    }
    return get_blocks(opening, std::get<DownloadSource::Direct>(fetch.source.value).url, span, stop);
  };
  return with_storage_retries(attempt, "part of the download did not come ({})", fetch.pause, stop);
}

} // namespace

Result<void> fetch_blocks(const RangeFetch& fetch, const BlockSink& sink, std::stop_token stop) {
  FetchBuffers buffers;
  buffers.make_room(core::k_block_size);
  return fetch_into(fetch, sink, buffers, false, stop);
}

namespace {
template <class Byte> std::span<Byte> from_aligned(std::span<Byte> bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto skip = static_cast<std::size_t>(-address % platform::k_uncached_alignment);
  return bytes.subspan(std::min(skip, bytes.size()));
}
} // namespace

std::span<std::uint8_t> FetchBuffers::aligned() { return from_aligned(plain.bytes()); }
std::span<const std::uint8_t> FetchBuffers::aligned() const { return from_aligned(plain.bytes()); }

void FetchBuffers::make_room(std::size_t size) {
  if (aligned().size() < size) {
    plain = core::Secret(size + platform::k_uncached_alignment);
  }
}

Result<RangePlain> fetch_range(const RangeFetch& fetch, std::stop_token stop, FetchBuffers buffers) {
  // Blocks that cannot stand where they are fail before anything is asked.
  std::uint64_t plain_size = 0;
  for (std::uint64_t i = fetch.first; i < fetch.end; ++i) {
    const std::uint64_t left = fetch.sealed - i * core::k_sealed_block_size;
    if (!core::block_allowed(i, fetch.blocks, left)) {
      return tl::unexpected(not_decrypting());
    }
    plain_size += std::min(left, core::k_sealed_block_size) - core::k_tag_size;
  }
  // Room for whole blocks, so a short last range still fits a buffer that later ranges use again.
  buffers.make_room(static_cast<std::size_t>((fetch.end - fetch.first) * core::k_block_size));
  const BlockSink opened = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
  TRY(fetch_into(fetch, opened, buffers, true, stop));
  return RangePlain{std::move(buffers), static_cast<std::size_t>(plain_size)};
}

} // namespace velmorix::cli
