// error: the core's one error value and its texts, and the broken-invariant stop.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace velmorix::core {

struct CoreError {
  enum class Kind {
    BadLink,
    UnsupportedVersion,
    EmptyPassword,
    BadLength,
    TooLarge,
    Decrypt,
    BadManifest,
    BadApiKey,
    BadPublicKey,
  } kind;
  std::uint8_t version = 0;     // UnsupportedVersion: the link key's version byte
  const char* reason = nullptr; // BadManifest: one of the fixed file-list messages

  static CoreError bad_manifest(const char* why) { return {Kind::BadManifest, 0, why}; }
  friend bool operator==(const CoreError& a, const CoreError& b);
};

// The text of every case; the one place they live.
std::string core_error_text(const CoreError& error);
inline std::string text(const CoreError& error) { return core_error_text(error); }

template <class T> using Result = tl::expected<T, CoreError>;
inline tl::unexpected<CoreError> fail(CoreError::Kind kind) { return tl::unexpected(CoreError{kind}); }

// A broken invariant of the program ends it; the program installs the handler that reports `what`
// and exits with status 101. Without one installed, the process aborts.
using InvariantHandler = void (*)(const char* what);
void set_invariant_handler(InvariantHandler handler);
[[noreturn]] void invariant_failed(const char* what);
inline void invariant(bool holds, const char* what) {
  if (!holds) {
    invariant_failed(what);
  }
}

} // namespace velmorix::core
