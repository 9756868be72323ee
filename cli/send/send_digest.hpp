// send_digest: the fingerprint of a transfer's set of files, the same whatever their names and order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace velmorix::cli {

using Sha256 = std::array<std::uint8_t, 32>;

// One file as the digest sees it: its size and its contents' SHA-256.
struct FileDigest {
  std::uint64_t size = 0;
  Sha256 sha256{};
};

// The digest's order: by the base64url text of the fingerprint, byte by byte, then the smaller size first.
bool compare_file_digests(const FileDigest& a, const FileDigest& b);

// base64url of SHA-256("velmorix/files/1", 0x00, then per file in digest order: size as u64 big-endian,
// fingerprint); 43 characters. Cannot fail.
std::string file_set_digest(std::span<const FileDigest> files);

} // namespace velmorix::cli
