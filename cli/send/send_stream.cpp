#include "cli/send/send_stream.hpp"

#include "cli/base/platform.hpp"
#include "core/error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace velmorix::cli {

namespace {

std::string path_of(const LocalFile& file) { return platform::path_text(file.path); }

tl::unexpected<CliError> file_error(const LocalFile& file, const std::error_code& error) {
  return fail(path_of(file) + ": " + error.message());
}
tl::unexpected<CliError> got_shorter(const LocalFile& file) {
  return fail(path_of(file) + " got shorter while it was being sent.");
}
tl::unexpected<CliError> grew(const LocalFile& file) { return fail(path_of(file) + " grew while it was being sent."); }
tl::unexpected<CliError> chunk_error() {
  return fail("A chunk could not be sealed: " +
              core::core_error_text(core::CoreError{core::CoreError::Kind::BadLength}));
}

} // namespace

PartReader::PartReader(std::vector<LocalFile> files)
    : m_files(std::move(files)), m_hasher(std::make_unique<OrderedWorker>()),
      m_sealer(std::make_unique<OrderedWorker>()) {
  for (auto& plain : m_plain) {
    plain = core::Secret(core::k_block_size);
  }
  m_hashes.resize(m_files.size());
}

// Hash jobs may still be running during a move. They hold raw pointers to the states, which stay
// put when their `unique_ptr` moves, and spans into the plaintext buffers, so `core::Secret` has
// to keep its bytes in place when moved. The reader moved from has no workers left and must not
// seal again.
PartReader::PartReader(PartReader&& other) noexcept
    : m_current(std::move(other.m_current)), m_offset(other.m_offset), m_files(std::move(other.m_files)),
      m_hashes(std::move(other.m_hashes)), m_index(other.m_index), m_plain(std::move(other.m_plain)),
      m_hasher(std::move(other.m_hasher)), m_sealer(std::move(other.m_sealer)) {}

PartReader& PartReader::operator=(PartReader&& other) noexcept {
  if (this != &other) {
    // First: the old workers finish their jobs while the jobs' bytes are there.
    m_hasher = std::move(other.m_hasher);
    m_sealer = std::move(other.m_sealer);
    close_current();
    m_current = std::move(other.m_current);
    m_offset = other.m_offset;
    m_files = std::move(other.m_files);
    m_hashes = std::move(other.m_hashes);
    m_index = other.m_index;
    m_plain = std::move(other.m_plain);
  }
  return *this;
}

PartReader::~PartReader() { close_current(); }

void PartReader::close_current() { (void)m_current.close(); } // read-only: nothing is lost when closing fails

Result<void> PartReader::open_current() {
  const LocalFile& file = m_files[m_index];
  // No link is followed: a file swapped for a link since it was gathered is not read through it.
  auto opened = platform::open_for_reading(file.path);
  if (!opened) {
    // This error is what opening a link without following it gives (ELOOP), so it is reported as a
    // wrong kind of file.
    return opened.error() == std::errc::too_many_symbolic_link_levels ? fail(path_of(file) + ": not a regular file")
                                                                      : file_error(file, opened.error());
  }
  m_current = std::move(*opened);
  m_offset = 0;
  // Asked of the opened file and not of its path, so kind and size belong to the very file that
  // will be read.
  const auto status = m_current.status();
  if (!status) {
    close_current();
    return file_error(file, status.error());
  }
  if (status->kind != platform::FileStatus::Kind::file) {
    close_current();
    return fail(path_of(file) + ": not a regular file");
  }
  if (status->size != file.size) {
    close_current();
    return status->size < file.size ? got_shorter(file) : grew(file);
  }
  return {};
}

// The current file has given all its bytes: one more byte means it grew; its end, or a failing read, ends it.
Result<void> PartReader::end_current() {
  std::uint8_t extra = 0; // not secret: never kept
  const auto got = m_current.read_some(std::span(&extra, 1));
  close_current();
  if (got && *got > 0) {
    return grew(m_files[m_index]);
  }
  ++m_index;
  m_offset = 0;
  return {};
}

Result<void> PartReader::fill(std::span<std::uint8_t> block, std::vector<Segment>& segments) {
  // For files of 3 and 5 bytes and a block of 8, full reads give the segments {0, 0, 3} and {1, 3,
  // 5}. The second file then stays open at offset 5, to be ended by the next `fill` or by
  // `finish_reading`.
  std::size_t filled = 0;
  while (filled < block.size()) {
    // The block's length comes from the plan, so running out of files here means they hold less
    // than was planned.
    if (m_index >= m_files.size()) {
      return fail("The files got shorter while they were being sent.");
    }
    if (!m_current.is_open()) {
      TRY(open_current());
    }
    const LocalFile& file = m_files[m_index];
    // An empty file also passes here right after it is opened, and is still tried for an extra
    // byte.
    if (m_offset == file.size) {
      TRY(end_current());
      continue;
    }
    // The minimum is taken in 64 bits and never exceeds the block's free space, so the cast loses
    // nothing even for a huge file.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - filled, file.size - m_offset));
    const auto got = m_current.read_some(block.subspan(filled, wanted));
    if (!got) {
      return file_error(file, got.error());
    }
    if (*got == 0) {
      return got_shorter(file);
    }
    const std::size_t count = *got;
    // Several short reads from one file grow a single segment, so the file's hash gets them in one
    // update.
    if (!segments.empty() && segments.back().file == m_index) {
      segments.back().length += count;
    } else {
      segments.push_back({m_index, filled, count});
    }
    m_offset += count;
    filled += count;
  }
  return {};
}

Result<core::Bytes> seal_part(PartReader& reader, const core::ContentCipher& cipher, const PartPlan& plan,
                              std::uint64_t part, core::Bytes out) {
  const std::uint64_t expected = part_length(plan, part);
  const BlockRange range = part_blocks(plan, part);
  out.resize(static_cast<std::size_t>(expected)); // every byte is sealed over; sealed bytes are no secret
  const auto ctx = cipher.working_copy();
  std::vector<PartReader::Segment> segments;
  std::size_t written = 0;
  // This thread reads; the blocks are sealed and hashed on the reader's two threads meanwhile. Hash jobs run
  // in order, since consecutive blocks feed the same file's state.
  OrderedWorker& hasher = *reader.m_hasher;
  OrderedWorker& sealer = *reader.m_sealer;
  std::atomic<bool> refused = false;
  // On every way out this part's sealing jobs end first: they write into `out` with `ctx`.
  struct Drain {
    OrderedWorker& sealer;
    ~Drain() { sealer.wait_for(0); }
  } drain{sealer};

  for (std::uint64_t index = range.first; index < range.end; ++index) {
    const std::uint64_t start = index * core::k_block_size;
    const std::uint64_t left = plan.size > start ? plan.size - start : 0;
    const auto length = static_cast<std::size_t>(std::min(left, core::k_block_size));
    std::span<std::uint8_t> plain = reader.m_plain[index % reader.m_plain.size()].bytes().first(length);
    // The block that had this buffer before is sealed and hashed; the two after it may not be yet.
    sealer.wait_for(reader.m_plain.size() - 1);
    if (length > 0) {
      segments.clear();
      hasher.wait_for(reader.m_plain.size() - 1);
      TRY(reader.fill(plain, segments));
      std::vector<std::pair<core::Sha256Hasher*, std::span<const std::uint8_t>>> job;
      for (const auto& segment : segments) {
        job.emplace_back(&reader.m_hashes[segment.file], plain.subspan(segment.start, segment.length));
      }
      hasher.submit([job = std::move(job)] {
        for (const auto& [hash, bytes] : job) {
          hash->update(bytes);
        }
      });
    }
    if (!core::block_allowed(index, plan.blocks, plan.sealed_size - index * core::k_sealed_block_size)) {
      return chunk_error();
    }
    if (written + length + core::k_tag_size > out.size()) {
      return fail("A part came out of the wrong size.");
    }
    sealer.submit([&refused, ctx = ctx.get(), nonce = core::block_nonce(index, index + 1 == plan.blocks), plain,
                   into = out.data() + written] {
      if (!core::seal_block(ctx, nonce, plain, into)) {
        refused = true;
      }
    });
    written += length + core::k_tag_size;
  }
  sealer.wait_for(0);
  if (refused) {
    return chunk_error();
  }
  if (written != out.size()) {
    return fail("A part came out of the wrong size.");
  }
  return out;
}

Result<std::vector<Sha256>> finish_reading(PartReader reader) {
  reader.m_hasher->wait_for(0);
  for (std::size_t i = reader.m_index; i < reader.m_files.size(); ++i) {
    const LocalFile& file = reader.m_files[i];
    const bool open = i == reader.m_index && reader.m_current.is_open();
    if (!open && file.size == 0) {
      continue; // an empty file after the stream's last byte is never opened
    }
    if (!open || reader.m_offset != file.size) {
      return fail("Not every file was read to its end.");
    }
    TRY(reader.end_current());
  }
  std::vector<Sha256> hashes(reader.m_files.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = reader.m_hashes[i].finish();
  }
  return hashes;
}

} // namespace velmorix::cli
