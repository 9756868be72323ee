// receive_download: the download engine. It has each stream's sealed blocks fetched in ranges, one task per
// range, and writes the plaintext in stream order, file by file, into part files that are moved into place
// only once their SHA-256 matches the file list; the ranges' buffers go to later ranges. Each part file is
// this run's alone until it is in place (receive_part_file). On a failure it removes its part files; files
// already in place stay.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/progress.hpp"
#include "cli/receive/receive_fetch.hpp"
#include "cli/receive/receive_part_file.hpp"
#include "cli/receive/receive_plan.hpp"
#include "cli/service/api_session.hpp"
#include "core/manifest.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmorix::cli {

// One download. The references must outlive `download_streams`.
struct DownloadJob {
  std::vector<DownloadSource> sources; // one per stream, in stream order
  const Session& session;
  std::string id;   // the transfer's id text, for piece requests
  std::string auth; // base64url of the link's auth key, for piece requests
  const std::vector<core::FileEntry>& files;
  const std::vector<DownloadStream>& streams;
  const std::vector<std::filesystem::path>& paths; // one per file
  ProgressSink& progress;
  Overwrite overwrite = Overwrite::no;
  HeldBytes* held = nullptr; // counted when given
};

// Writes every stream's files, one stream after another. Fails with the first error of a fetch, "The
// download stopped: {}", a file's "{}: {}", "{} does not match the fingerprint the link gives it, and was not
// kept.", "{} is being written by another download.", "{} was not kept: another program replaced its part
// file while it was written.", "{} is there already. ..." (a file that appeared at the target meanwhile,
// without Overwrite::yes), "The download holds more than its file list says.", "The download ended early." or
// "That is more than may be sent at once.". Blocks the calling thread; `tick` is called from it alone.
Result<void> download_streams(DownloadJob job);

} // namespace velmorix::cli
