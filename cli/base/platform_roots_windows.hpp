// platform_roots_windows: how the Windows store's roots are taken, given the stores. Included by the Windows
// source of platform_roots and its tests only.
#pragma once

#include "cli/base/platform_roots_store.hpp"

#include <windows.h>

#include <wincrypt.h>

namespace velmorix::cli::platform::roots {

// Adds each certificate of `trusted` that the store allows for server authentication and that `distrusted` does
// not hold: a root the system distrusts is not trusted here either.
void add_store(HCERTSTORE trusted, HCERTSTORE distrusted, Roots& roots);

} // namespace velmorix::cli::platform::roots
