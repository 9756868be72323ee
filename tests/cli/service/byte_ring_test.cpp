/*
 * Runs scripted pushes and takes on a ring of bytes and compares what comes out, then the bytes
 * held and the room at the end. The loop makes a fresh ring for each row, so rows share no state.
 * The usual sizes are small, so a few bytes are enough to wrap or grow.
 */
#include "cli/service/byte_ring.hpp"

#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

using test::bytes_of;

// One step on a ring: push these bytes, or take as many as `taken` holds and expect them.
struct Step {
  std::string push;
  std::string taken;
};
Step push(std::string bytes) { return {std::move(bytes), ""}; }
Step take(std::string expected) { return {"", std::move(expected)}; }

TEST(ByteRing, GivesBytesBackInArrivalOrderWhereverTheyStand) {
  const struct {
    const char* name;
    std::size_t usual;
    // In the wrapped row, room 4 holds d, then e and f past the end. Five more make 8 bytes, twice
    // the room, and the order must survive the growth.
    std::vector<Step> steps;
    std::size_t held;     // bytes held at the end
    std::size_t capacity; // room at the end
  } cases[] = {
      {"made at the usual size on the first push", 8, {push("abc"), take("abc")}, 0, 8},
      {"wraps around the end", 8, {push("abcdef"), take("abcd"), push("ghijk"), take("efghijk")}, 0, 8},
      {"a take across the end", 4, {push("abcd"), take("abc"), push("ef"), take("def")}, 0, 4},
      {"fills the room exactly", 4, {push("ab"), take("a"), push("cde"), take("bcde")}, 0, 4},
      {"grows to twice after a pause hands back more",
       4,
       {push("abc"), take("ab"), push("defgh"), take("cdefgh")},
       0,
       8},
      {"grows to what comes at once when that is more", 2, {push("a"), push("bcdefgh"), take("abcdefgh")}, 0, 8},
      {"keeps order when growing from a wrapped ring",
       4,
       {push("abcd"), take("abc"), push("ef"), push("ghijk"), take("defghijk")},
       0,
       8},
      {"an empty push makes no room", 4, {push("")}, 0, 0},
      {"holds what is not taken", 4, {push("abc"), take("a")}, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing ring(c.usual);
    for (const auto& step : c.steps) {
      // An empty `taken` marks a push, which lets the empty push reach the ring; a take of zero
      // bytes cannot be written as a step.
      if (step.taken.empty()) {
        ring.push(bytes_of(step.push));
        continue;
      }
      std::string out(step.taken.size(), '\0');
      ring.take(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
      EXPECT_EQ(out, step.taken);
    }
    EXPECT_EQ(ring.size(), c.held);
    EXPECT_EQ(ring.capacity(), c.capacity);
  }
}

} // namespace
} // namespace velmorix::cli
