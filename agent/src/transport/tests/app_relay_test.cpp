#include "transport/app_relay.hpp"

#include "common/runtime.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

namespace kavlud::transport {
namespace {

struct RecordingBridge final : DroppableBridge {
  explicit RecordingBridge(bool& dropped) : dropped_(dropped) {}
  ~RecordingBridge() override { dropped_ = true; }
  bool& dropped_;
};

TEST(StopRelayBridge, DropsTheBridgeEmptiesBothHandlesAndMovesTheGeneration) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  AppRelayState state;
  bool dropped = false;
  state.bridge = std::make_unique<RecordingBridge>(dropped);
  auto [tx, rx] = make_bridge_queue();
  state.handles[0]->sender = tx;
  state.handles[1]->sender = tx;
  tx = BridgeSender();
  const std::uint64_t before = relay_stop_generation().load();
  runtime.block_on(stop_relay_bridge(state));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(relay_stop_generation().load(), before + 1);
  EXPECT_FALSE(state.handles[0]->sender);
  EXPECT_FALSE(state.handles[1]->sender);
  EXPECT_TRUE(rx.is_closed());  // the last sender went with the handles
}

}  // namespace
}  // namespace kavlud::transport
