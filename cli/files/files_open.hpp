// files_open: one stored file of My files made ready for a download or a share. Its link secret lives only in
// its sealed record, so the keys come from there; the service gives its sealed one-file list and the size of
// its stored stream, and the list is checked against that size before anything is fetched. Whether the file
// is in the Trash, ready or blocked is not looked at: the callers choose what they open.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/receive/receive_plan.hpp"
#include "core/json_record.hpp"
#include "core/kdf.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmorix::cli {

// The answer of /api/v1/files/open.
struct FileOpenReply {
  std::string manifest; // base64url of the sealed file list
  std::uint64_t sealed_size = 0;
};
inline auto json_record(core::json::For<FileOpenReply>) {
  using namespace core::json;
  return record("OpenReply", member("manifest", &FileOpenReply::manifest),
                member("sealed_size", &FileOpenReply::sealed_size));
}

// An opened stored file; its keys (and the stream's) are wiped when it is released.
struct OpenedFile {
  core::Manifest list;                 // exactly one file, no key for the whole list
  std::vector<DownloadStream> streams; // exactly one, under the file's content key
  core::Id id{};
  core::LinkKeys keys; // made without a password
  std::string auth;    // base64url of keys.auth: the file's proof to the service
};

// Opens the file with the key of its record and one call to /api/v1/files/open. Fails with "That file does not
// open with this key." (no record), the AnswerErrors "A file's id is not one.", "A file's key is not one.",
// "A file's list is not readable." or "The server's answer could not be read ({}){}.", the core's text when the
// keys cannot be made, the call's error, or as open_stored_list.
Result<OpenedFile> open_stored_file(const VaultTree& tree, const StoredFile& file);

// Opens and checks a stored file's sealed list under `keys` (moved in) against the stored sealed size; `auth`
// is left empty. Fails with the AnswerErrors "The file's list does not open: it was changed.", "A file of My
// files lists one file." or check_stored's "What is stored does not match the file list.".
Result<OpenedFile> open_stored_list(const core::Id& id, core::LinkKeys keys, std::span<const std::uint8_t> sealed,
                                    std::uint64_t sealed_size);

} // namespace velmorix::cli
