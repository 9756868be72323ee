/*
 * Turns gathered files, their names and their hashes into the core's file list, and tries such a
 * list out. check_file_list goes through the same builder, file_list_entries, so its trial carries
 * the real names, sizes, types and times.
 */
#include "cli/send/send_entries.hpp"

#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <vector>

namespace velmorix::cli {

namespace {

// A type that is not short, visible ASCII is left out rather than written into every receiver's list.
std::string entry_type(std::string_view name) {
  const auto type = media_type(name);
  if (!type || type->empty() || type->size() > 127) {
    return {};
  }
  // The lower bound 0x21 shuts out the space, so a type such as "text/plain; charset=utf-8" is
  // dropped whole and the entry's type stays empty.
  const bool visible = std::all_of(type->begin(), type->end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  return visible ? std::string(*type) : std::string();
}

tl::unexpected<CliError> cannot_be_sent(const core::CoreError& error) {
  return fail("These files cannot be sent together: " + core::text(error));
}

} // namespace

core::Manifest file_list_entries(std::span<const LocalFile> files, std::span<const std::string> names,
                                 std::span<const Fingerprint> fingerprints) {
  // Bounds i for all three spans, so a shorter one cuts the list instead of being read past its
  // end.
  const std::size_t count = std::min({files.size(), names.size(), fingerprints.size()});
  core::Manifest list;
  list.v = 1;
  list.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core::FileEntry entry;
    entry.name = names[i];
    entry.size = files[i].size;
    entry.type = entry_type(names[i]);
    entry.sha256 = core::base64url(fingerprints[i]);
    entry.modified = files[i].modified;
    list.files.push_back(std::move(entry));
  }
  return list;
}

Result<void> check_file_list(const core::LinkKeys& keys, std::span<const LocalFile> files,
                             std::span<const std::string> names) {
  const std::vector<Fingerprint> placeholders(files.size(), Fingerprint{});
  const core::Manifest list = file_list_entries(files, names, placeholders);
  if (auto valid = core::validate_manifest(list); !valid) {
    return cannot_be_sent(valid.error());
  }
  core::Nonce nonce{};
  platform::random_bytes(nonce);
  // Sealing has its own way to fail, so a list that passed validation is still sealed once here.
  if (auto sealed = core::seal_manifest(keys, list, nonce); !sealed) {
    return cannot_be_sent(sealed.error());
  }
  return {};
}

} // namespace velmorix::cli
