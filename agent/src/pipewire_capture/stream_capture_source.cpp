#include "pipewire_capture/stream_capture_source.hpp"

#include <utility>

namespace kavlud::pipewire_capture {

namespace {

std::expected<video::BgraFrame, video::StreamFrameError> to_stream_frame(
    std::expected<video::BgraFrame, PipeWireFrameError> frame) {
  if (!frame) {
    const auto kind = frame.error().kind == PipeWireFrameError::Kind::fatal ? video::StreamFrameError::Kind::fatal
                                                                            : video::StreamFrameError::Kind::would_block;
    return std::unexpected(video::StreamFrameError{kind, std::move(frame.error().message)});
  }
  return *frame;
}

}  // namespace

std::expected<video::BgraFrame, video::StreamFrameError> PipeWireStreamCapturer::take_frame() {
  return to_stream_frame(capturer_->take_frame());
}

std::expected<video::BgraFrame, video::StreamFrameError> PipeWireStreamCapturer::retake_confirmed_frame() {
  return to_stream_frame(capturer_->retake_confirmed_frame());
}

std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> WaylandCaptureSource::start(
    std::uint32_t index, StopReceiver stop) {
  auto started = PipeWireScreenCapturer::start(service_, index, std::move(stop));
  if (!started) {
    return std::unexpected(
        video::CaptureStartupError{std::move(started.error().message), started.error().from_retained_session});
  }
  return std::make_unique<PipeWireStreamCapturer>(std::move(*started));
}

std::shared_ptr<video::StreamCaptureSource> wayland_capture_source() {
  return std::make_shared<WaylandCaptureSource>(pipewire_capture_service());
}

}  // namespace kavlud::pipewire_capture
