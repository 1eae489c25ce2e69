#include "transport/session_bridge.hpp"

#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace kavlud::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(RelayBridge, DroppingWithoutAWorkerStopsEveryReceiver) {
  auto [bridge, first] = make_relay_bridge(true);
  StopReceiver second = bridge.stop.subscribe();
  EXPECT_TRUE(bridge.report_closure->load());
  EXPECT_TRUE(bridge.closure_pending->load());
  EXPECT_FALSE(stop_requested(first));
  drop_relay_bridge(std::move(bridge));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST(RelayBridge, DroppingNeverWaitsForTheWorker) {
  auto [bridge, stop] = make_relay_bridge(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  std::future<void> worker_done = finished.get_future();
  bridge.worker = NamedThread("relay-viewer", [stop = std::move(stop), released, &finished](StopReceiver) mutable {
    (void)wait_for_stop_blocking(stop, 10s);
    released.wait();  // still running after drop_relay_bridge has returned
    finished.set_value();
  });
  drop_relay_bridge(std::move(bridge));
  EXPECT_EQ(worker_done.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(worker_done.wait_for(10s), std::future_status::ready);
}

// With the process's joiner in place the dropped worker goes to it: the drop
// returns at once, and destroying the joiner waits for the worker.
TEST(RelayBridge, TheJoinerJoinsDroppedWorkersAndWaitsForThemWhenDestroyed) {
  std::atomic<bool> finished{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    ProcessInstance<BridgeJoiner> joiner;
    auto [bridge, stop] = make_relay_bridge(false);
    bridge.worker = NamedThread("relay-viewer", [stop = std::move(stop), released, &finished](StopReceiver) mutable {
      (void)wait_for_stop_blocking(stop, 10s);
      released.wait();
      finished = true;
    });
    drop_relay_bridge(std::move(bridge));
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(joiner->pending(), 1u);
    release.set_value();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ProcessInstance<BridgeJoiner>::current(), nullptr);
}

TEST(RelayBridge, DestroyingItStopsAWorkerThatHoldsItsOwnStopSender) {
  std::atomic<bool> saw_stop{false};
  {
    auto [bridge, stop] = make_relay_bridge(false);
    // Like the viewer's relay thread, the worker keeps a sender of the
    // bridge's stop signal, so the signal never closes on its own.
    StopSender own_sender = bridge.stop;
    bridge.worker =
        NamedThread("relay-viewer", [stop = std::move(stop), own_sender = std::move(own_sender), &saw_stop](
                                        StopReceiver) mutable { saw_stop = wait_for_stop_blocking(stop, 10s); });
  }
  EXPECT_TRUE(saw_stop.load());
}

TEST(RelayBridge, TheApplicationWideSlotDropsItOnRelease) {
  auto [bridge, stop] = make_relay_bridge(true);
  std::unique_ptr<DroppableBridge> held = make_droppable_bridge(std::move(bridge));
  EXPECT_FALSE(stop_requested(stop));
  held.reset();
  EXPECT_TRUE(stop.get());
}

class BlockingEntriesTest : public ::testing::Test {
 protected:
  BlockingEntriesTest() : runtime_(RuntimeOptions{2, 1}) {}

  RelayHandle bridge(BridgeReceiver& rx, std::size_t capacity) {
    auto [tx, receiver] = make_bridge_queue(capacity);
    rx = std::move(receiver);
    RelayHandle handle = make_relay_handle();
    runtime_.block_on(install_bridge_sender(handle, std::move(tx)));
    return handle;
  }

  Runtime runtime_;
};

TEST_F(BlockingEntriesTest, APlainThreadLearnsWhenItsFrameWasDropped) {
  BridgeReceiver rx;
  const RelayHandle handle = bridge(rx, 1);
  const Bytes cursor = encode_relay_frame(FRAME_CURSOR, Bytes{'{', '}'});
  EXPECT_TRUE(send_relay_packet_blocking(runtime_, handle, cursor));
  const auto dropped = send_relay_packet_blocking(runtime_, handle, cursor);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, RelaySendFailure::full);
  EXPECT_EQ(rx.size(), 1u);

  const auto not_running = send_relay_packet_blocking(runtime_, make_relay_handle(), cursor);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().text, kBridgeNotRunning);
}

TEST_F(BlockingEntriesTest, QueuedFramesAndDisplayListsArrive) {
  BridgeReceiver rx;
  const RelayHandle handle = bridge(rx, 4);
  const Bytes frame = encode_relay_frame(FRAME_CURSOR, Bytes{1});
  EXPECT_TRUE(queue_relay_frame_blocking(runtime_, handle, frame));
  const video::DisplayList list{{}, 0, true, std::nullopt};
  EXPECT_TRUE(send_display_message_blocking(runtime_, handle, list));

  BridgeReceiver gone;
  const RelayHandle closed = bridge(gone, 4);
  gone = {};
  EXPECT_TRUE(publish_display_message_blocking(runtime_, {closed, handle}, list));
  EXPECT_EQ(publish_display_message_blocking(runtime_, {}, list).error(), kBridgeNotRunning);
  EXPECT_EQ(queue_relay_frame_blocking(runtime_, closed, frame).error(), kRelayChannelClosed);

  EXPECT_EQ(rx.try_receive().value(), frame);
  EXPECT_EQ(rx.try_receive().value().at(0), FRAME_DISPLAY);
  EXPECT_EQ(rx.try_receive().value().at(0), FRAME_DISPLAY);
  EXPECT_FALSE(rx.try_receive());
}

}  // namespace
}  // namespace kavlud::transport
