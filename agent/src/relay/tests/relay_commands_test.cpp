#include "relay/relay_commands.hpp"

#include "common/runtime.hpp"
#include "relay/frame.hpp"

#include <gtest/gtest.h>

namespace kavlud {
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

TEST(RelayCommands, KeyframeRequestCountsEvenWithoutABridge) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::atomic<std::uint64_t> sent{0};
  auto handle = make_relay_handle();
  auto result = runtime.block_on(relay_request_keyframe(handle, &sent));
  EXPECT_EQ(result.error(), "The bridge is not running");
  EXPECT_EQ(sent.load(), 1u);
  auto [tx, rx] = make_bridge_queue();
  handle->sender = tx;
  ASSERT_TRUE(runtime.block_on(relay_request_keyframe(handle, &sent)));
  EXPECT_EQ(rx.try_receive().value(), encode_relay_frame(FRAME_KEYFRAME_REQUEST, {}));
}

TEST(RelayCommands, ReconnectVideoLanesChangesTheSessionsSignalOnce) {
  auto [signal, lanes] = make_reconnect_signal();
  const ReconnectSignalLookup lookup = [&](const std::string& session) -> std::optional<ReconnectSender> {
    if (session == "s-1") return signal;
    return std::nullopt;
  };
  EXPECT_EQ(reconnect_video_lanes(std::nullopt, std::nullopt, lookup).error(), "No active session");
  EXPECT_EQ(reconnect_video_lanes("s-2", std::nullopt, lookup).error(), "Session video lane is missing");
  ASSERT_TRUE(reconnect_video_lanes(std::nullopt, "s-1", lookup));
  EXPECT_TRUE(lanes.has_changed());
  EXPECT_EQ(lanes.get(), 1u);
  EXPECT_EQ(relay_port_missing(std::nullopt).error(), "Relay port is missing");
  EXPECT_EQ(relay_port_missing(7).value(), 7);
}

}  // namespace
}  // namespace kavlud
