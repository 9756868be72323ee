#include "cli/receive/receive_download.hpp"

#include "cli/base/lib.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"
#include "cli/base/runtime_tasks.hpp"
#include "cli/receive/receive_finisher.hpp"
#include "cli/receive/receive_part_maker.hpp"
#include "core/error.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

namespace velmorix::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_direct_width = 8; // blocks a range
constexpr std::size_t k_direct_window = 3;  // ranges in flight

// Descriptors a download needs besides its files: the standard streams; a socket for each of the three fetches
// and a service call, with the resolver's pair while a name is looked up; the client's wake-up pair; and a
// few files opened for a moment (the trusted roots, the key file).
constexpr std::size_t k_not_files = 20;

// How many files the part maker and the finisher may hold open, besides the one being written.
struct FileWindows {
  std::size_t ahead = 0;
  std::size_t finishing = 1;
};

// The process's open-file limit shared out: 16 made ahead and 64 finishing where it leaves room for them,
// fewer of both, in the same shares, where it does not.
FileWindows file_windows(std::size_t limit) {
  const std::size_t files = limit > k_not_files + 2 ? limit - k_not_files : 2;
  const std::size_t ahead = std::min<std::size_t>(16, (files - 1) / 5);
  return {ahead, std::min<std::size_t>(64, files - 1 - ahead)};
}

// One file being written.
struct OutputFile {
  PartFile part;
  std::string fingerprint; // the list's base64url SHA-256
  std::uint64_t left = 0;
  core::Sha256Hasher digest;
  std::uint64_t written = 0;
  // Whole aligned blocks go to the disk straight from our buffer, past the system's cache: the flush at the
  // end then finds nothing left, and no cache page has to be found for them first. Off where the file
  // system refuses it.
  bool uncached = true;
  bool uncached_now = false; // the handle's mode at present
};

std::string shown(const fs::path& path) { return platform::path_text(path); }
tl::unexpected<CliError> file_error(const fs::path& path, const std::error_code& error) {
  return fail(shown(path) + ": " + error.message());
}

// Writes a piece at the file's end in the mode asked for: how many bytes went, which may be fewer (none
// when the system refused the uncached mode; the file then stays cached).
Result<std::size_t> write_piece(OutputFile& file, std::span<const std::uint8_t> piece, bool uncached) {
  if (file.uncached_now != uncached) {
    if (const auto set = file.part.handle().set_uncached(uncached); !set) {
      if (uncached) {
        file.uncached = false;
        return 0;
      }
      return file_error(file.part.target(), set.error());
    }
    file.uncached_now = uncached;
  }
  const auto wrote = file.part.handle().write_some(piece);
  if (!wrote && wrote.error() == std::errc::invalid_argument && uncached) {
    file.uncached = false; // an alignment the device does not take
    return 0;
  }
  if (!wrote) {
    return file_error(file.part.target(), wrote.error());
  }
  file.written += *wrote;
  return *wrote;
}

// Whole aligned blocks from an aligned address go uncached; what comes before the next aligned offset of
// the file, or after its last whole block, goes through the cache.
Result<void> write_all(OutputFile& file, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t alignment = platform::k_uncached_alignment;
  // A file smaller than a block goes through the cache: a write past it would wait for the disk here, while
  // the flush that ends the file waits on the finisher's thread instead, which also starts its write-back.
  const bool small = file.written + file.left < core::k_block_size;
  if (small) {
    file.uncached = false;
  }
  while (!bytes.empty()) {
    std::size_t length = bytes.size();
    bool uncached = false;
    if (file.uncached) {
      const auto head = static_cast<std::size_t>(-file.written % alignment);
      if (head != 0) {
        length = std::min(head, bytes.size());
      } else if (bytes.size() >= alignment && reinterpret_cast<std::uintptr_t>(bytes.data()) % alignment == 0) {
        length = bytes.size() / alignment * alignment;
        uncached = true;
      }
    }
    TRY_ASSIGN(auto wrote, write_piece(file, bytes.first(length), uncached));
    bytes = bytes.subspan(wrote);
  }
  if (!small) {
    file.part.handle().start_writeback();
  }
  return {};
}

// The files of one stream and how far the writing has come.
struct StreamFiles {
  std::size_t next = 0; // index in the job's files of the file to write next
  std::size_t end = 0;
};

class Engine {
public:
  Engine(DownloadJob& job, FileWindows windows)
      : m_job(job), m_finisher(job.overwrite, windows.finishing), m_parts(job.paths, windows.ahead) {}

  Result<void> run() {
    std::vector<std::size_t> order;
    for (const auto& stream : m_job.streams) {
      m_total += stream.sealed_size;
      for (std::size_t i = stream.first_file; i < stream.end_file && i < m_job.files.size(); ++i) {
        order.push_back(i);
      }
    }
    m_parts.plan(std::move(order));
    for (std::size_t s = 0; s < m_job.streams.size(); ++s) {
      if (auto done = run_stream(m_job.streams[s], m_job.sources[s]); !done) {
        // A file finished before this failure failed first.
        TRY(m_finisher.wait());
        return done;
      }
    }
    return m_finisher.wait();
  }

  // After a failure: every part file made and not moved into place is removed.
  void clean_up() {
    m_hasher.wait_for(0); // its jobs read the open file's digest and the ranges' buffers
    m_open.reset();
    m_parts.remove_left();
    (void)m_finisher.wait();
  }

private:
  // Where one stream's ranges come from and how they are opened.
  struct StreamFetch {
    const DownloadSource& source;
    PartPlan plan;
    std::shared_ptr<const core::ContentCipher> key; // set up once, shared by the stream's fetches
  };

  Result<void> run_stream(const DownloadStream& stream, const DownloadSource& source) {
    TRY_ASSIGN(auto plan, plan_parts(stream.size));
    core::invariant(stream.first_file <= stream.end_file && stream.end_file <= m_job.files.size() &&
                        m_job.files.size() == m_job.paths.size(),
                    "a stream's files are files of the list, each with its path");
    const StreamFetch fetch{source, plan, std::make_shared<const core::ContentCipher>(stream.key.bytes())};
    StreamFiles files{stream.first_file, stream.end_file};
    if (const auto* slow = std::get_if<DownloadSource::Slow>(&source.value)) {
      core::invariant(slow->piece_blocks != 0, "a slowed source has pieces of at least one block");
      TRY(run_slowed(fetch, slow->piece_blocks, files));
    } else {
      TRY(run_direct(fetch, files));
    }
    return close_stream(files);
  }

  // One piece at a time, and the service decides its width: its blocks go to the files as they come.
  Result<void> run_slowed(const StreamFetch& fetch, std::uint64_t piece_blocks, StreamFiles& files) {
    const BlockSink write = [&](std::span<const std::uint8_t> plain) {
      auto written = write_plaintext(plain, files);
      m_hasher.wait_for(0); // the block's buffer takes the next block once this returns
      return written;
    };
    for (std::uint64_t next = 0; next < fetch.plan.blocks;) {
      const RangeFetch range = range_of(fetch, next, piece_blocks);
      next = range.end;
      TRY(fetch_blocks(range, write, {}));
      TRY(m_finisher.wait()); // what a range finished is in place when it is counted
      count(sealed_span(range.sealed, range.first, range.end));
    }
    return {};
  }

  // Ranges of 8 blocks, 3 in flight, taken in the order they were started.
  Result<void> run_direct(const StreamFetch& fetch, StreamFiles& files) {
    // Dropping the set on any way out stops every fetch still queued or running.
    TaskSet<Result<RangePlain>> tasks;
    std::deque<SealedSpan> spans; // of the tasks in the set, in start order
    std::uint64_t next = 0;
    for (;;) {
      while (tasks.size() < k_direct_window && next < fetch.plan.blocks) {
        RangeFetch range = range_of(fetch, next, k_direct_width);
        next = range.end;
        spans.push_back(sealed_span(range.sealed, range.first, range.end));
        FetchBuffers buffers;
        if (!m_spare.empty()) {
          buffers = std::move(m_spare.back());
          m_spare.pop_back();
        }
        tasks.start([range = std::move(range), buffers = std::move(buffers)](std::stop_token stop) mutable {
          return fetch_range(range, stop, std::move(buffers));
        });
      }
      if (tasks.empty()) {
        break;
      }
      auto taken = tasks.take_first();
      const SealedSpan span = spans.front();
      spans.pop_front();
      if (!taken) {
        return fail("The download stopped: " + taken.error());
      }
      if (!*taken) {
        return tl::unexpected(taken->error());
      }
      TRY(m_finisher.wait()); // the files of the range before are in place when this one is counted
      count(span);
      const std::uint64_t before = m_hasher.submitted();
      if (auto written = write_plaintext((**taken).bytes(), files); !written) {
        m_hasher.wait_for(0); // its jobs may still read this range's buffers
        return written;
      }
      // The range is hashed while the next one is taken and written; the range before it must be hashed
      // by now, and its buffers go to a later fetch.
      m_hasher.wait_for(m_hasher.submitted() - before);
      if (m_hashing) {
        m_spare.push_back(std::move(*m_hashing));
      }
      m_hashing = std::move((**taken).buffers);
    }
    m_hasher.wait_for(0);
    return {};
  }

  // What one fetch task of the stream is given: its own copies, and shared read-only handles.
  RangeFetch range_of(const StreamFetch& fetch, std::uint64_t first, std::uint64_t width) const {
    return RangeFetch{m_job.id,
                      m_job.auth,
                      fetch.source,
                      m_job.session.connection.client,
                      fetch.key,
                      fetch.plan.sealed_size,
                      fetch.plan.blocks,
                      first,
                      std::min(first + width, fetch.plan.blocks),
                      sleep_for,
                      m_job.held};
  }

  // A range's sealed bytes are counted once its plaintext is written or, for a slowed piece, is in place.
  void count(const SealedSpan& span) {
    m_done += span.to - span.from;
    m_job.progress.tick(m_done, m_total);
  }

  // The stream's files not reached by its bytes: only empty ones may be left.
  Result<void> close_stream(StreamFiles& files) {
    for (; files.next < files.end; ++files.next) {
      if (m_open || m_job.files[files.next].size != 0) {
        return tl::unexpected(CliError::answer("The download ended early."));
      }
      TRY_ASSIGN(auto made, create_output_file(files.next));
      TRY(finish_file(std::move(made)));
    }
    return {};
  }

  // The next file is made as soon as the one before it is finished, so empty files appear in place.
  Result<void> write_plaintext(std::span<const std::uint8_t> plain, StreamFiles& files) {
    for (;;) {
      if (!m_open) {
        if (files.next == files.end) {
          if (plain.empty()) {
            return {};
          }
          return tl::unexpected(CliError::answer("The download holds more than its file list says."));
        }
        TRY_ASSIGN(auto made, create_output_file(files.next));
        m_open.emplace(std::move(made));
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_open->left, plain.size()));
      // The hash runs beside the write and the next range's: it is the slowest of the three.
      m_hasher.submit([digest = &m_open->digest, bytes = plain.first(n)] { digest->update(bytes); });
      TRY(write_all(*m_open, plain.first(n)));
      m_open->left -= n;
      plain = plain.subspan(n);
      if (m_open->left == 0) {
        m_hasher.wait_for(0); // its jobs feed the file's digest, which moves now
        OutputFile file = std::move(*m_open);
        m_open.reset();
        TRY(finish_file(std::move(file)));
        ++files.next;
        continue;
      }
      if (plain.empty()) {
        return {};
      }
    }
  }

  Result<OutputFile> create_output_file(std::size_t index) {
    const fs::path& target = m_job.paths[index];
    auto part = m_parts.take(index);
    if (m_parts.waits_for_files_before(index)) {
      // The file before it whose part path this file takes must be in place first, or its bytes would be lost
      // (the same part file) or its part file would stand where this file's folder goes.
      TRY(m_finisher.wait());
    }
    if (!part) {
      TRY_ASSIGN(auto made, create_part_file(target));
      part.emplace(std::move(made));
    }
    const auto& entry = m_job.files[index];
    return OutputFile{std::move(*part), entry.sha256, entry.size, core::Sha256Hasher()};
  }

  // For a file whose part file was not made ahead: its folder first, as it may not be there yet.
  Result<PartFile> create_part_file(const fs::path& target) {
    const fs::path folder = target.parent_path();
    if (!folder.empty()) {
      if (auto made = platform::make_folders(folder); !made) {
        return fail(shown(folder) + ": " + made.error().message());
      }
    }
    // Files that wait to be finished hold descriptors: once they are closed there is room again.
    return PartFile::make(target, [this] { (void)m_finisher.wait(); });
  }

  Result<void> finish_file(OutputFile file) {
    m_hasher.wait_for(0);
    if (core::base64url(file.digest.finish()) != file.fingerprint) {
      return tl::unexpected(CliError::answer(shown(file.part.target()) +
                                             " does not match the fingerprint the link gives it, and was not kept."));
    }
    m_finisher.finish(std::move(file.part));
    return {};
  }

  DownloadJob& m_job;
  Finisher m_finisher;
  PartMaker m_parts;
  std::optional<OutputFile> m_open;
  std::vector<FetchBuffers> m_spare;     // of ranges written and hashed, for the next ones
  std::optional<FetchBuffers> m_hashing; // of the range written last, while it may still be hashed
  OrderedWorker m_hasher;                // last: its jobs end before what they read goes
  std::uint64_t m_done = 0;
  std::uint64_t m_total = 0;
};

} // namespace

Result<void> download_streams(DownloadJob job) {
  core::invariant(job.sources.size() == job.streams.size(), "one source per stream");
  Engine engine(job, file_windows(platform::open_file_limit()));
  auto done = engine.run();
  if (!done) {
    engine.clean_up();
  }
  return done;
}

} // namespace velmorix::cli
