// manifest: the file list, its JSON form, its validation and its sealing.
#pragma once

#include "core/kdf.hpp"
#include "core/sealed.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::core {

struct FileEntry {
  std::string name; // relative path, folders separated by '/'
  std::uint64_t size = 0;
  std::string type;                      // media type; empty means none
  std::string sha256;                    // base64url of the 32-byte digest
  std::optional<std::uint64_t> modified; // milliseconds since 1970
  std::optional<std::string> key;        // base64url of the file's own content key
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  std::uint8_t v = 1;
  std::vector<FileEntry> files;   // in stream order
  std::optional<std::string> key; // one content key for every file
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A file's name is a path: at most 16 names joined by '/', each of at most 255 bytes, 1024 bytes in all.
constexpr std::size_t k_max_name_bytes = 1024;
constexpr std::size_t k_max_segment_bytes = 255;
constexpr std::size_t k_max_segments = 16;
// Whether a file's name may hold `c`: not a control character (C0, DEL, C1), a bidirectional override or
// isolate, ':' or '\'.
bool allowed_in_name(char32_t c);

constexpr std::size_t k_max_files = 1000;
constexpr std::uint64_t k_max_total_bytes = 107374182400; // 100 GiB
constexpr std::size_t k_max_sealed_manifest = 524288;

// The first failure in rule order: BadManifest with its message, or TooLarge.
Result<void> validate_manifest(const Manifest& manifest);
// Compact JSON in declared member order; only for a list that passed validation.
std::string encode_manifest(const Manifest& manifest);
// Reads under the strict rules, then validates.
Result<Manifest> parse_manifest(std::string_view json);

Result<Bytes> seal_manifest(const LinkKeys& keys, const Manifest& manifest, const Nonce& nonce);
Result<Manifest> open_manifest(const LinkKeys& keys, std::span<const std::uint8_t> sealed);

} // namespace velmorix::core
