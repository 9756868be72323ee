// stream_fixture: files with known bytes for the tests of the sealed stream, sealed part by part as the upload
// does, and each block opened again with its nonce written out by hand.
#pragma once

#include "cli/send/send_stream.hpp"
#include "cli/service/api_error.hpp"

#include "core/sealed.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmorix::cli {

inline constexpr std::size_t MiB = 1048576;
inline constexpr std::size_t sealed_block = MiB + 16;

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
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

inline Sha256 sha256_of(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash{};
  SHA256(bytes.data(), bytes.size(), hash.data());
  return hash;
}

// Opens sealed block `index` with the nonce written out here by hand: 00 00 00, index big-endian, flag.
inline std::optional<core::Secret> open_block(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                              std::uint64_t index, std::uint8_t flag) {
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

struct Sealed {
  core::Bytes stream;
  std::vector<std::size_t> part_lengths;
  std::vector<Sha256> hashes;
};

class SendStream : public ::testing::Test {
protected:
  LocalFile write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = m_root / name;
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
      sealed.stream.insert(sealed.stream.end(), bytes->begin(), bytes->end());
      buffer = std::move(*bytes);
    }
    auto hashes = finish_reading(std::move(reader));
    if (!hashes) {
      return tl::unexpected(hashes.error());
    }
    sealed.hashes = std::move(*hashes);
    return sealed;
  }

  std::string shown(const std::string& name) const { return (m_root / name).string(); }

  velmorix::test::ScratchFolder m_scratch{"stream"};
  const std::filesystem::path m_root = m_scratch.path();
  std::vector<std::uint8_t> m_key = pattern(32, 99);
};

} // namespace velmorix::cli
