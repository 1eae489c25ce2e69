// A whole session over a control lane paired by the test relay, sealed both
// ways: the host's capture threads send what is published into its capture
// hub, and the viewer started on the other end shows it through its display
// gate; the viewer's input and clipboard frames reach the host's control
// loop, whose answers come back to the viewer.

#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "host_session/host_capture_threads.hpp"
#include "host_session/host_control.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "host_session/tests/host_sink_fakes.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "viewer_session/viewer_thread.hpp"
#include "relay_node.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"
#include "viewer_test_support.hpp"

#include "common/runtime.hpp"
#include "common/tests/recording_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::viewer_session {
namespace {

using namespace lane_test;
using namespace std::chrono_literals;
using test_service::TestRelayNode;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSession = "s-7";

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

using test::CountingDecoder;
using test::NullSinks;
using test::RecordingClipboard;
using test::RecordingInput;
using test::StopViewerOnExit;
using testing::RecordingEvents;

// One display of the fixtures' frame size; selecting any other fails.
struct OneDisplay final : host_session::HostDisplayControl {
  std::vector<video::DisplayInfo> list_capture_displays() override {
    return {video::DisplayInfo{0, test::kFrameWidth, test::kFrameHeight, 0, 0, "Display 1", true}};
  }
  std::uint32_t selected_display_index() override { return 0; }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    selections.fetch_add(1);
    if (index != 0) return std::unexpected(std::string("no such display"));
    return {};
  }
  std::atomic<int> selections{0};
};

boost::asio::awaitable<void> run_host_control(std::shared_ptr<transport::LaneStream> stream, Bytes pending,
                                              std::shared_ptr<core::RelayCipher> cipher,
                                              host_session::HostControlLoopStart start,
                                              host_session::HostControlInputs inputs,
                                              std::shared_ptr<std::atomic<bool>> done) {
  transport::FrameReaderState reader(*stream, pending, std::move(cipher), nullptr);
  StopReceiver stop = std::move(start.stop);
  StopSender stop_sender = std::move(start.stop_sender);
  co_await host_session::relay_host_control_loop(reader, std::move(stop), std::move(stop_sender), std::move(inputs));
  done->store(true);
}

TEST(ViewerStartLoopback, HubPacketsReachTheViewersDecoderInOrderAndViewerFramesReachTheHost) {
  test_service::TestRelayNode node;
  node.require_token(kSession, "tok-7");
  // Ahead of the runtime: the host's control loop holds it by pointer.
  auto host_events = std::make_shared<RecordingEvents>();
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  auto [host_lane, viewer_lane] = runtime.block_on(
      lane_test::pair_control_lanes(transport::RelayTarget{"127.0.0.1", node.port(), false}, kSession, "tok-7"));

  // The host: capture writer and control loop on the paired lane.
  auto hub = std::make_shared<host_session::CaptureHub>();
  auto signals = std::make_shared<video::CaptureSignals>();
  auto input = std::make_shared<test::RecordingInput>();
  auto clipboard = std::make_shared<test::RecordingClipboard>();
  auto displays = std::make_shared<OneDisplay>();
  auto control_done = std::make_shared<std::atomic<bool>>(false);

  host_session::HostCaptureThreadsInputs host;
  host.connection = std::move(host_lane.stream);
  host.send_cipher = keys.host;
  host.session_id = kSession;
  host.hub = hub;
  host.signals = signals;
  host.counters = std::make_shared<host_session::CaptureWriterCounters>();
  host.writer_limits.frame_tick = 5ms;
  host.writer_limits.first_frame_wait = 1ms;  // there are no video lanes to wait for
  host.hooks.spawn_control_loop = [&, pending = host_lane.pending](boost::asio::any_io_executor executor,
                                                                   host_session::HostControlLoopStart start) {
    host_session::HostControlInputs in;
    in.links.runtime = &runtime;
    in.links.events = host_events.get();
    in.session_id = kSession;
    in.control_allowed = std::make_shared<std::atomic<bool>>(true);
    in.links.capture = signals;
    in.links.bridge = start.slot;
    in.sinks =
        host_session::make_host_session_sinks({.input = input, .clipboard = clipboard, .displays = displays});
    in.relay_closed_once = start.closure_pending;
    in.relay_closed_reporting = start.report_closure;
    std::shared_ptr<transport::LaneStream> stream = start.read_half.stream;
    spawn(executor, "test",
          run_host_control(std::move(stream), pending, keys.host, std::move(start), std::move(in), control_done));
  };
  auto host_started = host_session::start_host_capture_threads(runtime.executor(), std::move(host));
  ASSERT_TRUE(host_started.has_value()) << host_started.error();

  // The viewer on the other end of the lane.
  auto viewer_events = std::make_shared<RecordingEvents>();
  auto decoder = std::make_shared<test::CountingDecoder>(test::kFrameWidth, test::kFrameHeight);
  auto counters = std::make_shared<ViewerCounters>();
  auto metrics = std::make_shared<lane_test::CountingMetrics>();
  auto gate = std::make_shared<displays::DisplayGate>();
  transport::RelayHandle viewer_slot = transport::make_relay_handle();
  RelayViewerStart viewer;
  viewer.events = viewer_events;
  viewer.leftover = std::move(viewer_lane.pending);
  viewer.session_id = kSession;
  viewer.preferred_display = 0;
  viewer.control = std::move(viewer_lane.stream);
  viewer.bridge = viewer_slot;
  viewer.cipher = keys.viewer;
  viewer.metrics = metrics;
  viewer.counters = counters;
  viewer.gate = gate;
  // Held as the session holds it for its video lanes: without a sender the
  // video channel closes and the viewer counts the connection as lost.
  auto video_slot = std::make_shared<transport::ViewerVideoQueueSlot>();
  viewer.video_sender = video_slot;
  viewer.hooks.decoder = decoder;
  viewer.hooks.sinks = std::make_shared<test::NullSinks>();
  auto viewer_started = runtime.block_on(start_relay_viewer_thread(std::move(viewer)));
  ASSERT_TRUE(viewer_started.has_value()) << viewer_started.error();
  const test::StopViewerOnExit stop_viewer{viewer_started->stop};

  // The host answers the viewer's selection and list request with its
  // display list, which opens the gate.
  ASSERT_TRUE(eventually([&] { return gate->display_gate_is_ready(); }));
  EXPECT_GE(displays->selections.load(), 1);

  // Whole frames, tile batches and partial updates, each published once the
  // one before is shown, so the hub's newest-wins hand-over keeps them all.
  const std::vector<Bytes> packets{
      test::full_frame_batch(1, 2),        test::frame_packet("RVP9", 2, false), test::partial_batch(3),
      test::frame_packet("RVP9", 4, true), test::full_frame_batch(5, 3),         test::partial_batch(6, 4096),
  };
  std::vector<std::uint32_t> expected;
  for (const Bytes& packet : packets) {
    expected.push_back(*core::packet_frame_id(packet));
    host_session::publish_capture_frame(*hub, packet);
    ASSERT_TRUE(eventually([&] { return decoder->shown().size() >= expected.size(); }))
        << "frame " << expected.back() << " was not shown";
  }
  EXPECT_EQ(decoder->shown(), expected);
  EXPECT_EQ(counters->video_packets_received.load(), packets.size());
  EXPECT_EQ(counters->frames_stale_dropped.load(), 0u);
  EXPECT_EQ(counters->decode_errors.load(), 0u);
  EXPECT_GT(metrics->received.load(), 0u);
  EXPECT_TRUE(gate->display_gate_is_presenting());

  // Viewer to host, through the viewer's bridge slot and its writer.
  const std::string move = R"({"type":"mousemove","x":3,"y":4})";
  const std::string copied = R"({"type":"text","text":"copied"})";
  auto input_sent = runtime.block_on(
      transport::send_relay_frame(viewer_slot, transport::FRAME_INPUT, bytes_of(move), transport::kInputEventTooLarge));
  ASSERT_TRUE(input_sent.has_value()) << input_sent.error();
  auto clip_sent = runtime.block_on(transport::send_clipboard_frame(viewer_slot, bytes_of(copied)));
  ASSERT_TRUE(clip_sent.has_value()) << clip_sent.error().text;
  ASSERT_TRUE(eventually([&] { return !clipboard->seen().empty() && !input->seen().empty(); }));
  EXPECT_EQ(input->seen(), std::vector<std::string>{move});
  EXPECT_EQ(clipboard->seen(), std::vector<Bytes>{bytes_of(copied)});
  // ...and the host's input status back to the viewer's windows.
  ASSERT_TRUE(eventually([&] { return !viewer_events->named("remote-input-status").empty(); }));
  const nlohmann::json status = viewer_events->named("remote-input-status").front();
  EXPECT_EQ(status.value("ok", false), true);
  EXPECT_EQ(status.value("sessionId", ""), kSession);

  // The viewer leaves: its thread ends without a closure report, and the
  // host's control loop sees the lane end and reports it once.
  transport::RelayBridge viewer_bridge = std::move(*viewer_started);
  std::shared_ptr<std::atomic<bool>> viewer_running = viewer_bridge.closure_pending;
  viewer_bridge.stop.set(true);
  viewer_bridge.worker.stop();
  EXPECT_FALSE(viewer_running->load());
  EXPECT_TRUE(viewer_events->named("relay-closed").empty());
  ASSERT_TRUE(eventually([&] { return control_done->load(); }));
  EXPECT_EQ(host_events->named("relay-closed").size(), 1u);

  transport::drop_relay_bridge(std::move(host_started->bridge));
  EXPECT_TRUE(eventually([&] { return !host_session::capture_hub_is_active(*hub); }));
}

}  // namespace
}  // namespace kavlud::viewer_session
