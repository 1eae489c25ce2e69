#include "transport/frame.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/tests/lane_test_support.hpp"

#include "relay_node.hpp"
#include "tls/test_trust.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <poll.h>

namespace kavlud::transport {
namespace {
using namespace lane_test;
using test_service::TestRelayNode;
namespace asio = boost::asio;

// Both ends of one session: the host's file and video lanes and the viewer's
// file and video lanes, all through one relay node.
struct RelaySession {
  explicit RelaySession(test_service::TestRelayNode& node, bool tls, std::string token = "tok-1") : relay_node(node) {
    relay = RelayTarget{"127.0.0.1", node.port(), tls};
    node.require_token("s-1", token);
    host_token->token = token;
    viewer_token->token = token;
    viewer_slot->sender = video_tx;
  }
  ~RelaySession() { stop_tx.set(true); }

  void start() {
    const SessionLaneInputs host{"s-1", "host-dev", keys.host, host_metrics, stop_rx, lane_test::quick_limits()};
    const SessionLaneInputs viewer{"s-1",          "viewer-dev", keys.viewer,
                                   viewer_metrics, stop_rx,      lane_test::quick_limits()};
    auto on_host_chunk = [this](const std::string& session, std::vector<std::uint8_t> payload) {
      std::lock_guard lock(mutex);
      host_chunks.emplace_back(session, std::move(payload));
    };
    start_relay_file_lanes(runtime.executor(), relay, host, "target", host_token, host_files, on_host_chunk);
    start_relay_file_lanes(runtime.executor(), relay, viewer, "initiator", viewer_token, viewer_files, {});
    start_relay_video_lanes(runtime.executor(), relay, host, host_token, host_video,
                            CaptureSignals{keyframe_wanted, [this] { ++wakes; }});
    start_relay_viewer_video_lanes(runtime.executor(), relay, viewer, viewer_token,
                                   ViewerVideoInputs{bridge, viewer_slot}, reconnect_tx);
  }

  bool all_video_lanes_open() {
    std::lock_guard lock(host_video->mutex);
    for (const auto& lane : host_video->lanes)
      if (!lane) return false;
    return true;
  }
  bool all_file_lanes_open(FileLaneTable& table) {
    std::lock_guard lock(table.mutex);
    for (const auto& lane : table.lanes)
      if (!lane) return false;
    return true;
  }
  LaneSenderPtr host_video_lane(std::size_t n) {
    std::lock_guard lock(host_video->mutex);
    return host_video->lanes[n];
  }

  test_service::TestRelayNode& relay_node;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  RelayTarget relay;
  std::shared_ptr<lane_test::CountingMetrics> host_metrics = std::make_shared<lane_test::CountingMetrics>();
  std::shared_ptr<lane_test::CountingMetrics> viewer_metrics = std::make_shared<lane_test::CountingMetrics>();
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  StopSender& stop_tx = stop.first;
  StopReceiver& stop_rx = stop.second;
  std::shared_ptr<JoinTokenSlot> host_token = std::make_shared<JoinTokenSlot>();
  std::shared_ptr<JoinTokenSlot> viewer_token = std::make_shared<JoinTokenSlot>();
  std::shared_ptr<FileLaneTable> host_files = std::make_shared<FileLaneTable>();
  std::shared_ptr<FileLaneTable> viewer_files = std::make_shared<FileLaneTable>();
  std::shared_ptr<VideoLaneTable> host_video = std::make_shared<VideoLaneTable>();
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> wakes{0};
  std::pair<ViewerVideoSender, Receiver<std::vector<std::uint8_t>>> video = make_channel<std::vector<std::uint8_t>>(4);
  ViewerVideoSender& video_tx = video.first;
  Receiver<std::vector<std::uint8_t>>& video_rx = video.second;
  std::shared_ptr<ViewerVideoQueueSlot> viewer_slot = std::make_shared<ViewerVideoQueueSlot>();
  std::pair<BridgeSender, BridgeReceiver> bridge_queue = make_bridge_queue();
  RelayHandle bridge = [this] {
    auto handle = make_relay_handle();
    handle->sender = bridge_queue.first;
    return handle;
  }();
  std::pair<ReconnectSender, ReconnectReceiver> reconnect = make_reconnect_signal();
  ReconnectSender& reconnect_tx = reconnect.first;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> host_chunks;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

void expect_traffic_both_ways(RelaySession& s) {
  ASSERT_TRUE(eventually([&] { return s.all_video_lanes_open(); }));
  ASSERT_TRUE(
      eventually([&] { return s.all_file_lanes_open(*s.viewer_files) && s.all_file_lanes_open(*s.host_files); }));
  // A file chunk from the viewer reaches the host's chunk handler.
  auto sent =
      s.runtime.block_on(send_on_file_lanes(*s.viewer_files, encode_relay_frame(FRAME_FILE_CHUNK, bytes_of("chunk"))));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.mutex);
    return !s.host_chunks.empty();
  }));
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.host_chunks.front().first, "s-1");
    EXPECT_EQ(s.host_chunks.front().second, bytes_of("chunk"));
  }
  // A video packet queued on every host video lane reaches the viewer's
  // queue. A lane whose silence limit ran out over a freeze just before may
  // still be reopening, or close right after it took the packet: then the
  // packet goes again on the lane that takes its place.
  for (std::size_t n = 0; n < kVideoLaneCount; ++n) {
    const std::vector<std::uint8_t> packet = bytes_of("frame-" + std::to_string(n));
    EXPECT_TRUE(eventually([&] {
      auto lane = s.host_video_lane(n);
      if (!lane || !s.runtime.block_on(lane->send(encode_relay_frame(FRAME_VIDEO, packet)))) return false;
      for (auto got = s.video_rx.receive_blocking_for(std::chrono::seconds(1)); got;
           got = s.video_rx.receive_blocking_for(std::chrono::milliseconds(0))) {
        if (*got == packet) return true;
      }
      return false;
    })) << "no packet of host video lane " << n << " reached the viewer";
  }
}

TEST(RelayLanes, EveryLaneOpensAndCarriesSealedFramesOverPlainTcp) {
  test_service::TestRelayNode node;
  RelaySession s(node, false);
  s.start();
  expect_traffic_both_ways(s);
  for (const auto& hello : node.hellos()) EXPECT_NE(hello.find(" token=tok-1"), std::string::npos) << hello;
  EXPECT_EQ(s.viewer_metrics->replays.load(), 0u);
  EXPECT_GT(s.viewer_metrics->received.load(), 0u);
  EXPECT_GT(s.host_metrics->sent.load(), 0u);
}

TEST(RelayLanes, EveryLaneOpensAndCarriesSealedFramesOverTls) {
  auto certs = test_service::make_test_certificates();
  ASSERT_TRUE(certs) << certs.error();
  ASSERT_TRUE(tls::add_test_trust_anchor(certs->ca_pem));
  test_service::TestRelayNode node(test_service::RelayNodeOptions{.tls = *certs});
  RelaySession s(node, true);
  s.start();
  expect_traffic_both_ways(s);
}

TEST(RelayLanes, DroppedLanesReconnectAskForKeyframesAndCarryOn) {
  test_service::TestRelayNode node;
  RelaySession s(node, false);
  s.start();
  ASSERT_TRUE(eventually([&] { return s.all_video_lanes_open(); }));
  EXPECT_FALSE(s.keyframe_wanted->load());  // the first opening asks nothing
  EXPECT_EQ(s.bridge_queue.second.size(), 0u);
  node.drop_pairs("video-1");
  ASSERT_TRUE(eventually([&] { return node.pairings("video-1") >= 2; }));
  ASSERT_TRUE(eventually([&] { return s.keyframe_wanted->load() && s.wakes.load() >= 1; }));
  // The viewer's reopened lane queued exactly one keyframe request.
  auto request = s.bridge_queue.second.receive_blocking_for(std::chrono::seconds(5));
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, encode_relay_frame(FRAME_KEYFRAME_REQUEST, {}));
  EXPECT_FALSE(s.bridge_queue.second.try_receive());
  expect_traffic_both_ways(s);
}

TEST(RelayLanes, SilentPairsAreGivenUpAndReopened) {
  test_service::TestRelayNode node;
  RelaySession s(node, false);
  s.start();
  ASSERT_TRUE(eventually([&] { return s.all_video_lanes_open(); }));
  const std::size_t before = node.pairings("file-3");
  node.freeze_pairs(true);
  ASSERT_TRUE(eventually([&] { return node.pairings("file-3") > before; }));
  node.freeze_pairs(false);
  expect_traffic_both_ways(s);
}

TEST(RelayLanes, RefusalsAndAWrongTokenBackOffUntilTheTokenIsRight) {
  test_service::TestRelayNode node;
  RelaySession s(node, false);
  node.refuse_next("ERR full", 4);
  {
    std::lock_guard lock(s.viewer_token->mutex);
    s.viewer_token->token = "wrong";
  }
  s.start();
  ASSERT_TRUE(eventually([&] { return node.hellos().size() > 30; }));
  EXPECT_FALSE(s.all_file_lanes_open(*s.viewer_files));
  // A token stored later is used by the next attempt of every lane.
  {
    std::lock_guard lock(s.viewer_token->mutex);
    s.viewer_token->token = "tok-1";
  }
  expect_traffic_both_ways(s);
}

TEST(RelayLanes, StopEndsLanesWaitingForAPartner) {
  test_service::TestRelayNode node;
  node.set_never_pair(true);
  RelaySession s(node, false);
  s.start();
  ASSERT_TRUE(eventually([&] { return node.hellos().size() >= 24; }));
  s.stop_tx.set(true);
  const std::size_t seen = node.hellos().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(node.hellos().size(), seen);
}

// A bare lane peer of the test relay: writes a hello, reads lines and bytes.
struct RelayPeer {
  RelayPeer(std::uint16_t port, std::string_view role, std::string_view lane = "video-0") : socket(io) {
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    const std::string hello =
        "KAVLUD/2 session=s-7 device=d role=" + std::string(role) + " lane=" + std::string(lane) + "\n";
    asio::write(socket, asio::buffer(hello));
  }
  // Whether something arrives within `limit` (without taking it).
  bool readable_within(std::chrono::milliseconds limit) {
    if (!buffered.empty()) return true;
    pollfd ready{socket.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }
  std::string line() {
    asio::read_until(socket, asio::dynamic_buffer(buffered), '\n');
    const auto end = buffered.find('\n');
    std::string first = buffered.substr(0, end);
    buffered.erase(0, end + 1);
    return first;
  }
  std::string bytes(std::size_t count) {
    if (buffered.size() < count)
      asio::read(socket, asio::dynamic_buffer(buffered), asio::transfer_exactly(count - buffered.size()));
    std::string out = buffered.substr(0, count);
    buffered.erase(0, count);
    return out;
  }
  asio::io_context io;
  asio::ip::tcp::socket socket;
  std::string buffered;
};

TEST(TestRelay, PairsAnInitiatorWithATargetAndANewerPeerOfOneRoleReplacesTheOlder) {
  test_service::TestRelayNode node;
  RelayPeer first(node.port(), "initiator");
  ASSERT_TRUE(eventually([&] { return node.hellos().size() == 1; }));
  RelayPeer second(node.port(), "initiator");
  EXPECT_EQ(first.line(), "ERR replaced");
  EXPECT_FALSE(second.readable_within(std::chrono::milliseconds(50)));
  EXPECT_EQ(node.pairings("video-0"), 0u);
  RelayPeer odd(node.port(), "observer");
  EXPECT_EQ(odd.line(), "ERR invalid role");
  RelayPeer target(node.port(), "target");
  EXPECT_EQ(second.line(), "OK");
  EXPECT_EQ(target.line(), "OK");
  EXPECT_EQ(node.pairings("video-0"), 1u);
}

TEST(TestRelay, AFrozenPairHoldsItsBytesAndDeliversThemInOrderWhenThawed) {
  test_service::TestRelayNode node;
  RelayPeer viewer(node.port(), "initiator");
  RelayPeer host(node.port(), "target");
  ASSERT_EQ(viewer.line(), "OK");
  ASSERT_EQ(host.line(), "OK");
  node.freeze_pairs(true);
  asio::write(viewer.socket, asio::buffer(std::string_view("held-1 ")));
  asio::write(viewer.socket, asio::buffer(std::string_view("held-2")));
  EXPECT_FALSE(host.readable_within(std::chrono::milliseconds(50)));
  node.freeze_pairs(false);
  EXPECT_EQ(host.bytes(13), "held-1 held-2");
  asio::write(viewer.socket, asio::buffer(std::string_view("after")));
  EXPECT_EQ(host.bytes(5), "after");
}

}  // namespace
}  // namespace kavlud::transport
