/*
 * Tests how local files are joined into one stream, cut into sealed blocks and grouped into parts.
 * The fixture writes files, plans the parts from their recorded sizes, seals the parts in order
 * through one PartReader and then finishes reading, which yields a hash per file. Parts must be
 * sealed in ascending order because the reader moves forward through the files. The result is
 * opened block by block with a nonce built by hand, and once by a separate Python reader. Other
 * tests make the files, the recorded sizes and the plan disagree and check the error text.
 */
#include "cli/send/send_stream.hpp"
#include "cli/service/api_error.hpp"

#include "core/sealed.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MiB = 1048576;
// Sealing adds a 16-byte tag to each block, so a full one takes 1048592 bytes in the stream.
constexpr std::size_t sealed_block = MiB + 16;

// A xorshift generator, so the same size and seed give the same bytes on each run. Its state must
// not be zero, or it would stay zero; the start value plus a seed of at most 255 does not overflow
// 32 bits, so that cannot happen.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = 2463534242u + seed;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

Sha256 sha256_of(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash{};
  SHA256(bytes.data(), bytes.size(), hash.data());
  return hash;
}

// Opens sealed block `index` with the nonce written out here by hand: 00 00 00, index big-endian, flag.
std::optional<core::Secret> open_block(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                       std::uint64_t index, std::uint8_t flag) {
  // The nonce is 12 bytes, 3 + 8 + 1, and open_sealed expects it in front of the ciphertext. The
  // last block of a two-block stream, index 1 and flag 1, gets ten zero bytes followed by 01 01.
  core::Bytes blob = {0, 0, 0};
  for (int shift = 56; shift >= 0; shift -= 8) {
    blob.push_back(static_cast<std::uint8_t>(index >> shift));
  }
  blob.push_back(flag);
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  auto opened = core::open_sealed(key, {}, blob);
  if (!opened) {
    return std::nullopt;
  }
  return std::move(*opened);
}

// What a whole run produced: the parts joined in order, the length of each part, and one hash per
// file in the order the files were given.
struct Sealed {
  core::Bytes stream;
  std::vector<std::size_t> part_lengths;
  std::vector<Sha256> hashes;
};

class SendStream : public ::testing::Test {
protected:
  // The returned size is the one at the time of writing. Tests that resize or remove the file
  // later leave it as it is, which is how they make the record and the disk disagree.
  LocalFile write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = m_root / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return LocalFile{std::nullopt, path, name, bytes.size()};
  }

  static std::uint64_t total(const std::vector<LocalFile>& files) {
    std::uint64_t size = 0;
    for (const auto& file : files) {
      size += file.size;
    }
    return size;
  }

  // Seals every part of the files' stream in order, then finishes reading; the first error is the result.
  Result<Sealed> seal_all(const std::vector<LocalFile>& files) {
    const auto plan = plan_parts(total(files));
    if (!plan) {
      return tl::unexpected(plan.error());
    }
    return seal_with(files, *plan);
  }

  // Takes the plan separately from the files, so that a test can pass one that does not fit them.
  Result<Sealed> seal_with(const std::vector<LocalFile>& files, const PartPlan& plan) {
    const core::ContentCipher cipher(m_key);
    PartReader reader(files);
    Sealed sealed;
    core::Bytes buffer; // each part is sealed into the one before it, as the upload does
    for (std::uint64_t part = 1; part <= plan.part_count; ++part) {
      auto bytes = seal_part(reader, cipher, plan, part, std::move(buffer));
      if (!bytes) {
        return tl::unexpected(bytes.error());
      }
      sealed.part_lengths.push_back(bytes->size());
      // The bytes have to be copied into the stream before the next line moves them away as the
      // buffer for the following part.
      sealed.stream.insert(sealed.stream.end(), bytes->begin(), bytes->end());
      buffer = std::move(*bytes);
    }
    // Takes the reader by move, so no part can be sealed with it afterwards. Hashes exist only
    // once this succeeds.
    auto hashes = finish_reading(std::move(reader));
    if (!hashes) {
      return tl::unexpected(hashes.error());
    }
    sealed.hashes = std::move(*hashes);
    return sealed;
  }

  std::string shown(const std::string& name) const { return (m_root / name).string(); }

  // Declared before m_root, which is initialised from its path; members are initialised in
  // declaration order.
  velmorix::test::ScratchFolder m_scratch{"stream"};
  const fs::path m_root = m_scratch.path();
  std::vector<std::uint8_t> m_key = pattern(32, 99);
};

TEST_F(SendStream, CutsBlocksAtEachMebibyteAndFlagsOnlyTheLast) {
  // One byte, exactly one block, one byte over a block, one byte over the eight blocks of a part,
  // and several parts. At 8 MiB + 1 there are 9 blocks, and the second part is 17 bytes long: one
  // byte and its tag.
  const std::size_t sizes[] = {1, MiB, MiB + 1, 8 * MiB + 1, 20 * MiB};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto plain = pattern(size, 1);
    const auto sealed = seal_all({write("f", plain)});
    ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
    ASSERT_EQ(sealed->stream.size(), core::sealed_size_of(size));
    const auto plan = plan_parts(size);
    for (std::size_t part = 0; part < sealed->part_lengths.size(); ++part) {
      EXPECT_EQ(sealed->part_lengths[part], part_length(*plan, part + 1));
    }
    const std::uint64_t blocks = plan->blocks;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::size_t start = i * sealed_block;
      // The last block may be shorter. For MiB + 1 bytes, block 1 starts at 1048592 and is 17
      // bytes long, of which length - 16 = 1 is plaintext.
      const std::size_t length = std::min(sealed_block, sealed->stream.size() - start);
      const std::span<const std::uint8_t> block(sealed->stream.data() + start, length);
      const std::uint8_t flag = i + 1 == blocks ? 1 : 0;
      const auto opened = open_block(m_key, block, i, flag);
      ASSERT_TRUE(opened.has_value()) << "block " << i;
      EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), plain.begin() + i * MiB,
                             plain.begin() + i * MiB + (length - 16)));
      // The flag is part of the nonce, so the wrong one makes decryption fail. This is how a
      // stream cut off after a full block can be told from a complete one.
      EXPECT_FALSE(open_block(m_key, block, i, flag ^ 1).has_value()) << "block " << i << " with the other flag";
    }
    ASSERT_EQ(sealed->hashes.size(), 1u);
    EXPECT_EQ(sealed->hashes[0], sha256_of(plain));
  }
}

TEST_F(SendStream, AnEmptyStreamIsOneEmptyBlock) {
  // The empty file at the end is never opened, so one deleted since gathering does no harm.
  const auto sealed = seal_all({write("empty", {}), LocalFile{std::nullopt, m_root / "gone", "gone", 0}});
  ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
  // No plaintext, so the block is its 16-byte tag alone.
  ASSERT_EQ(sealed->stream.size(), 16u);
  const auto opened = open_block(m_key, sealed->stream, 0, 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 0u);
  ASSERT_EQ(sealed->hashes.size(), 2u);
  EXPECT_EQ(sealed->hashes[0], sha256_of({}));
  EXPECT_EQ(sealed->hashes[1], sha256_of({}));
}

TEST_F(SendStream, FilesRunTogetherInOneBlock) {
  const auto a = pattern(10, 2);
  const auto c = pattern(5, 3);
  const auto sealed = seal_all({write("a", a), write("b", {}), write("c", c)});
  ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
  // 10 + 0 + 5 bytes share one block, plus its 16-byte tag. The hashes below still keep the three
  // files apart.
  ASSERT_EQ(sealed->stream.size(), 31u);
  const auto opened = open_block(m_key, sealed->stream, 0, 1);
  ASSERT_TRUE(opened.has_value());
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), joined.begin(), joined.end()));
  EXPECT_EQ(sealed->hashes, (std::vector<Sha256>{sha256_of(a), sha256_of({}), sha256_of(c)}));
}

// The missing file is recorded as empty, like the one at the end of the stream above, but here
// more data follows it, so the reader has to pass through it and tries to open it.
TEST_F(SendStream, AMissingFileBetweenOthersFails) {
  const auto sealed =
      seal_all({write("a", pattern(3, 1)), LocalFile{std::nullopt, m_root / "gone", "gone", 0}, write("c", {7})});
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(text(sealed.error()), shown("gone") + ": No such file or directory");
}

// A file that changed between gathering and reading, or while it was read (between two parts).
TEST_F(SendStream, RefusesFilesThatChangedSize) {
  enum class Change { before, between_parts };
  // A part holds 8 MiB of plaintext, so a file of 9 MiB is still being read when the second part
  // begins. Shrinking it to 8 MiB + 100 leaves the first part valid and takes away bytes the
  // second one needs. When the changed file is the last, all planned bytes can be read, and only
  // the extra ones give the growth away.
  const struct {
    const char* what;
    std::size_t gathered, now;
    Change when;
    bool last; // the changed file ends the stream
    std::string expected;
  } cases[] = {
      {"shorter before", 10, 5, Change::before, false, " got shorter while it was being sent."},
      {"longer before", 10, 15, Change::before, true, " grew while it was being sent."},
      {"shorter while read", 9 * MiB, 8 * MiB + 100, Change::between_parts, false,
       " got shorter while it was being sent."},
      {"longer while read", 9 * MiB, 9 * MiB + 1, Change::between_parts, false, " grew while it was being sent."},
      {"last longer while read", 9 * MiB, 9 * MiB + 1, Change::between_parts, true, " grew while it was being sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalFile changed = write("changed", pattern(c.gathered, 4));
    std::vector<LocalFile> files = {changed};
    if (!c.last) {
      files.push_back(write("after", pattern(3, 5)));
    }
    // Planned before the file is resized, so the plan keeps the gathered size.
    const auto plan = plan_parts(total(files));
    ASSERT_TRUE(plan.has_value());
    if (c.when == Change::before) {
      fs::resize_file(changed.path, c.now);
    }
    const core::ContentCipher cipher(m_key);
    PartReader reader(files);
    Result<void> outcome;
    for (std::uint64_t part = 1; part <= plan->part_count && outcome; ++part) {
      if (part == 2 && c.when == Change::between_parts) {
        fs::resize_file(changed.path, c.now);
      }
      if (auto sealed = seal_part(reader, cipher, *plan, part); !sealed) {
        outcome = tl::unexpected(sealed.error());
      }
    }
    // Finishing is tried only when all parts were sealed, so outcome holds the first error.
    if (outcome) {
      if (auto hashes = finish_reading(std::move(reader)); !hashes) {
        outcome = tl::unexpected(hashes.error());
      }
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(text(outcome.error()), shown("changed") + c.expected);
  }
}

// The link points to a regular file of the recorded size, so following it would succeed and the
// test would notice. The pipe has no writer, and a plain blocking open for reading would hang on
// it.
TEST_F(SendStream, ReadsNoLinkNorAnythingButARegularFile) {
  const LocalFile target = write("target", pattern(4, 6));
  const fs::path link = m_root / "link";
  fs::create_symlink(target.path, link);
  const fs::path pipe = m_root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& path : {link, pipe}) {
    SCOPED_TRACE(path.string());
    const auto sealed = seal_all({LocalFile{std::nullopt, path, "x", 4}});
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(text(sealed.error()), path.string() + ": not a regular file");
  }
}

TEST_F(SendStream, TheStreamMustMatchThePlan) {
  const std::vector<LocalFile> files = {write("a", pattern(100, 7))};
  // With 101 planned bytes the files run out one byte early; with 99 one byte is left over. The
  // files themselves match their recorded sizes, so the messages name none of them.
  const struct {
    std::uint64_t planned;
    std::string expected;
  } cases[] = {
      {101, "The files got shorter while they were being sent."},
      {99, "Not every file was read to its end."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planned);
    const auto plan = plan_parts(c.planned);
    ASSERT_TRUE(plan.has_value());
    const auto sealed = seal_with(files, *plan);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(text(sealed.error()), c.expected);
  }
}

TEST_F(SendStream, RefusesABlockOutsideTheFormat) {
  // Two blocks for an empty stream: the first would be an empty block that is not the last.
  const PartPlan plan{0, 32, 2, 8388736, 1};
  const auto sealed = seal_with({}, plan);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(text(sealed.error()), "A chunk could not be sealed: data has a length the protocol does not allow");
}

// Returns what the command printed, with "failed: " in front if it did not exit with 0, so a
// comparison with the expected output fails and shows what was printed. pclose waits for the
// command and is the source of that status.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  const int status = ::pclose(pipe);
  return status == 0 ? out : "failed: " + out;
}

TEST_F(SendStream, ASecondReaderOpensTheStream) {
  const auto a = pattern(3 * MiB + 17, 8);
  const auto c = pattern(1000, 9);
  const std::vector<LocalFile> files = {write("a", a), write("empty", {}), write("c", c)};
  const auto sealed = seal_all(files);
  ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
  std::ofstream(m_root / "sealed", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->stream.data()), static_cast<std::streamsize>(sealed->stream.size()));

  std::string key_hex;
  for (const std::uint8_t byte : m_key) {
    static const char digits[] = "0123456789abcdef";
    key_hex += digits[byte >> 4];
    key_hex += digits[byte & 15];
  }
  const std::string reader = std::string(VELMORIX_PYTHON) + " " + VELMORIX_TEST_DATA + "/cli/stream_reader.py";
  EXPECT_EQ(run(reader + " open " + key_hex + " " + shown("sealed") + " " + shown("opened")),
            "4\n"); // 3 MiB + 1017 bytes
  std::ifstream opened(m_root / "opened", std::ios::binary);
  const std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
  EXPECT_TRUE(plain == joined);

  // The digest of the same files under other names and in another order.
  std::vector<FileDigest> digests;
  // These hashes were collected during sealing, in the order a, empty, c. The reader below
  // computes its digest from the files on disk, given as c, renamed, empty, so equal results show
  // that neither names nor order count.
  for (std::size_t i = 0; i < files.size(); ++i) {
    digests.push_back({files[i].size, sealed->hashes[i]});
  }
  fs::copy_file(m_root / "a", m_root / "renamed");
  EXPECT_EQ(run(reader + " digest " + shown("c") + " " + shown("renamed") + " " + shown("empty")),
            file_set_digest(digests) + "\n");
}

} // namespace
} // namespace velmorix::cli
