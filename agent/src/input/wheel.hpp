#pragma once
// Wheel deltas (100 units a notch) to whole notches, with what is left of a
// slow, smooth scroll carried into the next delta. The remainders belong to
// one host session, so two viewers never add to each other's scrolling.

#include <cstdint>
#include <optional>

namespace kavlud::input {

struct WheelRemainders {
  double x = 0;
  double y = 0;
};

inline constexpr std::int32_t kMaxWheelNotches = 6;

// Notches for `delta` on the axis whose remainder is `remainder` (updated):
// a delta of 40 units or more counts at least one notch on its own and
// clears the remainder; smaller ones add up until they make one; a change
// of direction drops what was left. At most 6 notches either way. An absent,
// zero, infinite or NaN delta gives 0 and leaves the remainder alone.
[[nodiscard]] std::int32_t accumulate_wheel_delta(double& remainder, std::optional<double> delta);

}  // namespace kavlud::input
