#include "input/wheel.hpp"

#include <algorithm>
#include <cmath>

namespace kavlud::input {

namespace {

std::int32_t clamp_notches(double notches) {
  return static_cast<std::int32_t>(std::clamp(notches, static_cast<double>(-kMaxWheelNotches),
                                              static_cast<double>(kMaxWheelNotches)));
}

}  // namespace

std::int32_t accumulate_wheel_delta(double& remainder, std::optional<double> delta) {
  const double d = delta.value_or(0.0);
  if (d == 0.0 || !std::isfinite(d)) return 0;
  if (std::fabs(d) >= 40.0) {
    remainder = 0;
    double notches = std::round(d / 100.0);  // half away from zero
    if (notches == 0.0) notches = d > 0 ? 1.0 : -1.0;
    return clamp_notches(notches);
  }
  if (remainder != 0.0 && std::signbit(remainder) != std::signbit(d)) remainder = 0;
  const double total = d + remainder;
  const double notches = std::trunc(total / 100.0);
  if (notches == 0.0) {
    remainder = total;
    return 0;
  }
  remainder = total - 100.0 * notches;
  return clamp_notches(notches);
}

}  // namespace kavlud::input
