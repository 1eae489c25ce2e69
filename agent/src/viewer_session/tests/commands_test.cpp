#include "viewer_session/commands.hpp"

#include "common/runtime.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

namespace kavlud::viewer_session {
namespace {

TEST(RelayCommands, KeyframeRequestCountsEvenWithoutABridge) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::atomic<std::uint64_t> sent{0};
  auto handle = transport::make_relay_handle();
  auto result = runtime.block_on(relay_request_keyframe(handle, &sent));
  EXPECT_EQ(result.error(), "The bridge is not running");
  EXPECT_EQ(sent.load(), 1u);
  auto [tx, rx] = transport::make_bridge_queue();
  handle->sender = tx;
  ASSERT_TRUE(runtime.block_on(relay_request_keyframe(handle, &sent)));
  EXPECT_EQ(rx.try_receive().value(), transport::encode_relay_frame(transport::FRAME_KEYFRAME_REQUEST, {}));
}

TEST(RelayCommands, ReconnectVideoLanesChangesTheSessionsSignalOnce) {
  auto [signal, lanes] = transport::make_reconnect_signal();
  const ReconnectSignalLookup lookup = [&](const std::string& session) -> std::optional<transport::ReconnectSender> {
    if (session == "s-1") return signal;
    return std::nullopt;
  };
  EXPECT_EQ(reconnect_video_lanes(std::nullopt, std::nullopt, lookup).error(), "No active session");
  EXPECT_EQ(reconnect_video_lanes("s-2", std::nullopt, lookup).error(), "Session video lane is missing");
  ASSERT_TRUE(reconnect_video_lanes(std::nullopt, "s-1", lookup));
  EXPECT_TRUE(lanes.has_changed());
  EXPECT_EQ(lanes.get(), 1u);
}

}  // namespace
}  // namespace kavlud::viewer_session
