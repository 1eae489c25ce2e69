#pragma once
// What the capture loop and the display list use of Wayland capture: the
// capture loop's stream capturer over a started PipeWire capture and the
// source that starts it, the Wayland display list for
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
#include "platform/display_server.hpp"
#include "video/display_message.hpp"
#include "video/stream_capturer.hpp"

namespace kavlud::pipewire_capture {

// One Wayland capture as the capture loop takes it: the loop's stream
// capturer over a started PipeWire capture. take_frame() gives the newest
// frame of the live stream (packed BGRA, alpha 255; valid until the next
// take). Used from the capture thread only.
class WaylandCapturer final : public video::StreamCapturer {
 public:
  explicit WaylandCapturer(std::unique_ptr<PipeWireCapture> capture) : capture_(std::move(capture)) {}
  WaylandCapturer(const WaylandCapturer&) = delete;
  WaylandCapturer& operator=(const WaylandCapturer&) = delete;
  // Stops the reports of report_changes_to.
  ~WaylandCapturer() override;

  // Starts a capture of `index` on `service` (see start_pipewire_capture);
  // the failure keeps its text and whether it concerned a reused session.
  [[nodiscard]] static std::expected<std::unique_ptr<WaylandCapturer>, video::CaptureStartupError> start(
      PipeWireCaptureService& service, std::uint32_t index, WatchReceiver<bool> cancel);

  [[nodiscard]] std::expected<video::BgraFrame, video::StreamFrameError> take_frame() override;
  // Confirms the frame of the last take when it still belongs to the live
  // stream.
  [[nodiscard]] bool frame_still_current() override;
  void forget_frame() override { forget_pipewire_frame(*capture_); }
  // Runs `send` only while the last take's frame is current, holding the
  // stream still. None: stale.
  [[nodiscard]] std::optional<bool> send_packet(const std::function<bool()>& send) override {
    return send_pipewire_packet(*capture_, [&send] { return send(); });
  }
  void confirm_frame() override;
  // The last confirmed frame handed out again (its markers set as after a
  // take), while the stream is still the one it came from; would-block
  // "no confirmed frame" otherwise.
  [[nodiscard]] std::expected<video::BgraFrame, video::StreamFrameError> retake_confirmed_frame() override;
  [[nodiscard]] std::expected<void, std::string> change_display(std::uint32_t index) override {
    confirmed_generation_.reset();
    return change_pipewire_display(*capture_, index);
  }
  // `report` runs on the PipeWire thread after every frame the stream
  // stores (of this capture's session, whichever display it shows).
  void report_changes_to(std::function<void()> report) override;

  [[nodiscard]] bool reused() const { return capture_->reused; }
  [[nodiscard]] std::uint32_t node() const { return capture_->node; }
  [[nodiscard]] PipeWireCapture& capture() { return *capture_; }

 private:
  std::unique_ptr<PipeWireCapture> capture_;
  // The generation of the confirmed frame while capture_->frame still holds
  // it; none once a take copied another frame over it.
  std::optional<std::uint64_t> confirmed_generation_;
  // What report_changes_to gave the session, to take back at the end.
  std::shared_ptr<const std::function<void()>> report_;
};

// Starts Wayland captures on a PipeWireCaptureService for the capture loop.
class WaylandCaptureSource final : public video::StreamCaptureSource {
 public:
  // `service` must outlive the source. `is_wayland` decides the back end
  // (the platform's session detection unless a test says otherwise).
  explicit WaylandCaptureSource(PipeWireCaptureService& service,
                                std::function<bool()> is_wayland = [] { return platform::is_wayland_session(); })
      : service_(service), is_wayland_(std::move(is_wayland)) {}

  [[nodiscard]] bool use_for_this_session() override { return is_wayland_ && is_wayland_(); }
  [[nodiscard]] std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> start(
      std::uint32_t index, StopReceiver stop) override;

 private:
  PipeWireCaptureService& service_;
  std::function<bool()> is_wayland_;
};

// The source for CaptureServices::stream_source on the process's service;
// none while no owner holds one.
[[nodiscard]] std::shared_ptr<video::StreamCaptureSource> wayland_capture_source();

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
