#include "transport/session_bridge.hpp"

#include "common/log.hpp"
#include "transport/display_frames.hpp"

#include <system_error>
#include <thread>

namespace kavlud::transport {

std::pair<RelayBridge, StopReceiver> make_relay_bridge(bool report_closure) {
  auto [stop, stop_rx] = make_stop_signal();
  RelayBridge bridge{
      std::make_shared<std::atomic<bool>>(report_closure),
      std::move(stop),
      std::make_shared<std::atomic<bool>>(true),
      NamedThread{},
      StopOnDestroy{},
  };
  bridge.stop_on_destroy = StopOnDestroy(bridge.stop);
  return {std::move(bridge), std::move(stop_rx)};
}

BridgeJoiner::BridgeJoiner() : thread_("bridge-join", [this](StopReceiver stop) { run(std::move(stop)); }) {}

BridgeJoiner::~BridgeJoiner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.stop();
}

void BridgeJoiner::join_later(NamedThread worker) {
  {
    std::lock_guard lock(mutex_);
    workers_.push_back(std::move(worker));
  }
  wake_.notify_all();
}

std::size_t BridgeJoiner::pending() const {
  std::lock_guard lock(mutex_);
  return workers_.size() + joining_;
}

void BridgeJoiner::run(StopReceiver) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !workers_.empty(); });
    if (workers_.empty()) return;  // stopping, and every worker joined
    std::vector<NamedThread> batch = std::move(workers_);
    workers_.clear();
    joining_ = batch.size();
    lock.unlock();
    for (NamedThread& worker : batch) worker.stop();
    batch.clear();
    lock.lock();
    joining_ = 0;
  }
}

void drop_relay_bridge(RelayBridge bridge) {
  if (bridge.stop) bridge.stop.set(true);
  if (bridge.worker.joinable()) {
    if (BridgeJoiner* joiner = ProcessInstance<BridgeJoiner>::current()) {
      joiner->join_later(std::move(bridge.worker));
      return;
    }
    try {
      std::thread([worker = std::move(bridge.worker)]() mutable { worker.stop(); }).detach();
    } catch (const std::system_error& error) {
      // The worker went down with the failed start and was joined here: the
      // caller waited for it rather than the process ending.
      log_line("relay", std::string("could not start the bridge join thread: ") + error.what());
    }
  }
}

namespace {

class OwnedRelayBridge final : public DroppableBridge {
 public:
  explicit OwnedRelayBridge(RelayBridge bridge) : bridge_(std::move(bridge)) {}
  OwnedRelayBridge(const OwnedRelayBridge&) = delete;
  OwnedRelayBridge& operator=(const OwnedRelayBridge&) = delete;
  ~OwnedRelayBridge() override { drop_relay_bridge(std::move(bridge_)); }

 private:
  RelayBridge bridge_;
};

}  // namespace

std::unique_ptr<DroppableBridge> make_droppable_bridge(RelayBridge bridge) {
  return std::make_unique<OwnedRelayBridge>(std::move(bridge));
}

std::expected<void, RelaySendError> send_relay_packet_blocking(Runtime& runtime, RelayHandle handle,
                                                               RelayFrameBytes frame) {
  return runtime.block_on(send_relay_packet(std::move(handle), std::move(frame)));
}

std::expected<void, std::string> queue_relay_frame_blocking(Runtime& runtime, RelayHandle handle,
                                                            RelayFrameBytes frame) {
  return runtime.block_on(queue_relay_frame(std::move(handle), std::move(frame)));
}

std::expected<void, std::string> send_display_message_blocking(Runtime& runtime, RelayHandle handle,
                                                               video::DisplayMessage message) {
  return runtime.block_on(send_display_message(std::move(handle), std::move(message)));
}

std::expected<void, std::string> publish_display_message_blocking(Runtime& runtime, std::vector<RelayHandle> handles,
                                                                  video::DisplayMessage message) {
  return runtime.block_on(publish_display_message(std::move(handles), std::move(message)));
}

}  // namespace kavlud::transport
