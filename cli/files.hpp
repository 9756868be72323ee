// files: the account's own pages and store. Here: the note that tells the account's pages of a sent link.
#pragma once

#include "cli/api_error.hpp"
#include "cli/api_session.hpp"
#include "cli/send_note.hpp"

namespace velmorix::cli {

// Seals the note of `link` to the account's inbox and posts it to /api/v1/notes. Fails with "The note could
// not be sealed: {}" or the post's error.
Result<void> post_sent_note(const Session &session, const Account &account, const SentLink &link);

} // namespace velmorix::cli
