// The capture writer on a real control lane paired by the test relay, with a
// viewer-side reader that counts video frames and can be slowed down.

#include "host_session/capture_writer.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "transport/tests/relay_paired_session.hpp"
#include "relay_node.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"

#include "common/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kavlud::host_session {
namespace {

using namespace lane_test;
using namespace std::chrono_literals;
using test_service::TestRelayNode;

struct ViewerCount {
  std::atomic<std::uint64_t> video{0};
  std::atomic<bool> throttled{false};
  std::atomic<bool> ended{false};
};

// Reads until the lane ends; while throttled, pauses after each frame so the
// host's socket buffers fill up.
boost::asio::awaitable<void> count_frames(std::shared_ptr<transport::LaneStream> stream,
                                          std::vector<std::uint8_t> pending, std::shared_ptr<core::RelayCipher> cipher,
                                          std::shared_ptr<ViewerCount> count) {
  transport::FrameReaderState reader(*stream, pending, std::move(cipher), nullptr);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::optional<transport::RelayFrame> frame = co_await transport::read_relay_frame(reader);
    if (!frame) break;
    if (frame->type == transport::FRAME_VIDEO) count->video.fetch_add(1);
    if (count->throttled.load()) {
      pause.expires_after(15ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
  count->ended = true;
}

TEST(CaptureWriterLoopback, ASlowReaderMakesTheWriterShedFramesAndItRecoversAfterwards) {
  lane_test::RelayPairedSession relay("s-9", "tok-9");

  auto count = std::make_shared<ViewerCount>();
  count->throttled = true;
  std::shared_ptr<transport::LaneStream> viewer_stream(std::move(relay.viewer_lane.stream));
  spawn(relay.runtime, "test",
        count_frames(viewer_stream, std::move(relay.viewer_lane.pending), relay.keys.viewer, count));

  auto hub = std::make_shared<CaptureHub>();
  auto signals = std::make_shared<video::CaptureSignals>();
  auto counters = std::make_shared<CaptureWriterCounters>();
  auto [bridge_tx, bridge_rx] = transport::make_bridge_queue();
  auto [stop, stop_rx] = make_stop_signal();
  std::atomic<bool> writer_done{false};

  HostCaptureWriterInputs in;
  in.hub = hub;
  in.subscriber = subscribe_capture_hub(*hub);
  in.signals = signals;
  in.counters = counters;
  in.lane = make_stream_capture_lane_sink(std::shared_ptr<transport::LaneStream>(std::move(relay.host_lane.stream)),
                                          relay.keys.host, std::make_shared<AsyncMutex>());
  in.bridge = std::move(bridge_rx);
  in.stop_sender = stop;
  in.stop = stop_rx;
  in.closed = RelayClosedReport{
      {}, std::string("s-9"), std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true)};
  in.limits.frame_tick = 5ms;
  auto writer = [](HostCaptureWriterInputs inputs, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    co_await run_host_capture_writer(std::move(inputs));
    done = true;
  };
  spawn(relay.runtime, "test", writer(std::move(in), writer_done));

  // A stream of large partial updates into a slow reader: the writer blocks
  // in its writes, the hub overwrites, and the capture side is slowed.
  const std::vector<std::uint8_t> big = test::partial_batch(1, 1U << 20);
  std::uint64_t published = 0;
  ASSERT_TRUE(eventually([&] {
    publish_capture_frame(*hub, big);
    ++published;
    std::this_thread::sleep_for(1ms);
    return signals->frame_rate_level.load() >= 2;
  }));
  EXPECT_GT(counters->frames_coalesced.load(), 0U);
  EXPECT_TRUE(signals->keyframe_requested.load());

  // The reader catches up; paced small frames all arrive and every twenty
  // of them take the level one step down, back to the full rate.
  count->throttled = false;
  const std::vector<std::uint8_t> small = test::partial_batch(2, 256);
  ASSERT_TRUE(eventually(
      [&] {
        const std::uint64_t before = count->video.load();
        publish_capture_frame(*hub, small);
        if (!eventually([&] { return count->video.load() > before; }, 2000ms)) return true;
        return signals->frame_rate_level.load() == 0;
      },
      10'000ms));
  EXPECT_EQ(signals->frame_rate_level.load(), 0);
  EXPECT_LT(count->video.load(), published + 200);

  stop.set(true);
  ASSERT_TRUE(eventually([&] { return writer_done.load() && count->ended.load(); }));
  EXPECT_FALSE(capture_hub_is_active(*hub));
}

}  // namespace
}  // namespace kavlud::host_session
