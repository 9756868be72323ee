// test_system: the system the tests are built for, for the few checks that hold on one system only (the
// mode bits of Linux; what the Windows half does instead is pinned by its own tests).
#pragma once

#include <string_view>

namespace velmorix::test {

inline constexpr bool k_windows = std::string_view(VELMORIX_TEST_SYSTEM) == "windows";

} // namespace velmorix::test
