#pragma once
// The capture loop's publisher on top of the capture hub: batches go into the
// hub, the display list to the bridges of the sessions that show it.

#include "common/runtime.hpp"
#include "host_session/capture_hub.hpp"
#include "transport/bridge_queue.hpp"
#include "video/capture_publisher.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kavlud::host_session {

class HubCapturePublisher final : public video::CapturePublisher {
 public:
  // The handles the display list goes to, asked for at each publication.
  using DisplayTargets = std::function<std::vector<transport::RelayHandle>()>;

  // `runtime` is the capture thread's own; it must outlive the publisher.
  HubCapturePublisher(std::shared_ptr<CaptureHub> hub, Runtime& runtime, DisplayTargets display_targets);

  [[nodiscard]] bool has_subscriber() override;
  [[nodiscard]] std::expected<void, video::PushRefused> push(video::CapturedBatch batch) override;
  // The buffer the hub's writers gave back last.
  [[nodiscard]] std::vector<std::uint8_t> packet_storage() override;
  // A failure is logged; the capture loop republishes the list anyway.
  void publish_display_list(const video::DisplayList& message) override;

 private:
  std::shared_ptr<CaptureHub> hub_;
  Runtime& runtime_;
  DisplayTargets display_targets_;
  // Set once the first batch went into the hub; the capture thread's own.
  bool first_pushed_ = false;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

}  // namespace kavlud::host_session
