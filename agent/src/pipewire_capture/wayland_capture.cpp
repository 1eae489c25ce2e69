#include "pipewire_capture/wayland_capture.hpp"

namespace kavlud::pipewire {

std::expected<std::unique_ptr<PipeWireScreenCapturer>, CaptureStartFailure> PipeWireScreenCapturer::start(
    PipeWireCaptureService& service, std::uint32_t index, WatchReceiver<bool> cancel) {
  auto capture = service.start_pipewire_capture(index, std::move(cancel));
  if (!capture) return std::unexpected(std::move(capture.error()));
  return std::make_unique<PipeWireScreenCapturer>(std::move(*capture));
}

std::expected<video::BgraFrame, PipeWireFrameError> PipeWireScreenCapturer::take_frame() {
  auto pixels = take_pipewire_frame(*capture_);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  return video::BgraFrame{capture_->width, capture_->height, capture_->width * 4, *pixels,
                          std::chrono::steady_clock::now()};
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

}  // namespace kavlud::pipewire
