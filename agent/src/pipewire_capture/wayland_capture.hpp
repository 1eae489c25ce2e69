#pragma once
// What the capture loop and the display list use of Wayland capture: a
// capturer over a started PipeWire capture, the Wayland display list for
// HostDisplays::set_wayland_display_list, and the asynchronous wait for the
// release of the retained session.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/runtime.hpp"
#include "pipewire_capture/pipewire_capture.hpp"
#include "video/display_message.hpp"
#include "x11_capture/x11_grabber.hpp"

namespace kavlud::pipewire_capture {

// The capture loop's view of one PipeWire capture. grab() gives the newest
// frame of the live stream (packed BGRA, alpha 255; valid until the next
// grab); the loop tells a would-block wait from a failure through
// take_frame(). Used from the capture thread only.
class PipeWireScreenCapturer final : public video::ScreenCapturer {
 public:
  explicit PipeWireScreenCapturer(std::unique_ptr<PipeWireCapture> capture) : capture_(std::move(capture)) {}

  // Starts a capture of `index` on `service` (see start_pipewire_capture).
  [[nodiscard]] static std::expected<std::unique_ptr<PipeWireScreenCapturer>, CaptureStartFailure> start(
      PipeWireCaptureService& service, std::uint32_t index, WatchReceiver<bool> cancel);

  // A would-block wait reads as its text ("pipewire frame pending").
  [[nodiscard]] std::expected<video::BgraFrame, std::string> grab() override;
  [[nodiscard]] std::expected<video::BgraFrame, PipeWireFrameError> take_frame();

  // Whether the frame of the last grab still belongs to the live stream;
  // confirms it when it does.
  [[nodiscard]] bool frame_still_current() {
    const std::optional<std::uint64_t> generation = capture_->pending_generation;
    const bool current = pipewire_frame_still_current(*capture_);
    if (current) confirmed_generation_ = generation;
    return current;
  }
  // Drops the markers of the last grab (a refresh follows).
  void forget_frame() { forget_pipewire_frame(*capture_); }
  // The last confirmed frame handed out again (its markers set as after a
  // take), while the stream is still the one it came from; would-block
  // "no confirmed frame" otherwise.
  [[nodiscard]] std::expected<video::BgraFrame, PipeWireFrameError> retake_confirmed_frame();
  // Runs `send` only while the last grab's frame is current, holding the
  // stream still; on success the frame counts as delivered. None: stale.
  template <typename Send>
  [[nodiscard]] std::optional<std::invoke_result_t<Send&>> send_packet(Send send) {
    auto sent = send_pipewire_packet(*capture_, std::move(send));
    return sent;
  }
  void confirm_frame() {
    const std::optional<std::uint64_t> generation = capture_->pending_generation;
    confirm_pipewire_frame(*capture_);
    if (generation) confirmed_generation_ = generation;
  }
  [[nodiscard]] std::expected<void, std::string> change_display(std::uint32_t index) {
    confirmed_generation_.reset();
    return change_pipewire_display(*capture_, index);
  }
  [[nodiscard]] bool reused() const { return capture_->reused; }
  [[nodiscard]] std::uint32_t node() const { return capture_->node; }
  [[nodiscard]] PipeWireCapture& capture() { return *capture_; }

 private:
  std::unique_ptr<PipeWireCapture> capture_;
  // The generation of the confirmed frame while capture_->frame still holds
  // it; none once a take copied another frame over it.
  std::optional<std::uint64_t> confirmed_generation_;
};

// The Wayland display list: the retained session's streams, or one
// 1920 x 1080 "Display 1" at 0, 0 when there are none yet.
[[nodiscard]] std::vector<video::DisplayInfo> list_wayland_displays(PipeWireCaptureService& service);
// list_wayland_displays as HostDisplays::set_wayland_display_list takes it.
[[nodiscard]] std::function<std::vector<video::DisplayInfo>()> wayland_display_list(PipeWireCaptureService& service);

// Runs release_pipewire_session on the runtime's blocking pool. Its result
// unchanged, or "Could not wait for PipeWire to stop: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_pipewire_shutdown(
    Runtime& runtime, PipeWireCaptureService& service);

}  // namespace kavlud::pipewire_capture
