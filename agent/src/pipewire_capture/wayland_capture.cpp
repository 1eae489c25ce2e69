#include "pipewire_capture/wayland_capture.hpp"

#include <mutex>

namespace kavlud::pipewire_capture {

std::expected<std::unique_ptr<PipeWireScreenCapturer>, CaptureStartFailure> PipeWireScreenCapturer::start(
    PipeWireCaptureService& service, std::uint32_t index, WatchReceiver<bool> cancel) {
  auto capture = service.start_pipewire_capture(index, std::move(cancel));
  if (!capture) return std::unexpected(std::move(capture.error()));
  return std::make_unique<PipeWireScreenCapturer>(std::move(*capture));
}

std::expected<video::BgraFrame, PipeWireFrameError> PipeWireScreenCapturer::take_frame() {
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

std::expected<video::BgraFrame, PipeWireFrameError> PipeWireScreenCapturer::retake_confirmed_frame() {
  const auto none = [] {
    return std::unexpected(PipeWireFrameError{PipeWireFrameError::Kind::would_block, "no confirmed frame"});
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

std::expected<video::BgraFrame, std::string> PipeWireScreenCapturer::grab() {
  auto frame = take_frame();
  if (!frame) return std::unexpected(std::move(frame.error().message));
  return *frame;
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
