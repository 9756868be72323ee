// error: the core's one error value and its texts, the broken-invariant stop, and TRY / TRY_ASSIGN.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <utility>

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

// A failure that passes up unchanged, in one line: evaluates `expr`, a tl::expected, and returns its error
// from the calling function, whose error type must be the same. Where a step adds its cause or cleans up first,
// the early return is written out instead.
#define TRY(expr)                                                                                                      \
  do {                                                                                                                 \
    auto&& velmorix_try_result = (expr);                                                                               \
    if (!velmorix_try_result) {                                                                                        \
      return tl::unexpected(std::move(velmorix_try_result.error()));                                                   \
    }                                                                                                                  \
  } while (false)

// As TRY, and declares `decl` (such as `const auto session`) with the value moved out of the result.
#define TRY_ASSIGN(decl, expr) VELMORIX_TRY_ASSIGN(decl, expr, VELMORIX_TRY_NAME(velmorix_try_, __LINE__))
#define VELMORIX_TRY_NAME(prefix, line) VELMORIX_TRY_JOIN(prefix, line)
#define VELMORIX_TRY_JOIN(prefix, line) prefix##line
#define VELMORIX_TRY_ASSIGN(decl, expr, result)                                                                        \
  auto&& result = (expr);                                                                                              \
  if (!result) {                                                                                                       \
    return tl::unexpected(std::move(result.error()));                                                                  \
  }                                                                                                                    \
  decl = std::move(*result)
