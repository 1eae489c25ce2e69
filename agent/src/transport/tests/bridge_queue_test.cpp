#include "transport/bridge_queue.hpp"

#include "common/runtime.hpp"
#include "transport/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace kavlud::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kCallerText = "The input event is too large";

class BridgeQueueTest : public ::testing::Test {
 protected:
  BridgeQueueTest() : runtime_(RuntimeOptions{2, 4}) {}

  // A running bridge: the handle holds the sender, the test keeps the receiver.
  BridgeReceiver start_bridge(RelayHandle& handle, std::size_t capacity = kBridgeQueueCapacity) {
    auto [tx, rx] = make_bridge_queue(capacity);
    handle = make_relay_handle();
    runtime_.block_on(install_bridge_sender(handle, std::move(tx)));
    return std::move(rx);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), std::move(task), asio::use_future);
  }

  Runtime runtime_;
};

TEST_F(BridgeQueueTest, WaitingSendQueuesTheBuiltFrame) {
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle);
  ASSERT_TRUE(run(send_relay_frame(handle, FRAME_KEYFRAME_REQUEST, {}, kKeyframeRequestTooLarge)));
  ASSERT_TRUE(run(send_relay_frame(handle, FRAME_INPUT, Bytes{'{', '}'}, kCallerText)));
  EXPECT_EQ(rx.try_receive().value(), (Bytes{0x04, 0, 0, 0, 0}));
  EXPECT_EQ(rx.try_receive().value(), (Bytes{0x02, 0, 0, 0, 2, '{', '}'}));
}

TEST_F(BridgeQueueTest, SizeLimitsOfEverySender) {
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle);

  EXPECT_TRUE(run(send_relay_frame(handle, FRAME_INPUT, Bytes(kMaxRelayPayload), kCallerText)));
  EXPECT_EQ(rx.try_receive().value().size(), kMaxRelayFrameSize);
  auto refused = run(send_relay_frame(handle, FRAME_INPUT, Bytes(kMaxRelayPayload + 1), kCallerText));
  EXPECT_EQ(refused.error(), kCallerText);

  EXPECT_TRUE(run(queue_relay_frame(handle, Bytes(kMaxRelayFrameSize))));
  EXPECT_EQ(run(queue_relay_frame(handle, Bytes(kMaxRelayFrameSize + 1))).error(), kPacketTooLarge);

  EXPECT_TRUE(run(send_relay_packet(handle, Bytes(kMaxRelayFrameSize))));
  auto packet = run(send_relay_packet(handle, Bytes(kMaxRelayFrameSize + 1)));
  EXPECT_EQ(packet.error().kind, RelaySendFailure::too_large);
  EXPECT_EQ(packet.error().text, kPacketTooLarge);

  EXPECT_EQ(run(send_file_transfer_packet(handle, FRAME_FILE_META, Bytes(kMaxRelayPayload + 1))).error(),
            kFileTransferPacketTooLarge);
  EXPECT_EQ(run(send_clipboard_frame(handle, Bytes(kMaxRelayPayload + 1))).error().text, kClipboardPayloadTooLarge);
  EXPECT_EQ(rx.size(), 2u);  // the refused frames never reached the queue
}

TEST_F(BridgeQueueTest, TooLargeIsJudgedBeforeTheSlot) {
  const RelayHandle no_bridge = make_relay_handle();
  EXPECT_EQ(run(send_relay_frame(no_bridge, FRAME_INPUT, Bytes(kMaxRelayPayload + 1), kCallerText)).error(),
            kCallerText);
  EXPECT_EQ(run(send_relay_packet(no_bridge, Bytes(kMaxRelayFrameSize + 1))).error().text, kPacketTooLarge);
}

TEST_F(BridgeQueueTest, NoBridgeMeansNotRunning) {
  for (const RelayHandle& handle : {RelayHandle{}, make_relay_handle()}) {
    EXPECT_EQ(run(send_relay_frame(handle, FRAME_KEYFRAME_REQUEST, {}, kKeyframeRequestTooLarge)).error(),
              kBridgeNotRunning);
    EXPECT_EQ(run(queue_relay_frame(handle, encode_relay_frame(FRAME_DISPLAY, {}))).error(), kBridgeNotRunning);
    EXPECT_EQ(run(send_file_transfer_packet(handle, FRAME_FILE_DONE, {})).error(), kBridgeNotRunning);
    auto packet = run(send_relay_packet(handle, encode_relay_frame(FRAME_CURSOR, {})));
    EXPECT_EQ(packet.error().kind, RelaySendFailure::not_running);
    EXPECT_EQ(packet.error().text, kBridgeNotRunning);
  }

  // A stopped bridge is empty again.
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle);
  run(clear_bridge_sender(handle));
  EXPECT_TRUE(rx.is_closed());  // the slot held the only sender
  EXPECT_EQ(run(send_relay_packet(handle, encode_relay_frame(FRAME_CURSOR, {}))).error().kind,
            RelaySendFailure::not_running);
}

TEST_F(BridgeQueueTest, WriterGoneMeansChannelClosed) {
  RelayHandle handle;
  { BridgeReceiver rx = start_bridge(handle); }
  EXPECT_EQ(run(send_relay_frame(handle, FRAME_INPUT, Bytes{'x'}, kCallerText)).error(), kRelayChannelClosed);
  EXPECT_EQ(run(queue_relay_frame(handle, encode_relay_frame(FRAME_DISPLAY, {}))).error(), kRelayChannelClosed);
  auto packet = run(send_relay_packet(handle, encode_relay_frame(FRAME_CURSOR, {})));
  EXPECT_EQ(packet.error().kind, RelaySendFailure::closed);
  EXPECT_EQ(packet.error().text, kRelayChannelClosed);
}

TEST_F(BridgeQueueTest, FullQueueDropsNonWaitingFramesAndSaysSo) {
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(run(send_relay_packet(handle, encode_relay_frame(FRAME_CURSOR, Bytes{static_cast<std::uint8_t>(i)}))));
  }
  auto dropped = run(send_relay_packet(handle, encode_relay_frame(FRAME_CURSOR, Bytes{0xEE})));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, RelaySendFailure::full);
  EXPECT_EQ(dropped.error().text, kRelayChannelFull);
  EXPECT_EQ(run(send_clipboard_frame(handle, Bytes{'t'})).error().kind, RelaySendFailure::full);

  // Only the 64 accepted frames are delivered, in order.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(rx.try_receive().value().back(), i);
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);
}

TEST_F(BridgeQueueTest, WaitingSendWaitsForTheWriterWithoutHoldingTheSlot) {
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle, 2);
  ASSERT_TRUE(run(queue_relay_frame(handle, encode_relay_frame(FRAME_DISPLAY, Bytes{1}))));
  ASSERT_TRUE(run(queue_relay_frame(handle, encode_relay_frame(FRAME_DISPLAY, Bytes{2}))));

  auto waiting = start(send_relay_frame(handle, FRAME_INPUT, Bytes{3}, kCallerText));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);

  // The slot is free while that sender waits: a non-waiting send completes
  // (and reports the full queue) instead of queueing behind it.
  EXPECT_EQ(run(send_relay_packet(handle, encode_relay_frame(FRAME_CURSOR, {}))).error().kind, RelaySendFailure::full);

  EXPECT_EQ(rx.try_receive().value().back(), 1);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(rx.try_receive().value().back(), 2);
  EXPECT_EQ(rx.try_receive().value(), (Bytes{0x02, 0, 0, 0, 1, 3}));
}

TEST_F(BridgeQueueTest, WaitingSenderLearnsWhenTheWriterGoes) {
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle, 1);
  ASSERT_TRUE(run(queue_relay_frame(handle, encode_relay_frame(FRAME_DISPLAY, {}))));
  auto waiting = start(queue_relay_frame(handle, encode_relay_frame(FRAME_DISPLAY, Bytes{9})));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  rx = BridgeReceiver{};  // the writer ends
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), kRelayChannelClosed);
}

TEST_F(BridgeQueueTest, RestartReplacesTheSenderAndClosesTheOldQueue) {
  RelayHandle handle;
  BridgeReceiver first = start_bridge(handle);
  auto [tx, second] = make_bridge_queue();
  run(install_bridge_sender(handle, std::move(tx)));
  EXPECT_TRUE(first.is_closed());
  ASSERT_TRUE(run(send_file_transfer_packet(handle, FRAME_FILE_ACK, Bytes{'a'})));
  EXPECT_EQ(second.try_receive().value(), (Bytes{FRAME_FILE_ACK, 0, 0, 0, 1, 'a'}));
  EXPECT_EQ(first.try_receive().error(), ReceiveError::closed);
}

TEST_F(BridgeQueueTest, BackgroundThumbnailIsCheckedThenSentWithoutWaiting) {
  RelayHandle handle;
  BridgeReceiver rx = start_bridge(handle);
  auto jpeg = [](std::size_t size, std::uint8_t second) {
    Bytes b(size, 0);
    b[0] = 0xFF;
    b[1] = second;
    return b;
  };
  for (const Bytes& bad : {jpeg(3, 0xD8), jpeg(262'145, 0xD8), jpeg(1000, 0xD9)}) {
    auto result = run(send_background_thumbnail(handle, bad));
    EXPECT_EQ(result.error().kind, RelaySendFailure::invalid);
    EXPECT_EQ(result.error().text, kInvalidBackgroundThumbnail);
  }
  ASSERT_TRUE(run(send_background_thumbnail(handle, jpeg(262'144, 0xD8))));
  const Bytes frame = rx.try_receive().value();
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{FRAME_BACKGROUND, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD8}));
  EXPECT_EQ(frame.size(), 5u + 262'144u);
  EXPECT_EQ(rx.size(), 0u);
}

}  // namespace
}  // namespace kavlud::transport
