#include "pipewire_capture/wayland_capture.hpp"

#include <mutex>

namespace kavlud::pipewire_capture {

std::expected<std::unique_ptr<WaylandCapturer>, video::CaptureStartupError> WaylandCapturer::start(
    PipeWireCaptureService& service, std::uint32_t index, WatchReceiver<bool> cancel) {
  auto capture = service.start_pipewire_capture(index, std::move(cancel));
  if (!capture) {
    return std::unexpected(
        video::CaptureStartupError{std::move(capture.error().message), capture.error().from_retained_session});
  }
  return std::make_unique<WaylandCapturer>(std::move(*capture));
}

std::expected<video::BgraFrame, video::StreamFrameError> WaylandCapturer::take_frame() {
  auto pixels = take_pipewire_frame(*capture_);
  if (!pixels) {
    // Only these two leave the copy buffer alone; any other outcome may
    // have copied a newer frame over the confirmed one.
    const std::string& why = pixels.error().message;
    if (why != "pipewire frame pending" && why != "pipewire stream is not currently streaming") {
      confirmed_generation_.reset();
    }
    return std::unexpected(std::move(pixels.error()));
  }
  confirmed_generation_.reset();
  return video::BgraFrame{capture_->width, capture_->height, capture_->width * 4, *pixels,
                          std::chrono::steady_clock::now()};
}

WaylandCapturer::~WaylandCapturer() {
  if (!report_) return;
  std::lock_guard lock(capture_->shared->report_mutex);
  // Another capture of the session may have set its own since.
  if (capture_->shared->frame_report == report_) capture_->shared->frame_report.reset();
}

void WaylandCapturer::report_changes_to(std::function<void()> report) {
  report_ = std::make_shared<const std::function<void()>>(std::move(report));
  std::lock_guard lock(capture_->shared->report_mutex);
  capture_->shared->frame_report = report_;
}

bool WaylandCapturer::frame_still_current() {
  const std::optional<std::uint64_t> generation = capture_->pending_generation;
  const bool current = pipewire_frame_still_current(*capture_);
  if (current) confirmed_generation_ = generation;
  return current;
}

void WaylandCapturer::confirm_frame() {
  const std::optional<std::uint64_t> generation = capture_->pending_generation;
  confirm_pipewire_frame(*capture_);
  if (generation) confirmed_generation_ = generation;
}

std::expected<video::BgraFrame, video::StreamFrameError> WaylandCapturer::retake_confirmed_frame() {
  const auto none = [] {
    return std::unexpected(video::StreamFrameError{video::StreamFrameError::Kind::would_block, "no confirmed frame"});
  };
  if (!confirmed_generation_ || !capture_->acked_sequence || capture_->pending_generation || capture_->frame.empty()) {
    return none();
  }
  capture_->pending_sequence = capture_->acked_sequence;
  capture_->pending_generation = confirmed_generation_;
  {
    std::lock_guard lock(capture_->shared->state_lock);
    if (pipewire_frame_current_locked(*capture_)) {
      return video::BgraFrame{capture_->width, capture_->height, capture_->width * 4,
                              std::span<const std::uint8_t>(capture_->frame), std::chrono::steady_clock::now()};
    }
  }
  // The stream moved on: its next frame will come by itself.
  forget_pipewire_frame(*capture_);
  confirmed_generation_.reset();
  return none();
}

std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> WaylandCaptureSource::start(
    std::uint32_t index, StopReceiver stop) {
  auto started = WaylandCapturer::start(service_, index, std::move(stop));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::unique_ptr<video::StreamCapturer>(std::move(*started));
}

std::shared_ptr<video::StreamCaptureSource> wayland_capture_source() {
  PipeWireCaptureService* service = pipewire_capture_service();
  if (service == nullptr) return nullptr;
  return std::make_shared<WaylandCaptureSource>(*service);
}

std::vector<video::DisplayInfo> list_wayland_displays(PipeWireCaptureService& service) {
  auto displays = service.list_pipewire_displays();
  if (displays && !displays->empty()) return std::move(*displays);
  return {video::DisplayInfo{0, 1920, 1080, 0, 0, video::display_label(0), true}};
}

std::function<std::vector<video::DisplayInfo>()> wayland_display_list(PipeWireCaptureService& service) {
  return [&service] { return list_wayland_displays(service); };
}

boost::asio::awaitable<std::expected<void, std::string>> await_pipewire_shutdown(Runtime& runtime,
                                                                                 PipeWireCaptureService& service) {
  try {
    co_return co_await runtime.run_blocking([&service] { return service.release_pipewire_session(); });
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string("Could not wait for PipeWire to stop: ") + error.what());
  }
}

}  // namespace kavlud::pipewire_capture
