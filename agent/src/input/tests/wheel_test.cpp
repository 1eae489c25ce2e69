#include "input/wheel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kavlud::input {
namespace {

TEST(WheelAccumulation, TurnsDeltaSequencesIntoNotches) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> deltas;
    std::vector<std::int32_t> notches;
    double remainder;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"small deltas add up", {30, 30, 30, 30}, {0, 0, 0, 1}, 20},
      {"one line", {120}, {1}, 0},
      {"halves round away from zero", {250, -250}, {3, -3}, 0},
      {"forty counts as a notch", {45, -40}, {1, -1}, 0},
      {"at most six", {1000, -5000}, {6, -6}, 0},
      {"a change of direction drops the rest", {30, -30}, {0, 0}, -30},
      {"a large delta clears the rest", {30, 120, 30}, {0, 1, 0}, 30},
      {"nothing, zero, NaN and infinity leave the rest", {30, std::nullopt, 0, nan, inf, -inf}, {0, 0, 0, 0, 0, 0}, 30},
      {"the rest keeps its sign", {-35, -35, -35}, {0, 0, -1}, -5},
  };
  for (const Case& c : cases) {
    double remainder = 0;
    std::vector<std::int32_t> got;
    for (const auto& delta : c.deltas) got.push_back(accumulate_wheel_delta(remainder, delta));
    EXPECT_EQ(got, c.notches) << c.name;
    EXPECT_DOUBLE_EQ(remainder, c.remainder) << c.name;
  }
}

}  // namespace
}  // namespace kavlud::input
