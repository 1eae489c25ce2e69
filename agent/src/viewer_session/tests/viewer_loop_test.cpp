#include "viewer_session/viewer_loop.hpp"

#include "common/tests/recording_events.hpp"
#include "transport/tests/frame_reader_test_support.hpp"
#include "transport/frame.hpp"
#include "transport/app_relay.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"
#include "viewer_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace kavlud::viewer_session {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Hands out the bytes it was given, then either ends the stream or waits
// until cancelled.
struct ScriptedStream final : transport::LaneStream {
  explicit ScriptedStream(asio::io_context& io) : socket(io), hold(io) {}
  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (!chunks.empty()) {
      Bytes chunk = std::move(chunks.front());
      chunks.pop_front();
      std::copy(chunk.begin(), chunk.end(), buffer.begin());
      co_return chunk.size();
    }
    if (end_after_script) co_return std::size_t{0};
    hold.expires_at(asio::steady_timer::time_point::max());
    co_await hold.async_wait(asio::use_awaitable);
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
  void shutdown_write() noexcept override {}
  void close() noexcept override {}
  asio::ip::tcp::socket& tcp_socket() noexcept override { return socket; }

  asio::ip::tcp::socket socket;
  asio::steady_timer hold;
  std::deque<Bytes> chunks;
  bool end_after_script = true;
};

using testing::RecordingEvents;

using test::CountingDecoder;
using test::NullSinks;

Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

constexpr std::string_view kList =
    R"({"type":"display_list","active":0,"screen_locked":false,"displays":[{"index":0,"width":128,"height":64,"origin_x":0,"origin_y":0,"label":"Display 1","primary":true}]})";

class ViewerLoopTest : public ::testing::Test {
 protected:
  ViewerLoopTest() {
    auto [stop_tx, stop_rx] = make_stop_signal();
    stop_ = stop_tx;
    auto [vtx, vrx] = make_channel<VideoPacketBytes>(4);
    video_tx_ = vtx;
    auto [btx, brx] = transport::make_bridge_queue();
    bridge_rx_ = std::move(brx);
    bridge_->sender = btx;
    inputs_.events = events_;
    inputs_.session_id = "s";
    inputs_.stream = stream_;
    inputs_.cipher = peers_.reader;
    inputs_.counters = counters_;
    inputs_.gate = gate_;
    inputs_.bridge = bridge_;
    inputs_.video = std::move(vrx);
    inputs_.stop_sender = stop_tx;
    inputs_.stop = stop_rx;
    inputs_.running = running_;
    inputs_.start_generation = transport::relay_stop_generation().load();
    inputs_.decoder = decoder_;
    inputs_.sinks = std::make_shared<test::NullSinks>();
  }
  void host_sends(std::uint8_t type, const Bytes& payload) { stream_->chunks.push_back(peers_.seal(type, payload)); }
  ViewerLoopEnd run() {
    auto done = asio::co_spawn(io_, relay_viewer_receive_loop(std::move(inputs_)), asio::use_future);
    io_.run_for(std::chrono::seconds(5));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return done.get();
  }

  asio::io_context io_;
  testing::LanePeers peers_;  // the host seals with writer, the viewer opens with reader
  std::shared_ptr<ScriptedStream> stream_ = std::make_shared<ScriptedStream>(io_);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<ViewerCounters> counters_ = std::make_shared<ViewerCounters>();
  std::shared_ptr<displays::DisplayGate> gate_ = std::make_shared<displays::DisplayGate>();
  std::shared_ptr<test::CountingDecoder> decoder_ = std::make_shared<test::CountingDecoder>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  transport::RelayHandle bridge_ = transport::make_relay_handle();
  transport::BridgeReceiver bridge_rx_;
  Sender<VideoPacketBytes> video_tx_;
  StopSender stop_;
  ViewerLoopInputs inputs_;
};

TEST_F(ViewerLoopTest, ControlLaneFramesFlowThroughTheGateAndALostLaneReportsOnce) {
  host_sends(transport::FRAME_KEEPALIVE, {});
  host_sends(transport::FRAME_VIDEO, test::full_frame_batch(1, 2));  // gate still closed: dropped
  host_sends(transport::FRAME_DISPLAY, text(kList));
  host_sends(transport::FRAME_VIDEO, test::full_frame_batch(2, 2));
  host_sends(transport::FRAME_SEQUENCE_FLOOR, {0, 0, 0, 4});
  host_sends(transport::FRAME_VIDEO, test::partial_batch(5));  // held back
  host_sends(transport::FRAME_VIDEO, test::partial_batch(3));  // held back, older than the keyframe
  host_sends(transport::FRAME_VIDEO, test::full_frame_batch(4, 2));
  host_sends(transport::FRAME_VIDEO, test::partial_batch(6));
  EXPECT_EQ(run(), ViewerLoopEnd::lost);
  EXPECT_EQ(decoder_->presented, (std::vector<std::uint32_t>{2, 4, 5, 6}));
  EXPECT_EQ(events_->count("relay-display"), 1u);
  EXPECT_EQ(events_->count("relay-closed"), 1u);
  EXPECT_FALSE(running_->load());
  EXPECT_TRUE(stop_.subscribe().get());
}

TEST_F(ViewerLoopTest, VideoLanePacketsAreNeverHeldBackAndClearTheFirstVideoSlot) {
  auto slot = std::make_shared<FirstVideoSlot>();
  slot->token = 7;
  inputs_.first_video = slot;
  inputs_.first_video_token = 7;
  const std::vector<video::DisplayInfo> displays{video::DisplayInfo{0, 128, 64, 0, 0, "Display 1", true}};
  ASSERT_TRUE(gate_->apply_display_list_to_gate(0, displays, false, std::nullopt));
  stream_->end_after_script = false;
  host_sends(transport::FRAME_SEQUENCE_FLOOR, {0, 0, 0, 9});
  ASSERT_EQ(video_tx_.try_send(test::full_frame_batch(1, 2)), SendStatus::sent);
  ASSERT_EQ(video_tx_.try_send(test::partial_batch(2)), SendStatus::sent);
  video_tx_ = Sender<VideoPacketBytes>();  // the lanes are gone
  EXPECT_EQ(run(), ViewerLoopEnd::lost);
  EXPECT_EQ(decoder_->presented, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(slot->token);
  EXPECT_EQ(events_->count("relay-closed"), 1u);
}

TEST_F(ViewerLoopTest, AStoppedViewerEndsWithoutAnyReport) {
  stream_->end_after_script = false;
  asio::steady_timer later(io_, std::chrono::milliseconds(20));
  later.async_wait([this](boost::system::error_code) { stop_.set(true); });
  EXPECT_EQ(run(), ViewerLoopEnd::stopped);
  EXPECT_EQ(events_->count("relay-closed"), 0u);
  EXPECT_FALSE(running_->load());
}

TEST_F(ViewerLoopTest, AMovedStopGenerationTurnsALostLaneIntoAStop) {
  inputs_.start_generation = transport::relay_stop_generation().load() - 1;
  EXPECT_EQ(run(), ViewerLoopEnd::stopped);
  EXPECT_EQ(events_->total(), 0u);
}

// The start sends the first list and keyframe requests itself; the tick's
// first requests come one interval later, and again on every tick while
// the gate is not presenting.
TEST_F(ViewerLoopTest, TickRequestsStartOneIntervalAfterTheStart) {
  inputs_.limits.tick = std::chrono::milliseconds(20);
  stream_->end_after_script = false;
  asio::steady_timer later(io_, std::chrono::milliseconds(30));  // one tick, before the second is due
  later.async_wait([this](boost::system::error_code) { stop_.set(true); });
  EXPECT_EQ(run(), ViewerLoopEnd::stopped);
  std::vector<std::uint8_t> sent;
  while (auto frame = bridge_rx_.try_receive()) sent.push_back((*frame)[0]);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{transport::FRAME_DISPLAY, transport::FRAME_KEYFRAME_REQUEST}));
  EXPECT_EQ(counters_->keyframe_requests_sent.load(), 0u);  // the tick's request is not counted
}

TEST_F(ViewerLoopTest, AGateClosedTooLongFailsTheViewer) {
  auto now = displays::DisplayGate::Clock::now();
  inputs_.gate = std::make_shared<displays::DisplayGate>(displays::DisplayGateLimits{std::chrono::milliseconds(0)},
                                                         [now] { return now - std::chrono::seconds(1); });
  // The gate counts as closed from a switch away from a shown display.
  const std::vector<video::DisplayInfo> displays{video::DisplayInfo{0, 128, 64, 0, 0, "Display 1", true}};
  ASSERT_TRUE(inputs_.gate->apply_display_list_to_gate(0, displays, false, std::nullopt));
  ASSERT_TRUE(inputs_.gate->present_if_current(inputs_.gate->display_gate_generation(), 0, [](int) {}));
  inputs_.gate->begin_display_switch(1);
  stream_->end_after_script = false;
  EXPECT_EQ(run(), ViewerLoopEnd::failed);
  ASSERT_EQ(events_->count("relay-viewer-failed"), 1u);
  EXPECT_EQ(events_->named("relay-viewer-failed")[0]["error"], kViewerFailedText);
  EXPECT_EQ(events_->count("relay-closed"), 0u);
}

}  // namespace
}  // namespace kavlud::viewer_session
