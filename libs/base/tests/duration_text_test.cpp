/*
 * Checks that a duration is written in the largest unit that leaves at least one whole, without
 * trailing zeros: 1600ms gives "1.6s", 2000ms "2s", and 170s stays in seconds.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, UsesShortestUnit) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  };
  const Case cases[] = {
      {500ms, "500ms"}, {1s, "1s"},   {1600ms, "1.6s"}, {2000ms, "2s"}, {2250us, "2.25ms"},
      {40us, "40µs"},   {7ns, "7ns"}, {0ns, "0ns"},     {170s, "170s"}, {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.in), c.out);
}

}  // namespace
}  // namespace corvane
