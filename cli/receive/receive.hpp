// receive: the get command. It opens a link with the service, opens and checks the sealed file list, unlocks
// the transfer, chooses where each stream is fetched from (directly, or slowed piece by piece) and hands
// the rest to the download engine.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/link_text.hpp"
#include "cli/base/progress.hpp"
#include "cli/front/commands.hpp"
#include "cli/receive/receive_download.hpp"
#include "cli/receive/receive_plan.hpp"
#include "cli/service/api_records.hpp"
#include "cli/service/api_session.hpp"
#include "core/json_record.hpp"
#include "core/kdf.hpp"
#include "core/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmorix::cli {

// The answer of /api/transfers/{id}/open.
struct OpenReply {
  bool password_required = false;
  std::optional<std::string> manifest; // base64url of the sealed file list
  std::optional<std::uint64_t> sealed_size;
  std::optional<std::vector<std::uint64_t>> sealed_sizes;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint64_t> downloads_left;
};
inline auto json_record(core::json::For<OpenReply>) {
  using namespace core::json;
  return record("OpenReply", member("password_required", &OpenReply::password_required),
                member("manifest", &OpenReply::manifest), member("sealed_size", &OpenReply::sealed_size),
                member("sealed_sizes", &OpenReply::sealed_sizes), member("expires_at", &OpenReply::expires_at),
                member("downloads_left", &OpenReply::downloads_left));
}

// The answer of /api/transfers/{id}/unlock.
struct UnlockReply {
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> urls;
  std::optional<Slow> slow;
};
inline auto json_record(core::json::For<UnlockReply>) {
  using namespace core::json;
  return record("UnlockReply", member("url", &UnlockReply::url), member("urls", &UnlockReply::urls),
                member("slow", &UnlockReply::slow));
}

// `get`: writes the link's files under `args.output` and prints their paths on standard output.
Result<void> receive_link(const Cli& cli, const GetArgs& args);

// Plans the output paths, unlocks the transfer, chooses the sources and runs the download engine. Gives
// the output paths in list order. Fails with the planning's error before anything is sent, the unlock call's
// error, "The server's answer could not be read ({}){}.", `answer_does_not_fit`, or the engine's error.
Result<std::vector<std::filesystem::path>> unlock_and_download(const Session& session, const Link& link,
                                                               const core::LinkKeys& keys, const core::Manifest& list,
                                                               const std::vector<DownloadStream>& streams,
                                                               const Placement& placement, ProgressSink& progress);

// One source per stream from the unlock answer. For a one-stream answer with only `slow`, asks for full speed
// when the session has a key and tells `progress` which speed it got.
Result<std::vector<DownloadSource>> choose_sources(const Session& session, const std::string& id,
                                                   const std::string& auth, std::size_t streams,
                                                   const UnlockReply& reply, ProgressSink& progress);

// "The server's answer does not fit this link."
CliError answer_does_not_fit();

} // namespace velmorix::cli
