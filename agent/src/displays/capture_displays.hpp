#pragma once
// The host's displays as the capture loop sees them, on top of HostDisplays.

#include <functional>
#include <utility>

#include "displays/host_display.hpp"
#include "video/capture_publisher.hpp"

namespace kavlud::displays {

class HostCaptureDisplays final : public video::CaptureDisplays {
 public:
  // `displays` must outlive this object; `set_capture_area` is the input
  // side's (the program's sets the injector's capture area; an empty one
  // leaves the capture area alone).
  HostCaptureDisplays(const HostDisplays& displays, std::function<void(const CaptureArea&)> set_capture_area)
      : displays_(displays), set_capture_area_(std::move(set_capture_area)) {}

  std::uint32_t selected_display_index() override { return displays_.selected_display_index(); }
  std::vector<video::DisplayInfo> list_capture_displays() override { return displays_.list_capture_displays(); }
  std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_display_capturer(
      std::uint32_t index) override {
    return displays_.open_display_capturer(index);
  }
  void update_capture_area_for_display(std::uint32_t width, std::uint32_t height) override {
    if (set_capture_area_) displays_.update_capture_area_for_display(width, height, set_capture_area_);
  }

 private:
  const HostDisplays& displays_;
  std::function<void(const CaptureArea&)> set_capture_area_;
};

}  // namespace kavlud::displays
