#include "cli/files/files_open.hpp"

#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace velmorix::cli {

Result<OpenedFile> open_stored_file(const VaultTree& tree, const StoredFile& file) {
  if (!file.entry) {
    return fail("That file does not open with this key.");
  }
  const auto id = core::parse_id(file.id);
  if (!id) {
    return tl::unexpected(CliError::answer("A file's id is not one."));
  }
  const auto secret = core::parse_link_key(file.entry->key);
  if (!secret) {
    return tl::unexpected(CliError::answer("A file's key is not one."));
  }
  auto keys = core::link_keys(*id, *secret, std::nullopt);
  if (!keys) {
    return fail(core::core_error_text(keys.error()));
  }
  std::string auth = core::base64url(keys->auth.bytes());
  const auto body = std::make_shared<const std::string>(compact(nlohmann::json{{"auth", auth}, {"id", file.id}}));
  TRY_ASSIGN(const auto reply, call_and_read<FileOpenReply>(tree.session().connection, "/api/v1/files/open", body));
  const auto sealed = core::decode_strict(reply.manifest);
  if (!sealed) {
    return tl::unexpected(CliError::answer("A file's list is not readable."));
  }
  // The answer's size, not the listing's, is what the stream is read by.
  TRY_ASSIGN(auto opened, open_stored_list(*id, std::move(*keys), *sealed, reply.sealed_size));
  opened.auth = std::move(auth);
  return opened;
}

Result<OpenedFile> open_stored_list(const core::Id& id, core::LinkKeys keys, std::span<const std::uint8_t> sealed,
                                    std::uint64_t sealed_size) {
  // Whatever the core finds wrong, the list was not the one this file was stored with.
  auto list = core::open_manifest(keys, sealed);
  if (!list) {
    return tl::unexpected(CliError::answer("The file's list does not open: it was changed."));
  }
  // A stored file's data is sealed under its own content key; a list naming another key was not stored here.
  if (list->files.size() != 1 || list->key) {
    return tl::unexpected(CliError::answer("A file of My files lists one file."));
  }
  TRY_ASSIGN(auto streams, check_stored(keys, *list, sealed_size, std::nullopt));
  return OpenedFile{std::move(*list), std::move(streams), id, std::move(keys), {}};
}

} // namespace velmorix::cli
