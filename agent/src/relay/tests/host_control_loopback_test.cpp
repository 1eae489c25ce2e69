#include "common/tests/recording_events.hpp"
#include "relay/frame.hpp"
#include "relay/host_control.hpp"
#include "relay/lane.hpp"
#include "relay/relay_connect.hpp"
#include "relay/tests/lane_test_support.hpp"

#include "relay_node.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <utility>

namespace kavlud {
namespace {
using namespace lane_test;
using namespace boost::asio::experimental::awaitable_operators;
using test_service::TestRelayNode;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct RecordingInput final : HostInputSink {
  std::expected<bool, std::string> dispatch_input_event(std::string_view text, bool control_allowed) override {
    std::lock_guard lock(mutex);
    events.emplace_back(text);
    return control_allowed;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

struct RecordingClipboard final : HostClipboardSink {
  void handle_clipboard_message(std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(payload.begin(), payload.end());
  }
  std::mutex mutex;
  std::vector<Bytes> messages;
};

using testing::RecordingEvents;

// The host's and the viewer's control lanes of session "s-1", paired by the relay.
boost::asio::awaitable<std::pair<OpenedLane, OpenedLane>> open_control_pair(RelayTarget relay) {
  const LaneIdentity host_id{"s-1", "host-dev", std::string(kRoleTarget), std::string(kControlLane)};
  const LaneIdentity viewer_id{"s-1", "viewer-dev", std::string(kRoleInitiator), std::string(kControlLane)};
  const std::optional<std::string> token = "tok-1";
  auto host = co_await connect_relay(relay, host_id, token);
  auto viewer = co_await connect_relay(relay, viewer_id, token);
  if (!host || !viewer) throw std::runtime_error("connect failed");
  auto host_pairing = await_relay_pairing(std::move(*host), quick_limits());
  auto viewer_pairing = await_relay_pairing(std::move(*viewer), quick_limits());
  auto [host_lane, viewer_lane] = co_await (std::move(host_pairing) && std::move(viewer_pairing));
  if (!host_lane || !viewer_lane) throw std::runtime_error("pairing failed");
  co_return std::pair<OpenedLane, OpenedLane>{std::move(*host_lane), std::move(*viewer_lane)};
}

boost::asio::awaitable<void> send_sealed(LaneStream& stream, core::RelayCipher& cipher, std::uint8_t type,
                                         Bytes payload) {
  const Bytes plaintext = encode_relay_frame(type, payload);
  const core::FrameBytes sealed = core::encrypt_relay_frame(cipher, plaintext);
  auto written = co_await stream.write_all(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
  if (!written) throw std::runtime_error(written.error());
}

TEST(HostControlLoopback, ViewerInputAndClipboardReachTheHostThroughTheRelay) {
  TestRelayNode node;
  node.require_token("s-1", "tok-1");
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  SessionKeys keys;
  auto [host_lane, viewer_lane] = runtime.block_on(open_control_pair(RelayTarget{"127.0.0.1", node.port(), false}));

  auto input = std::make_shared<RecordingInput>();
  auto clipboard = std::make_shared<RecordingClipboard>();
  RecordingEvents events;
  auto [bridge_tx, bridge_rx] = make_bridge_queue();
  RelayHandle bridge = make_relay_handle();
  bridge->sender = std::move(bridge_tx);
  HostControlInputs inputs;
  inputs.runtime = &runtime;
  inputs.events = &events;
  inputs.session_id = "s-1";
  inputs.control_allowed = std::make_shared<std::atomic<bool>>(true);
  inputs.capture = std::make_shared<video::CaptureSignals>();
  inputs.bridge = bridge;
  inputs.input = input;
  inputs.clipboard = clipboard;
  inputs.relay_closed_once = std::make_shared<std::atomic<bool>>(true);
  inputs.relay_closed_reporting = std::make_shared<std::atomic<bool>>(true);
  inputs.write_line = [](std::string_view) {};

  FrameReaderState reader(*host_lane.stream, host_lane.pending, keys.host, nullptr);
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  auto body = [](FrameReaderState& r, StopReceiver rx, StopSender tx, HostControlInputs in,
                 std::shared_ptr<std::promise<void>> p) -> boost::asio::awaitable<void> {
    co_await relay_host_control_loop(r, std::move(rx), std::move(tx), std::move(in));
    p->set_value();
  };
  spawn(runtime, "test", body(reader, stop_rx, stop_tx, inputs, done));

  runtime.block_on(send_sealed(*viewer_lane.stream, *keys.viewer, FRAME_INPUT, bytes_of(R"({"type":"move"})")));
  runtime.block_on(send_sealed(*viewer_lane.stream, *keys.viewer, FRAME_CLIPBOARD, bytes_of(R"({"text":"hi"})")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(clipboard->mutex);
    return !clipboard->messages.empty();
  }));
  {
    std::lock_guard lock(input->mutex);
    EXPECT_EQ(input->events, std::vector<std::string>{R"({"type":"move"})"});
  }
  {
    std::lock_guard lock(clipboard->mutex);
    EXPECT_EQ(clipboard->messages, std::vector<Bytes>{bytes_of(R"({"text":"hi"})")});
  }
  auto status = bridge_rx.receive_blocking_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, encode_relay_frame(FRAME_INPUT_STATUS,
                                        bytes_of(R"({"ok":true,"message":"Input accepted by the remote system"})")));

  // The viewer going away ends the loop, which reports the closed relay.
  viewer_lane.stream.reset();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(stop_tx.get());
  EXPECT_EQ(events.names(), std::vector<std::string>{"relay-closed"});
}

}  // namespace
}  // namespace kavlud
