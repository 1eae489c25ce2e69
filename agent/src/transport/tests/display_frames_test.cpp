#include "transport/display_frames.hpp"

#include "common/runtime.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

class DisplayFramesTest : public ::testing::Test {
 protected:
  DisplayFramesTest() : runtime_(RuntimeOptions{2, 2}) {}

  RelayHandle bridge(BridgeReceiver& receiver) {
    auto [tx, rx] = make_bridge_queue();
    RelayHandle handle = make_relay_handle();
    runtime_.block_on(install_bridge_sender(handle, std::move(tx)));
    receiver = std::move(rx);
    return handle;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  static Bytes frame_of(const video::DisplayMessage& message) {
    return encode_relay_frame(FRAME_DISPLAY, video::build_display_message(message).value());
  }

  Runtime runtime_;
};

TEST_F(DisplayFramesTest, ViewerRequestsTravelAsDisplayFrames) {
  BridgeReceiver rx;
  const RelayHandle handle = bridge(rx);
  ASSERT_TRUE(run(send_display_select(handle, 2)));
  ASSERT_TRUE(run(send_display_list_request(handle)));
  EXPECT_EQ(rx.try_receive().value(), frame_of(video::SelectDisplay{2}));
  EXPECT_EQ(rx.try_receive().value(), frame_of(video::DisplayListRequest{}));
  EXPECT_EQ(run(send_display_select(make_relay_handle(), 0)).error(), kBridgeNotRunning);
}

TEST_F(DisplayFramesTest, SendsAHostDisplayList) {
  BridgeReceiver rx;
  const RelayHandle handle = bridge(rx);
  const video::DisplayList list{{video::DisplayInfo{0, 1920, 1080, 0, 0, "Display 1", true}}, 0, false, 7u};
  ASSERT_TRUE(run(send_display_message(handle, list)));
  EXPECT_EQ(rx.try_receive().value(), frame_of(list));
}

TEST_F(DisplayFramesTest, SerialisationErrorsComeBackUnchanged) {
  BridgeReceiver rx;
  const RelayHandle handle = bridge(rx);
  const video::DisplayList bad{{video::DisplayInfo{0, 1, 1, 0, 0, "\xFF", false}}, 0, false, std::nullopt};
  const auto built = video::build_display_message(bad);
  ASSERT_FALSE(built);
  const std::string expected_error = built.error();
  EXPECT_EQ(run(send_display_message(handle, bad)).error(), expected_error);
  EXPECT_EQ(run(publish_display_message({handle}, bad)).error(), expected_error);
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(DisplayFramesTest, PublishSucceedsWhenAnyViewerTakesIt) {
  const video::DisplayMessage list = video::DisplayList{{}, 0, true, std::nullopt};
  BridgeReceiver first;
  BridgeReceiver second;
  const RelayHandle live_a = bridge(first);
  const RelayHandle live_b = bridge(second);

  ASSERT_TRUE(run(publish_display_message({live_a, make_relay_handle(), RelayHandle{}, live_b}, list)));
  EXPECT_EQ(first.try_receive().value(), frame_of(list));
  EXPECT_EQ(second.try_receive().value(), frame_of(list));

  // One viewer's writer gone: the other still gets it.
  second = BridgeReceiver{};
  ASSERT_TRUE(run(publish_display_message({live_b, live_a}, list)));
  EXPECT_EQ(first.try_receive().value(), frame_of(list));
}

TEST_F(DisplayFramesTest, PublishWithoutAnyTakerFailsWithTheLastError) {
  const video::DisplayMessage list = video::DisplayList{};
  EXPECT_EQ(run(publish_display_message({}, list)).error(), kBridgeNotRunning);
  EXPECT_EQ(run(publish_display_message({RelayHandle{}, make_relay_handle()}, list)).error(), kBridgeNotRunning);

  BridgeReceiver rx;
  const RelayHandle closed = bridge(rx);
  rx = BridgeReceiver{};
  EXPECT_EQ(run(publish_display_message({closed, make_relay_handle()}, list)).error(), kBridgeNotRunning);
  EXPECT_EQ(run(publish_display_message({make_relay_handle(), closed}, list)).error(), kRelayChannelClosed);
}

}  // namespace
}  // namespace kavlud::transport
