/*
 * Carries a send from the parsed options to a printed link. `send_files` is the outer path: it
 * settles lifetime, password and files, hands them to `send_transfer`, then passes the resulting
 * `SentLink` to the local record, the note and the output. Inside `send_transfer`, the call to
 * `create_transfer` divides two kinds of failure: earlier ones simply return, while a layout
 * mismatch or a failed upload goes through `delete_transfer` first. Once `send_transfer` has
 * succeeded the link stays up, whatever fails later.
 */
#include "cli/send/send.hpp"

#include "cli/base/console.hpp"
#include "cli/base/link_text.hpp"
#include "cli/base/names.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/runtime_tasks.hpp"
#include "cli/front/console_input.hpp"
#include "cli/front/sent_links.hpp"
#include "cli/send/send_entries.hpp"
#include "cli/send/send_gather.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_bodies.hpp"
#include "cli/service/api_error.hpp"
#include "core/error.hpp"
#include "core/json_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <thread>

namespace velmorix::cli {

inline auto json_record(core::json::For<Plan>) {
  using namespace core::json;
  return record("Plan", member("active", &Plan::active), member("keeping", &Plan::keeping));
}

namespace {

constexpr const char* k_expires_range =
    "A link sent with --expires ends from 5m to 7d after it is sent; --keep keeps it on the plan instead.";

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0, so a record never carries a negative time.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The lifetime the options choose, or none when the plan is to decide.
Result<std::optional<Lifetime>> chosen_lifetime(const SendArgs& args) {
  // The order decides when several options are set: keep wins over expires, and expires over
  // temporary. The empty result at the end makes `send_files` ask the plan.
  if (args.keep) {
    return Lifetime{Lifetime::Kind::keep};
  }
  if (args.expires) {
    // The bounds are 5 * 60 = 300 and 7 * 86400 = 604800 seconds, the same range the error text
    // names.
    TRY_ASSIGN(const auto seconds, parse_duration(*args.expires, 300, 604800, k_expires_range));
    return Lifetime{Lifetime::Kind::expires, seconds};
  }
  if (args.temporary) {
    return Lifetime{Lifetime::Kind::temporary};
  }
  return std::optional<Lifetime>{};
}

// The link's password from the file, or typed (twice at a terminal), or none.
Result<std::optional<core::Secret>> link_password(const SendArgs& args) {
  // The file comes first: when it is given, nothing is prompted for, even if a typed password was
  // asked for too.
  if (args.password_file) {
    TRY_ASSIGN(auto read, read_password_file(*args.password_file));
    return std::optional<core::Secret>(std::move(read));
  }
  if (!args.password) {
    return std::optional<core::Secret>{};
  }
  TRY_ASSIGN(auto first, read_secret(link_password_prompt));
  // Piped input is read once, so a script supplies the password a single time; the repeat is only
  // for someone typing.
  if (platform::stdin_is_terminal()) {
    TRY_ASSIGN(const auto again, read_secret(password_again_prompt));
    // Compares the texts as entered; normalising happens later, in `send_transfer`.
    if (first.view() != again.view()) {
      return fail("The two passwords differ.");
    }
  }
  return std::optional<core::Secret>(std::move(first));
}

Record sent_record(const SentLink& link) {
  Record record;
  record.id = link.id;
  record.owner = link.owner;
  record.created = unix_now();
  record.expires_at = link.expires_at;
  record.kept = link.kept;
  record.idle = link.idle;
  // At most three names are kept, while `count` holds the full number: five files give three names
  // and a count of 5. The minimum keeps the end iterator inside a list shorter than three.
  record.names.assign(link.names.begin(), link.names.begin() + std::min<std::size_t>(3, link.names.size()));
  record.count = link.count;
  record.bytes = link.bytes;
  return record;
}

} // namespace

Result<Lifetime> ask_plan(const Session& session) {
  TRY_ASSIGN(const auto plan,
             call_and_read<Plan>(session.connection, "/api/v1/plan", std::make_shared<const std::string>("{}")));
  return Lifetime{plan.active && plan.keeping ? Lifetime::Kind::keep : Lifetime::Kind::temporary};
}

// The lifetime picks both the path and the shape of the body, so the two must be used together. A
// kept link returns early and carries no `expires_in`. A temporary one sends 864000 with `idle`;
// one that expires after an hour sends 3600 without it.
CreateRequest create_request(const TransferKeys& keys, const PartPlan& plan, const Lifetime& lifetime,
                             std::optional<std::uint32_t> downloads) {
  CreateTransfer request;
  request.id = id_text(keys.id);
  request.auth = core::base64url(keys.keys.auth.bytes());
  request.owner = keys.owner;
  // The field stays unset for a link without a password.
  if (keys.keys.password_proof) {
    request.password_proof = core::base64url(keys.keys.password_proof->bytes());
  }
  request.sealed_size = plan.sealed_size;
  request.download_limit = downloads;
  if (lifetime.kind == Lifetime::Kind::keep) {
    return {"/api/v1/kept", write_create_transfer_direct(request)};
  }
  nlohmann::json body = write_create_transfer(request);
  if (lifetime.kind == Lifetime::Kind::temporary) {
    body["expires_in"] = k_temporary_seconds;
    body["idle"] = true;
  } else {
    body["expires_in"] = lifetime.seconds;
  }
  return {"/api/v1/transfers", compact(body)};
}

Result<std::optional<Made>> create_transfer(const Session& session, const TransferKeys& keys, const PartPlan& plan,
                                            const Lifetime& lifetime, std::optional<std::uint32_t> downloads) {
  CreateRequest request = create_request(keys, plan, lifetime, downloads);
  // The body moves into a shared string here, so `request.body` must not be read afterwards.
  auto made = call_and_read<Made>(session.connection, request.path,
                                  std::make_shared<const std::string>(std::move(request.body)));
  if (!made) {
    // The call repeats a create whose answer was lost; the repeat then finds the transfer made.
    if (const auto* refused = made.error().refusal(); refused != nullptr && refused->code == "exists") {
      // An empty optional is a success without details: the caller has no layout to compare and no
      // end time to show.
      return std::optional<Made>{};
    }
    return tl::unexpected(made.error());
  }
  return std::optional<Made>(std::move(*made));
}

void delete_transfer(const Session& session, const std::string& id_text, const std::string& owner,
                     std::chrono::milliseconds limit) {
  const std::string path = "/api/v1/transfers/" + id_text + "/delete";
  const nlohmann::json body{{"owner", owner}};
  const auto deadline = Clock::now() + limit;
  // The task holds its own copies of the connection, path and body, so it borrows none of this
  // function's locals while it runs.
  Task<bool> removal([connection = session.connection, path, body](std::stop_token stop) -> TaskResult<bool> {
    (void)post_json(connection, path, body, stop); // the outcome is not ours to report
    return true;
  });
  // Polls every 10 ms, so the return can come slightly after the answer or the deadline.
  while (!removal.finished() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Dropping the task stops the call where it stands, its retries included.
}

Result<SentLink> send_transfer(const Session& session, std::vector<LocalFile> files, const Lifetime& lifetime,
                               const std::optional<core::Secret>& password, std::optional<std::uint32_t> downloads,
                               const ProgressFn& progress, const UploadTiming& timing) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    // Saturates, so sizes that would wrap around still fail the limit below.
    total = file.size > UINT64_MAX - total ? UINT64_MAX : total + file.size;
  }
  // Checked before the byte limit, so an empty list gets this message instead of passing as a
  // total of 0.
  if (files.empty() || files.size() > k_max_link_files) {
    return fail("A link holds 1 to " + std::to_string(k_max_link_files) + " files.");
  }
  const bool kept = lifetime.kind == Lifetime::Kind::keep;
  const std::uint64_t limit = kept ? k_kept_limit : k_temporary_limit;
  // A total equal to the limit still passes: 5368709120 bytes fit a link with an end, one more
  // does not. Links with a chosen expiry share the temporary limit.
  if (total > limit) {
    return fail("That is " + std::to_string(total) + " bytes; a " + (kept ? "kept" : "temporary") +
                " link holds at most " + std::to_string(limit) + " bytes.");
  }

  const std::optional<core::Secret> normalised = normalised_password(password);
  // Tested after normalising, so a password that normalises to nothing is refused as well.
  if (normalised && normalised->empty()) {
    return fail("A password cannot be empty.");
  }

  std::vector<std::string> gathered_names;
  gathered_names.reserve(files.size());
  for (const auto& file : files) {
    gathered_names.push_back(file.name);
  }
  // `names[i]` belongs to `files[i]`; the pre-check, the upload and the `SentLink` all take this
  // same list, so its order must stay that of `files`.
  const std::vector<std::string> names = unique_names(gathered_names);

  TRY_ASSIGN(const auto keys, make_transfer_keys(normalised ? std::optional<std::string_view>(normalised->view())
                                                            : std::optional<std::string_view>{}));
  TRY_ASSIGN(const auto plan, plan_parts(total));
  // Must stay ahead of `create_transfer`: a list refused here leaves nothing to delete.
  TRY(check_file_list(keys.keys, files, names));

  const std::string id = id_text(keys.id);
  TRY_ASSIGN(const auto made, create_transfer(session, keys, plan, lifetime, downloads));
  // The upload follows the local plan, so a differing part size or count has to stop it before the
  // first part. Without an answer (the transfer existed already) there is nothing to compare.
  if (made && (made->part_size != plan.part_size || made->part_count != plan.part_count)) {
    delete_transfer(session, id, keys.owner);
    return tl::unexpected(
        CliError::answer("The server laid the transfer out otherwise than this program does. Update it."));
  }

  const UploadJob job{session, files, names, keys, plan, progress, timing};
  auto set = upload_transfer(job);
  if (!set) {
    delete_transfer(session, id, keys.owner);
    return tl::unexpected(set.error());
  }

  std::string key_text = core::link_key_text(keys.secret);
  SentLink link;
  link.link = link_text(session.server, id, key_text);
  // Wipes the separate copy of the key text once the link is built; `link.link` still contains the
  // key.
  core::wipe(key_text);
  link.id = id;
  link.owner = keys.owner;
  // Only the service's answer gives the end, so this is empty for a kept link and also when the
  // create found the transfer already made.
  link.expires_at = !kept && made ? made->expires_at : std::nullopt;
  link.kept = kept;
  link.idle = lifetime.kind == Lifetime::Kind::temporary;
  link.password = password.has_value();
  link.names = names;
  link.count = files.size();
  link.bytes = total;
  link.set = std::move(*set);
  return link;
}

std::string send_summary(const SentLink& link) {
  std::string lifetime;
  if (link.kept) {
    // When no branch matches, the sentence stays empty and the summary ends after the size.
    lifetime = "Kept on the plan until it is deleted.";
  } else if (link.idle && link.expires_at) {
    lifetime =
        "Lasts until 10 days after its last download; " + date_text(*link.expires_at) + " if nobody downloads it.";
  } else if (link.expires_at) {
    lifetime = "Ends " + date_text(*link.expires_at) + ".";
  }
  return std::to_string(link.count) + " file(s), " + size_text(link.bytes) + ". " + lifetime + "\n";
}

std::string send_report(const SentLink& link) {
  nlohmann::json report; // an object's keys come out sorted
  report["bytes"] = link.bytes;
  // Null stands for a kept link or an unknown end; `kept` tells the two apart.
  report["expires_at"] = value_or_null(link.expires_at);
  report["files"] = link.count;
  report["id"] = link.id;
  report["kept"] = link.kept;
  report["link"] = link.link;
  return compact(report);
}

Result<void> send_files(const Cli& cli, const SendArgs& args) {
  // `session.key` is dereferenced further down, which relies on asking for a key here.
  TRY_ASSIGN(const auto session, open_session(cli.server, cli.key_file, NeedKey::yes));
  TRY_ASSIGN(auto lifetime, chosen_lifetime(args));
  TRY_ASSIGN(const auto password, link_password(args));
  TRY_ASSIGN(auto files, gather_files(args.paths));
  TRY_ASSIGN(const auto account, fetch_account(session.connection, session.key->key));
  // The plan is asked only when no option chose, and `lifetime` must hold a value before it is
  // dereferenced for the send.
  if (!lifetime) {
    TRY_ASSIGN(auto planned, ask_plan(session));
    lifetime = planned;
  }

  const ProgressFn progress = progress_fn(std::make_shared<Progress>("Sending"));
  TRY_ASSIGN(const auto link, send_transfer(session, std::move(files), *lifetime, password, args.downloads, progress));

  const Record record = sent_record(link);
  const auto noted = update_sent_links([&](std::vector<Record>& records) -> Result<void> {
    records.push_back(record);
    return {};
  });
  // Only a warning: returning an error here would hide a working link from the user.
  if (!noted) {
    print(Stream::err,
          "The link works, but this computer could not note it to stop it later: " + text(noted.error()) + "\n");
  }

  // The outer optional is empty when the note was not wanted; the inner result tells whether
  // posting worked. Its warning waits until the link has been printed.
  std::optional<Result<void>> note;
  if (!args.no_note) {
    note = post_sent_note(session, account, link);
  }

  // Unwritten, the link is still in sent.json, so `delete` can stop it.
  const Result<void> shown = print_output(args.json ? send_report(link) + "\n" : link.link + "\n");
  // The summary goes to the error stream, leaving the link alone on standard output for a pipe.
  if (shown && !args.json) {
    print(Stream::err, send_summary(link));
  }
  if (note && !*note) {
    print(Stream::err, "The link works, but the account's pages were not told of it: " + text(note->error()) + "\n");
  }
  return shown;
}

} // namespace velmorix::cli
