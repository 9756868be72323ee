/*
 * Turns a link into files on disk. The link and password give keys, the service's open answer
 * gives the sealed file list, and that list together with the reported sizes gives the streams to
 * fetch. Only when all of this has been checked is the output folder made, the transfer unlocked
 * with the same keys, a source picked for each stream and the download engine started. State
 * passes from step to step as locals, and the first failing step ends the command with its error.
 */
#include "cli/receive/receive.hpp"

#include "cli/base/console.hpp"
#include "cli/base/lib.hpp"
#include "cli/base/platform.hpp"
#include "cli/front/console_input.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmorix::cli {

namespace {

namespace fs = std::filesystem;

// What opening the link gave: its keys and the service's answer.
struct Opened {
  core::LinkKeys keys;
  OpenReply reply;
};

// The link's keys, made with the NFC form of the password; that form is wiped as soon as they are made.
Result<core::LinkKeys> make_link_keys(const Link& link, const std::optional<core::Secret>& password) {
  // Declared outside the `if` because `given` is only a view into it and must stay valid until the
  // keys are made.
  std::optional<core::Secret> normalised;
  std::optional<std::string_view> given;
  if (password) {
    normalised = core::nfc(password->view());
    // Text that is not UTF-8 has no normal form; its bytes are the password.
    given = normalised ? normalised->view() : password->view();
  }
  auto keys = core::link_keys(link.id, link.secret, given);
  if (!keys) {
    return fail("The link's keys could not be made: " + core::core_error_text(keys.error()));
  }
  return std::move(*keys);
}

// The body of open and unlock: `auth`, and `password_proof` only for keys made with a password.
Body link_body(const core::LinkKeys& keys) {
  nlohmann::json body = {{"auth", core::base64url(keys.auth.bytes())}};
  if (keys.password_proof) {
    body["password_proof"] = core::base64url(keys.password_proof->bytes());
  }
  return std::make_shared<const std::string>(compact(body));
}

// Opens the transfer, with the password from the file, or none and then at most one typed at the terminal.
Result<Opened> open_link(const Session& session, const Link& link, std::optional<core::Secret> password) {
  // The loop runs at most twice: once with what the caller gave, and once more with a typed
  // password if none was given. Keys are made anew each round, since the password goes into them.
  const std::string path = "/api/transfers/" + core::show_id(link.id) + "/open";
  for (;;) {
    TRY_ASSIGN(auto keys, make_link_keys(link, password));
    TRY_ASSIGN(auto reply, call_and_read<OpenReply>(session.connection, path, link_body(keys)));
    if (!reply.password_required) {
      return Opened{std::move(keys), std::move(reply)};
    }
    // A password was already tried, from the file or typed, and the service still asks for one.
    // The call itself succeeded, so the refusal is built here.
    if (password) {
      return tl::unexpected(CliError::refused("wrong-password", std::nullopt, 403));
    }
    // Without a terminal there is nobody to prompt, and piped input is not taken as the password.
    if (!platform::stdin_is_terminal()) {
      return fail("This link has a password: give it with --password-file.");
    }
    TRY_ASSIGN(auto typed, read_secret(link_has_password_prompt));
    password = std::move(typed);
  }
}

// A missing list and one that does not decode both leave `sealed` empty and give the same error.
// When the list does not open, `password_proof` shows whether a password went into the keys, and
// so whether a wrong one can be named as a cause.
Result<core::Manifest> open_list(const core::LinkKeys& keys, const OpenReply& reply) {
  std::optional<core::Bytes> sealed;
  if (reply.manifest) {
    sealed = core::decode_strict(*reply.manifest);
  }
  if (!sealed) {
    return tl::unexpected(CliError::answer("The server gave no file list."));
  }
  auto list = core::open_manifest(keys, *sealed);
  if (!list) {
    return tl::unexpected(CliError::answer(
        keys.password_proof ? "The file list does not open: the password is not right, or the link was changed."
                            : "The file list does not open: the link was changed, or is not whole."));
  }
  return std::move(*list);
}

std::string summary_line(const core::Manifest& list) {
  std::uint64_t total = 0; // an opened list adds up to at most 100 GiB
  for (const auto& file : list.files) {
    total += file.size;
  }
  return std::to_string(list.files.size()) + " file(s), " + size_text(total) + ".\n";
}

} // namespace

CliError answer_does_not_fit() { return CliError::answer("The server's answer does not fit this link."); }

Result<void> receive_link(const Cli& cli, const GetArgs& args) {
  TRY_ASSIGN(auto session, open_session(cli.server, cli.key_file, NeedKey::no));
  TRY_ASSIGN(auto link, parse_link(args.link, session.server));
  std::optional<core::Secret> password;
  if (args.password_file) {
    TRY_ASSIGN(auto read, read_password_file(*args.password_file));
    password = std::move(read);
  }
  // The password is moved in and gone when this returns; later steps work from the keys alone.
  TRY_ASSIGN(auto opened, open_link(session, link, std::move(password)));
  TRY_ASSIGN(auto list, open_list(opened.keys, opened.reply));
  TRY_ASSIGN(auto streams, check_stored(opened.keys, list, opened.reply.sealed_size, opened.reply.sealed_sizes));
  // The summary goes to the error stream, so standard output carries nothing but the paths.
  print(Stream::err, summary_line(list));
  if (auto made = platform::make_folders(args.output); !made) {
    return fail(platform::path_text(args.output) + ": " + made.error().message());
  }
  Progress progress("Receiving");
  const Placement placement{args.output, args.force, Replace::yes};
  TRY_ASSIGN(auto paths, unlock_and_download(session, link, opened.keys, list, streams, placement, progress));
  // Paths are gathered and printed only after the whole download succeeded, so a failed one prints
  // none.
  std::string out;
  for (const auto& path : paths) {
    out += platform::path_text(path) + "\n";
  }
  return print_output(out);
}

Result<std::vector<fs::path>> unlock_and_download(const Session& session, const Link& link, const core::LinkKeys& keys,
                                                  const core::Manifest& list,
                                                  const std::vector<DownloadStream>& streams,
                                                  const Placement& placement, ProgressSink& progress) {
  TRY_ASSIGN(auto paths, plan_output_paths(list, placement));
  const std::string id = core::show_id(link.id);
  std::string auth;
  {
    // Made from the link's secret and id alone; the password has no part in it. The block ends the
    // key's life once its text form exists.
    const core::Secret auth_key = core::derive(link.secret.bytes(), "auth", link.id);
    auth = core::base64url(auth_key.bytes());
  }
  TRY_ASSIGN(auto reply,
             call_and_read<UnlockReply>(session.connection, "/api/transfers/" + id + "/unlock", link_body(keys)));
  TRY_ASSIGN(auto sources, choose_sources(session, id, auth, streams.size(), reply, progress));
  TRY(download_streams(DownloadJob{std::move(sources), session, id, auth, list.files, streams, paths, progress,
                                   placement.force ? Overwrite::yes : Overwrite::no}));
  return paths;
}

Result<std::vector<DownloadSource>> choose_sources(const Session& session, const std::string& id,
                                                   const std::string& auth, std::size_t streams,
                                                   const UnlockReply& reply, ProgressSink& progress) {
  std::vector<DownloadSource> sources;
  if (streams > 1) {
    // The engine pairs sources with streams by index and stops the program when their counts
    // differ, so a wrong count from the service becomes an ordinary error here.
    if (!reply.urls || reply.urls->size() != streams) {
      return tl::unexpected(answer_does_not_fit());
    }
    for (const auto& url : *reply.urls) {
      sources.push_back({DownloadSource::Direct{url}});
    }
    return sources;
  }
  // With one stream a direct address wins, even if `slow` came too.
  if (reply.url) {
    sources.push_back({DownloadSource::Direct{*reply.url}});
    return sources;
  }
  // The division rounds down to whole blocks: a piece of two and a half sealed blocks counts as 2,
  // and half a block as 0. Zero is refused because the engine advances by this width and would
  // never get further.
  if (!reply.slow || reply.slow->piece_bytes / core::k_sealed_block_size == 0) {
    return tl::unexpected(answer_does_not_fit());
  }
  const std::uint64_t piece_blocks = reply.slow->piece_bytes / core::k_sealed_block_size;
  if (session.key) {
    // Any failure here only means the plan does not bring this download to full speed.
    const nlohmann::json body = {{"auth", auth}, {"id", id}, {"pass", reply.slow->pass}};
    auto fast = post_for_url(session.connection, "/api/v1/transfers/fast", body);
    if (fast) {
      progress.speed_notice(true);
      sources.push_back({DownloadSource::Direct{std::move(fast->url)}});
      return sources;
    }
  }
  // Reached without a key or after a failed request; either way the download goes on, piece by
  // piece, with the pass from the unlock answer.
  progress.speed_notice(false);
  sources.push_back({DownloadSource::Slow{reply.slow->pass, piece_blocks}});
  return sources;
}

} // namespace velmorix::cli
