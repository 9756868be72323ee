// platform: the few operating-system services the program needs, behind one interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmorix::cli::platform {

// Fills `out` from the operating system's random source; stops the program when it gives none.
void random_bytes(std::span<std::uint8_t> out);

} // namespace velmorix::cli::platform
