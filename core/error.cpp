/*
 * Compares core errors, words them for display and ends the program on a broken invariant. The
 * installed handler sits in one atomic pointer, so setting it and failing may happen on different
 * threads.
 */
#include "core/error.hpp"

#include <atomic>
#include <cstdlib>

namespace velmorix::core {

bool operator==(const CoreError& a, const CoreError& b) {
  if (a.kind != b.kind || a.version != b.version) {
    return false;
  }
  // A null pointer cannot become a string_view, so it equals only another null.
  if (a.reason == nullptr || b.reason == nullptr) {
    return a.reason == b.reason;
  }
  return std::string_view(a.reason) == std::string_view(b.reason);
}

std::string core_error_text(const CoreError& error) {
  using K = CoreError::Kind;
  switch (error.kind) {
  case K::BadLink:
    return "not a valid Velmorix link";
  case K::UnsupportedVersion:
    return "link uses protocol version " + std::to_string(error.version) + ", which this build does not support";
  case K::EmptyPassword:
    return "the password is empty";
  case K::BadLength:
    return "data has a length the protocol does not allow";
  case K::TooLarge:
    return "more data than one transfer may hold";
  case K::Decrypt:
    return "could not decrypt: wrong key or password, or the data was changed";
  case K::BadManifest:
    return std::string("invalid manifest: ") + (error.reason ? error.reason : "");
  case K::BadApiKey:
    return "not a valid API key";
  case K::BadPublicKey:
    return "not a public key anyone could share a secret with";
  }
  // Reached only by a kind outside the enum, since every listed case returns.
  invariant_failed("every core error has a text");
}

namespace {
std::atomic<InvariantHandler> g_handler{nullptr};
}

void set_invariant_handler(InvariantHandler handler) { g_handler.store(handler); }

void invariant_failed(const char* what) {
  // A handler that returns falls through to abort, which keeps the [[noreturn]] promise.
  if (auto handler = g_handler.load()) {
    handler(what);
  }
  std::abort();
}

} // namespace velmorix::core
