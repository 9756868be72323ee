/*
 * Reduces a set of files to one text by sorting their digests, then hashing a label and one
 * fixed-size record per file.
 */
#include "cli/send/send_digest.hpp"

#include "core/sha256.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace velmorix::cli {

bool compare_file_digests(const FileDigest& a, const FileDigest& b) {
  // The order of the texts differs from that of the bytes ('-' and '_' sort apart from the letters).
  const std::string a_text = core::base64url(a.sha256);
  const std::string b_text = core::base64url(b.sha256);
  // Entries equal in both fields are interchangeable, so the unstable sort cannot change the
  // digest.
  return a_text != b_text ? a_text < b_text : a.size < b.size;
}

std::string file_set_digest(std::span<const FileDigest> files) {
  std::vector<FileDigest> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end(), compare_file_digests);

  constexpr std::string_view label = "velmorix/files/1";
  std::vector<std::uint8_t> input(label.begin(), label.end());
  input.push_back(0);
  // Each record takes 40 bytes, and duplicates stay in: two files hash 16 + 1 + 80 = 97 bytes.
  for (const FileDigest& file : sorted) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      // Highest byte first: a size of 258 gives six zeros, then 1 and 2.
      input.push_back(static_cast<std::uint8_t>(file.size >> shift));
    }
    input.insert(input.end(), file.sha256.begin(), file.sha256.end());
  }
  core::Sha256Hasher hash;
  hash.update(input);
  return core::base64url(hash.finish());
}

} // namespace velmorix::cli
