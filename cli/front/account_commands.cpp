/*
 * Carries out the commands that work with the API key and with this computer's record of sent
 * links. `login` and `logout` change the kept key, while `whoami` and `delete_link` open a session
 * that needs one. `links` reads the local record alone, and `delete_link` changes it through
 * `update_sent_links`. Failures travel up as a `Result`; notices go to standard error, so standard
 * output carries just what `whoami` and `links` were asked for.
 */
#include "cli/front/account_commands.hpp"
#include "cli/service/api_bodies.hpp"

#include "cli/base/console.hpp"
#include "cli/base/platform.hpp"
#include "cli/front/console_input.hpp"
#include "cli/front/sent_links.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_session.hpp"
#include "cli/service/key.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmorix::cli {

namespace {

// The separator goes before each word but the first: "a" and "b" with ", " give "a, b", one word
// gives itself, and an empty list gives "".
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += i == 0 ? "" : separator;
    out += words[i];
  }
  return out;
}

// The key text from --key-file or from the hidden prompt; a secret either way.
Result<core::Secret> key_text(const Cli& cli) {
  // A key file rules out the prompt, so a run with `--key-file` does not wait for a terminal.
  if (!cli.key_file) {
    return read_secret(api_key_prompt);
  }
  auto line = platform::read_line(*cli.key_file, platform::Line::first_not_blank, platform::Opening::as_named);
  if (!line) {
    return tl::unexpected(file_read_error("", *cli.key_file, line.error()));
  }
  return std::move(*line);
}

} // namespace

// Each step returns on failure, so `save_key` is reached only once the service has answered for
// this key. A refused key is not kept.
Result<void> login(const Cli& cli) {
  TRY_ASSIGN(const auto text, key_text(cli));
  TRY_ASSIGN(const auto key, parse_key_text(text.view()));
  auto client = make_client(cli.server);
  if (!client) {
    return fail(client.error());
  }
  // The client is moved into the connection here; `client` must not be used below this line.
  const Connection connection{std::move(*client), bearer_header(key)};
  TRY_ASSIGN(const auto account, fetch_account(connection, key));
  TRY_ASSIGN(const auto kept, save_key(key));
  print(Stream::err, "Signed in with the key \"" + account.key_name + "\" (" + joined(account.access, ", ") +
                         "). It is kept in " + platform::path_text(kept) + ".\n");
  return {};
}

// Finding no key to forget is a success too, so a second logout differs only in its message.
Result<void> logout() {
  TRY_ASSIGN(const auto removed, forget_key());
  print(Stream::err,
        removed
            ? "The key is no longer kept on this computer. It still works until it is revoked on the account page.\n"
            : "No key was kept on this computer.\n");
  return {};
}

// `session.key` is read below without a check, which rests on asking `open_session` for
// `NeedKey::yes`.
Result<void> whoami(const Cli& cli) {
  TRY_ASSIGN(const auto session, open_session(cli.server, cli.key_file, NeedKey::yes));
  TRY_ASSIGN(const auto account, fetch_account(session.connection, session.key->key));
  return print_output("server     " + session.server + "\n" +                                            //
                      "key        " + account.key_name + " (from " + text(session.key->source) + ")\n" + //
                      "may        " + joined(account.access, ", ") + "\n" +                              //
                      "plan       " + account.plan + "\n" +                                              //
                      "expires    " + (account.key_expires_at ? date_text(*account.key_expires_at) : "never") + "\n" +
                      "requests   " + std::to_string(account.requests_per_hour) +
                      " an hour for all the account's keys\n");
}

// An empty record prints "[]" as JSON, which a script can still parse. As text it writes nothing
// to standard output, just the notice on standard error.
Result<void> links(bool json) {
  const std::vector<Record> records = read_sent_links();
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : records) {
      list.push_back({{"bytes", r.bytes},
                      {"count", r.count},
                      {"created", r.created},
                      {"expires_at", value_or_null(r.expires_at)},
                      {"id", r.id},
                      {"kept", r.kept},
                      {"names", r.names}});
    }
    return print_output(list.dump() + "\n");
  }
  if (records.empty()) {
    print(Stream::err, "This computer has sent no links. The account page lists every link of the account.\n");
    return {};
  }
  std::string out;
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    // `kept` outranks an end time, and a link with neither leaves the column empty.
    const std::string status = r->kept ? "kept" : r->expires_at ? "ends " + date_text(*r->expires_at) : "";
    out += r->id + "  " + date_text(r->created) + "  " + std::to_string(r->count) + " file(s), " + size_text(r->bytes) +
           "  " + status + "\n";
    out += "    " + joined(r->names, ", ") + "\n";
  }
  return print_output(out);
}

// The request runs inside the update, before the erase. When the call fails, `TRY` leaves first,
// so the entry is not erased and its owner token is not lost with it.
Result<void> delete_link(const Cli& cli, std::string_view link) {
  TRY_ASSIGN(const auto session, open_session(cli.server, cli.key_file, NeedKey::yes));
  const std::string id = link_id(link);
  const auto updated = update_sent_links([&](std::vector<Record>& records) -> Result<void> {
    const auto found = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    // Without a record there is no owner token to send, so an unknown id ends here before the
    // delete request.
    if (found == records.end()) {
      return fail("This computer did not send that link, so it cannot stop it. The account page can.");
    }
    TRY(post_json(session.connection, "/api/v1/transfers/" + id + "/delete", nlohmann::json{{"owner", found->owner}}));
    records.erase(found);
    return {};
  });
  if (!updated) {
    return updated;
  }
  print(Stream::err, "The link is stopped, and its files are deleted.\n");
  return {};
}

} // namespace velmorix::cli
