#pragma once
// The capture loop's stream back end on a Wayland session: the loop's
// StreamCapturer over a PipeWireScreenCapturer, and the source that starts
// them on a PipeWireCaptureService and says whether this session is Wayland.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipewire_capture/wayland_capture.hpp"
#include "video/stream_capturer.hpp"

namespace kavlud::pipewire_capture {

class PipeWireStreamCapturer final : public video::StreamCapturer {
 public:
  explicit PipeWireStreamCapturer(std::unique_ptr<PipeWireScreenCapturer> capturer) : capturer_(std::move(capturer)) {}

  [[nodiscard]] std::expected<video::BgraFrame, video::StreamFrameError> take_frame() override;
  [[nodiscard]] bool frame_still_current() override { return capturer_->frame_still_current(); }
  void forget_frame() override { capturer_->forget_frame(); }
  [[nodiscard]] std::optional<bool> send_packet(const std::function<bool()>& send) override {
    return capturer_->send_packet([&send] { return send(); });
  }
  void confirm_frame() override { capturer_->confirm_frame(); }
  [[nodiscard]] std::expected<video::BgraFrame, video::StreamFrameError> retake_confirmed_frame() override;
  [[nodiscard]] std::expected<void, std::string> change_display(std::uint32_t index) override {
    return capturer_->change_display(index);
  }

  [[nodiscard]] PipeWireScreenCapturer& capturer() { return *capturer_; }

 private:
  std::unique_ptr<PipeWireScreenCapturer> capturer_;
};

class WaylandCaptureSource final : public video::StreamCaptureSource {
 public:
  // `service` must outlive the source. `is_wayland` decides the back end
  // (is_wayland_capture_session unless a test says otherwise).
  explicit WaylandCaptureSource(PipeWireCaptureService& service,
                                std::function<bool()> is_wayland = is_wayland_capture_session)
      : service_(service), is_wayland_(std::move(is_wayland)) {}

  [[nodiscard]] bool use_for_this_session() override { return is_wayland_ && is_wayland_(); }
  // The start's failure keeps its text and whether it concerned a reused
  // session.
  [[nodiscard]] std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> start(
      std::uint32_t index, StopReceiver stop) override;

 private:
  PipeWireCaptureService& service_;
  std::function<bool()> is_wayland_;
};

// The source for CaptureServices::stream_source on the process-wide service.
[[nodiscard]] std::shared_ptr<video::StreamCaptureSource> wayland_capture_source();

}  // namespace kavlud::pipewire_capture
