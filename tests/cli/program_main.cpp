// The entry of the end-to-end tests: GoogleTest's, except that a test program during which Wine did not start
// the Windows program at all ends with the launcher's status for that, which scripts/test-windows tells apart
// from a test that failed.
#include "tests/cli/program_runner.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  return velmorix::test::program_not_started() ? velmorix::test::k_not_started : status;
}
