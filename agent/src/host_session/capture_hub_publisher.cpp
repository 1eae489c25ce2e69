#include "host_session/capture_hub_publisher.hpp"

#include "common/log.hpp"
#include "transport/session_bridge.hpp"

#include <fmt/format.h>

#include <chrono>

#include <utility>

namespace kavlud::host_session {

HubCapturePublisher::HubCapturePublisher(std::shared_ptr<CaptureHub> hub, Runtime& runtime,
                                         DisplayTargets display_targets)
    : hub_(std::move(hub)), runtime_(runtime), display_targets_(std::move(display_targets)) {}

bool HubCapturePublisher::has_subscriber() { return capture_hub_is_active(*hub_); }

std::vector<std::uint8_t> HubCapturePublisher::packet_storage() { return take_returned_capture_buffer(*hub_); }

std::expected<void, video::PushRefused> HubCapturePublisher::push(video::CapturedBatch batch) {
  const std::size_t bytes = batch.packet.size();
  auto pushed = push_capture_frame(*hub_, std::move(batch.packet));
  if (pushed) {
    // The first picture's steps show in the log with the time they took.
    if (!first_pushed_) {
      first_pushed_ = true;
      log_line("capture", fmt::format("first key frame encoded: {}x{}, {} tiles, {} bytes, {} ms after the capture "
                                      "thread started",
                                      batch.frame_width, batch.frame_height, batch.tile_count, bytes,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - created_)
                                          .count()));
    }
    return {};
  }
  batch.packet = std::move(pushed.error().frame);
  return std::unexpected(video::PushRefused{std::move(pushed.error().message), std::move(batch)});
}

void HubCapturePublisher::publish_display_list(const video::DisplayList& message) {
  std::vector<transport::RelayHandle> targets =
      display_targets_ ? display_targets_() : std::vector<transport::RelayHandle>{};
  auto published =
      transport::publish_display_message_blocking(runtime_, std::move(targets), video::DisplayMessage{message});
  if (!published) log_line("relay", "display list not sent: " + published.error());
}

}  // namespace kavlud::host_session
