#include "core/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace {
// A broken invariant names what should have held and ends the program with 101.
[[noreturn]] void stop_on_invariant(const char* what) {
  std::fprintf(stderr, "velmorix: internal error: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}
} // namespace

int main() {
  velmorix::core::set_invariant_handler(stop_on_invariant);
  std::fputs("velmorix " VELMORIX_VERSION "\n", stdout);
  return 0;
}
