#include "common/tests/recording_events.hpp"
#include "host_session/host_control.hpp"
#include "host_session/tests/host_sink_fakes.hpp"
#include "transport/frame.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "transport/tests/relay_paired_session.hpp"

#include "relay_node.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <utility>

namespace kavlud::host_session {
namespace {

using namespace lane_test;
using test_service::TestRelayNode;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

using test::RecordingClipboard;
using test::RecordingInput;
using testing::RecordingEvents;

TEST(HostControlLoopback, ViewerInputAndClipboardReachTheHostThroughTheRelay) {
  lane_test::RelayPairedSession relay("s-1", "tok-1");

  auto input = std::make_shared<test::RecordingInput>();
  auto clipboard = std::make_shared<test::RecordingClipboard>();
  RecordingEvents events;
  auto [bridge_tx, bridge_rx] = transport::make_bridge_queue();
  transport::RelayHandle bridge = transport::make_relay_handle();
  bridge->sender = std::move(bridge_tx);
  HostControlInputs inputs;
  inputs.links.runtime = &relay.runtime;
  inputs.links.events = &events;
  inputs.session_id = "s-1";
  inputs.control_allowed = std::make_shared<std::atomic<bool>>(true);
  inputs.links.capture = std::make_shared<video::CaptureSignals>();
  inputs.links.bridge = bridge;
  inputs.sinks = make_host_session_sinks({.input = input, .clipboard = clipboard});
  inputs.relay_closed_once = std::make_shared<std::atomic<bool>>(true);
  inputs.relay_closed_reporting = std::make_shared<std::atomic<bool>>(true);

  transport::FrameReaderState reader(*relay.host_lane.stream, relay.host_lane.pending, relay.keys.host, nullptr);
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  auto body = [](transport::FrameReaderState& r, StopReceiver rx, StopSender tx, HostControlInputs in,
                 std::shared_ptr<std::promise<void>> p) -> boost::asio::awaitable<void> {
    co_await relay_host_control_loop(r, std::move(rx), std::move(tx), std::move(in));
    p->set_value();
  };
  spawn(relay.runtime, "test", body(reader, stop_rx, stop_tx, inputs, done));

  relay.runtime.block_on(
      send_sealed(*relay.viewer_lane.stream, *relay.keys.viewer, transport::FRAME_INPUT,
                  text_bytes(R"({"type":"move"})")));
  relay.runtime.block_on(
      send_sealed(*relay.viewer_lane.stream, *relay.keys.viewer, transport::FRAME_CLIPBOARD,
                  text_bytes(R"({"text":"hi"})")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(clipboard->mutex);
    return !clipboard->messages.empty();
  }));
  EXPECT_EQ(input->seen(), std::vector<std::string>{R"({"type":"move"})"});
  {
    std::lock_guard lock(clipboard->mutex);
    EXPECT_EQ(clipboard->messages, std::vector<Bytes>{text_bytes(R"({"text":"hi"})")});
  }
  auto status = bridge_rx.receive_blocking_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status,
            transport::encode_relay_frame(transport::FRAME_INPUT_STATUS,
                                          text_bytes(R"({"ok":true,"message":"Input accepted by the remote system"})")));

  // The viewer going away ends the loop, which reports the closed relay.
  relay.viewer_lane.stream.reset();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(stop_tx.get());
  EXPECT_EQ(events.names(), std::vector<std::string>{"relay-closed"});
}

}  // namespace
}  // namespace kavlud::host_session
