#include "input/capture_area.hpp"

#include "displays/host_display.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavlud::input {

namespace {

double clamp_unit(std::optional<double> v) {
  const double value = v.value_or(0.0);
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

std::int32_t map_axis(std::optional<double> v, std::int32_t size, std::int32_t origin) {
  const double value = clamp_unit(v);
  const double last = static_cast<double>(size) - 1.0;
  double offset = 0;
  if (value <= 0.004) {
    offset = 0;
  } else if (value >= 0.996) {
    offset = last;
  } else {
    offset = std::round(value * last);
  }
  const double pixel = static_cast<double>(origin) + offset;
  return static_cast<std::int32_t>(std::clamp(pixel, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

void CaptureAreaStore::set(CaptureArea area) {
  std::lock_guard lock(mutex_);
  area_ = area;
}

CaptureArea CaptureAreaStore::get() const {
  std::lock_guard lock(mutex_);
  return area_;
}

CaptureAreaStore& capture_area_store() {
  static CaptureAreaStore store;
  return store;
}

void set_capture_area(std::int32_t width, std::int32_t height, std::int32_t origin_x, std::int32_t origin_y) {
  capture_area_store().set({width, height, origin_x, origin_y});
}

CaptureArea get_capture_area() { return capture_area_store().get(); }

void clear_capture_area() { capture_area_store().clear(); }

void set_capture_area_for_display(CaptureAreaStore& store, const displays::CaptureArea& area) {
  const auto size = [](std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
  };
  store.set({size(area.width), size(area.height), area.origin_x, area.origin_y});
}

std::expected<ScreenPoint, std::string> map_to_capture_area(const CaptureArea& area, std::optional<double> x,
                                                            std::optional<double> y) {
  if (!area.is_set()) return std::unexpected(std::string(kCaptureAreaNotSet));
  return ScreenPoint{map_axis(x, area.width, area.origin_x), map_axis(y, area.height, area.origin_y)};
}

std::expected<NormalizedPoint, std::string> clamp_normalized_point(const CaptureArea& area, std::optional<double> x,
                                                                   std::optional<double> y) {
  if (!area.is_set()) return std::unexpected(std::string(kCaptureAreaNotSet));
  return NormalizedPoint{clamp_unit(x), clamp_unit(y)};
}

}  // namespace kavlud::input
