// send_entries: the file list of a link, built from the gathered files, and the check that the core will
// take it, made before anything exists on the service.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/send/send_gather.hpp"
#include "core/kdf.hpp"
#include "core/manifest.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace velmorix::cli {

using Fingerprint = std::array<std::uint8_t, 32>; // a file's SHA-256; not secret

// The list with one entry per file in stream order: the name in the link, the size, the media type of that
// name when it is plain ASCII of 1 to 127 bytes, the fingerprint and the modification time. No keys.
// When the three lists differ in length, only as many entries as the shortest has are made.
core::Manifest file_list_entries(std::span<const LocalFile> files, std::span<const std::string> names,
                                 std::span<const Fingerprint> fingerprints);

// Validates and seals the list with zero fingerprints under `keys.meta`: the real fingerprints have the same
// length, so a list that passes here seals again after the upload. Fails with "These files cannot be sent
// together: {}" and the core's text. The sealed bytes are dropped.
Result<void> check_file_list(const core::LinkKeys& keys, std::span<const LocalFile> files,
                             std::span<const std::string> names);

} // namespace velmorix::cli
