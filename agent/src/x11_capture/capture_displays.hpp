#pragma once
// The host's displays as the capture loop sees them, on top of HostDisplays.

#include <functional>
#include <utility>

#include "video/capture_publisher.hpp"
#include "x11_capture/host_display.hpp"

namespace kavlud::video {

class HostCaptureDisplays final : public CaptureDisplays {
 public:
  // `displays` must outlive this object; `set_capture_area` is the input
  // side's (it may be empty while input injection is not wired).
  HostCaptureDisplays(const HostDisplays& displays, std::function<void(const CaptureArea&)> set_capture_area)
      : displays_(displays), set_capture_area_(std::move(set_capture_area)) {}

  std::uint32_t selected_display_index() override { return video::selected_display_index().load(); }
  std::vector<DisplayInfo> list_capture_displays() override { return displays_.list_capture_displays(); }
  std::expected<std::unique_ptr<ScreenCapturer>, std::string> open_display_capturer(std::uint32_t index) override {
    return displays_.open_display_capturer(index);
  }
  void update_capture_area_for_display(std::uint32_t width, std::uint32_t height) override {
    if (set_capture_area_) displays_.update_capture_area_for_display(width, height, set_capture_area_);
  }

 private:
  const HostDisplays& displays_;
  std::function<void(const CaptureArea&)> set_capture_area_;
};

}  // namespace kavlud::video
