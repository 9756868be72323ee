/*
 * Fills a buffer through getrandom, which may be interrupted by a signal or give fewer bytes than
 * asked, so it loops until the span is full.
 */
#include "cli/platform.hpp"

#include "core/error.hpp"

#include <sys/random.h>

#include <cerrno>

namespace velmorix::cli::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    core::invariant(got > 0, "the operating system gives no random bytes");
    done += static_cast<std::size_t>(got);
  }
}

} // namespace velmorix::cli::platform
