// files_put_file: one local file stored in a folder of My files. A stored file is a transfer of its own: a
// fresh id, link secret and owner token, its content sealed and uploaded by the engine `send` uses, and a
// sealed record that carries its link key text, so whoever opens the record opens the file. Once the file is
// made on the service, a failure before its upload completes removes it again.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/progress.hpp"
#include "cli/files/files_records.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/send/send_gather.hpp"
#include "core/json_record.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmorix::cli {

// The answer of /api/v1/files.
struct FileMade {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
};
inline auto json_record(core::json::For<FileMade>) {
  using namespace core::json;
  return record("Made", member("part_size", &FileMade::part_size), member("part_count", &FileMade::part_count));
}

// The record of a new stored file: the media type only when it is printable ASCII of 1 to 127 bytes.
VaultFileEntry new_file_entry(const LocalFile& file, std::string_view name, std::string_view folder_id,
                              std::string key_text);

// Stores `file` in the folder `folder_id` ("" for the top) under its last name-piece, cleaned and made free
// there, reporting the upload in sealed bytes to `progress`; adds it to the tree and gives the stored name.
// Fails with "That is more than may be sent at once.", "The keys could not be made: {}", the sealing's
// messages, the create call's error, "The server's answer could not be read ({}){}.", "The server laid the
// file out otherwise than this program does. Update it." or the upload's error; the last two after the file
// was removed. A failure leaves the tree as it was. The record with its digest is posted last, and a failure
// of that posting is not one of put_file's.
Result<std::string> put_file(VaultTree& tree, const LocalFile& file, const std::string& folder_id,
                             const ProgressFn& progress);

} // namespace velmorix::cli
