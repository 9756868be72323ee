/*
 * Builds the sealed request body first and posts it second, so a failure to build it returns
 * before anything is sent to the service.
 */
#include "cli/files.hpp"

#include "cli/api.hpp"

namespace velmorix::cli {

Result<void> post_sent_note(const Session &session, const Account &account, const SentLink &link) {
  const auto body = sent_note_request(account.account_id, account.inbox_key, link);
  if (!body) {
    return tl::unexpected(body.error());
  }
  const auto posted = post_json(session.connection, "/api/v1/notes", *body);
  if (!posted) {
    return tl::unexpected(posted.error());
  }
  return {};
}

} // namespace velmorix::cli
