#pragma once
// The capture area: the rectangle of the host's desktop that the viewer
// sees, in screen pixels, kept process-wide behind its own lock. Capture sets
// it when it selects a display, session teardown clears it, and the input
// and cursor paths map positions through it.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::displays {
struct CaptureArea;
}

namespace kavlud::input {

struct CaptureArea {
  std::int32_t width = 0;  // width or height 0: not set
  std::int32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;

  // A negative size is no area either.
  [[nodiscard]] bool is_set() const { return width > 0 && height > 0; }
  friend bool operator==(const CaptureArea&, const CaptureArea&) = default;
};

inline constexpr std::string_view kCaptureAreaNotSet = "The capture area is not set";

// One capture area behind a lock. Thread-safe.
class CaptureAreaStore {
 public:
  void set(CaptureArea area);
  [[nodiscard]] CaptureArea get() const;
  void clear() { set({}); }

 private:
  mutable std::mutex mutex_;
  CaptureArea area_;
};

// The process-wide store.
[[nodiscard]] CaptureAreaStore& capture_area_store();

void set_capture_area(std::int32_t width, std::int32_t height, std::int32_t origin_x, std::int32_t origin_y);
[[nodiscard]] CaptureArea get_capture_area();
void clear_capture_area();
// What display selection hands over (HostDisplays::update_capture_area_for_display):
// stored into `store`, sizes saturated to 32 bits.
void set_capture_area_for_display(CaptureAreaStore& store, const displays::CaptureArea& area);

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Normalised coordinates (absent counts as 0, clamped to 0..1) to screen
// pixels of `area`: within 0.004 of an edge snaps to it, otherwise
// round(v * (size - 1)), half away from zero; saturated to 32 bits. Fails
// with "The capture area is not set".
[[nodiscard]] std::expected<ScreenPoint, std::string> map_to_capture_area(const CaptureArea& area,
                                                                          std::optional<double> x,
                                                                          std::optional<double> y);

struct NormalizedPoint {
  double x = 0;
  double y = 0;
};

// The coordinates clamped to 0..1 (absent counts as 0); the same check and
// error as map_to_capture_area. NaN counts as 0.
[[nodiscard]] std::expected<NormalizedPoint, std::string> clamp_normalized_point(const CaptureArea& area,
                                                                                 std::optional<double> x,
                                                                                 std::optional<double> y);

}  // namespace kavlud::input
