#include "relay/direct_lanes.hpp"
#include "relay/frame.hpp"
#include "relay/tests/lane_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace kavlud {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace lane_test;

// A plain blocking client on its own io_context.
struct RawClient {
  explicit RawClient(std::uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  void send(std::span<const std::uint8_t> bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  // Whether the host closed the connection (a read ends) within a moment.
  bool closed_by_peer() {
    socket.non_blocking(false);
    timeval tv{2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  // Whether the host has already closed the connection (a read ends within
  // a short moment, well below the hello limit).
  bool already_closed_by_peer() {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 50) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  asio::io_context io;
  tcp::socket socket;
};

std::string hello(std::string_view session, std::string_view device, std::string_view lane,
                  std::string_view role = "initiator") {
  return "KAVLUD/2 session=" + std::string(session) + " device=" + std::string(device) + " role=" + std::string(role) +
         " lane=" + std::string(lane) + "\r\n";
}

struct Listener {
  explicit Listener(std::size_t max_hellos_at_once = kAcceptedLaneCapacity, LaneLimits limits = quick_limits()) {
    auto offer = open_p2p_listener(runtime.executor(), std::vector<std::string>{"192.0.2.1"});
    EXPECT_TRUE(offer);
    port = offer->port;
    handle.emplace(start_p2p_accept_loop(runtime.executor(), std::move(offer->listener),
                                         P2pAcceptRules{"s-1", std::string("viewer-dev"), limits, max_hellos_at_once}));
  }
  std::optional<AcceptedLane> next(std::chrono::milliseconds limit = std::chrono::milliseconds(2'000)) {
    auto got = handle->accepted_lanes.receive_blocking_for(limit);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::uint16_t port = 0;
  std::optional<P2pListenerHandle> handle;
};

TEST(P2pAcceptLoop, AdmitsOnlyWellFormedHellosOfTheSessionsViewer) {
  Listener listener;
  // A silent peer first: hellos are read concurrently, so it holds up nobody.
  RawClient silent(listener.port);
  const std::string refused[] = {hello("s-2", "viewer-dev", "video-3"), hello("s-1", "other-dev", "video-3"),
                                 hello("s-1", "viewer-dev", "video-4"), hello("s-1", "viewer-dev", "file-8"),
                                 hello("s-1", "viewer-dev", "video-01"), hello("s-1", "viewer-dev", "video-3", "target"),
                                 hello("s-1", "", "video-3"), "KAVLUD/2 \xFF\xFE session=s-1\n",
                                 std::string(4'097, 'a') + "\n"};
  for (const auto& line : refused) {
    RawClient client(listener.port);
    client.send(line);
    EXPECT_TRUE(client.closed_by_peer()) << line.substr(0, 60);
  }
  RawClient good(listener.port);
  good.send(hello("s-1", "viewer-dev", "video-3"));
  auto lane = listener.next();
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->lane, "video-3");
  EXPECT_EQ(lane->device, "viewer-dev");
  EXPECT_FALSE(listener.next(std::chrono::milliseconds(50)));
  // The silent peer is dropped after the hello limit.
  EXPECT_TRUE(silent.closed_by_peer());
}

TEST(P2pAcceptLoop, AFloodOfSilentPeersWaitsForFreeSlotsAndTheLoopCarriesOn) {
  // Three admissions at once; five silent peers, then a well-formed one.
  Listener listener(3);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawClient>(listener.port));
  RawClient good(listener.port);
  good.send(hello("s-1", "viewer-dev", "video-1"));
  auto lane = listener.next();
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->lane, "video-1");
  // It was accepted only once the first silent peers had timed out.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(silent[i]->already_closed_by_peer()) << i;
  // The loop goes on admitting, and the later silent peers are dropped too.
  RawClient next(listener.port);
  next.send(hello("s-1", "viewer-dev", "file-0"));
  auto second = listener.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lane, "file-0");
  EXPECT_TRUE(silent[3]->closed_by_peer());
  EXPECT_TRUE(silent[4]->closed_by_peer());
}

TEST(P2pAcceptLoop, AHelloOfExactly4096BytesIsReadInFull) {
  Listener listener;
  std::string line = "KAVLUD/2 session=s-1 device=viewer-dev role=initiator lane=file-7 pad=";
  line.resize(4'096, 'p');
  RawClient client(listener.port);
  client.send(line + "\n");
  auto lane = listener.next();
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->lane, "file-7");
}

TEST(P2pAcceptLoop, DroppingTheStopHandleEndsTheLoopAndFreesThePort) {
  Listener listener;
  const std::uint16_t port = listener.port;
  listener.handle->stop_handle.fire();
  ASSERT_TRUE(eventually([&] {
    try {
      RawClient client(port);
      return false;
    } catch (const boost::system::system_error&) {
      return true;
    }
  }));
}

TEST(P2pListener, NumbersListenersFromOneUpward) {
  Listener a, b;
  EXPECT_EQ(b.handle->stop_handle.owner_token(), a.handle->stop_handle.owner_token() + 1);
}

// The whole direct path: the viewer's lane tasks, the accept loop, and the
// host's lane tasks; then a replayed and a tampered frame on a raw lane.
struct DirectSession {
  DirectSession() {
    viewer_slot->sender = video_tx;
    host_inputs = HostDirectLaneInputs{host_files, host_video, keys.host, host_metrics,
                                       [this](const std::string&, std::vector<std::uint8_t> payload) {
                                         std::lock_guard lock(mutex);
                                         chunks.push_back(std::move(payload));
                                       },
                                       CaptureSignals{keyframe_wanted, {}}, "s-1", stop.second, quick_limits()};
    dispatcher = std::thread([this] {
      while (auto lane = listener.handle->accepted_lanes.receive_blocking())
        start_p2p_host_lanes(listener.runtime.executor(), std::move(*lane), host_inputs);
    });
  }
  ~DirectSession() {
    stop.first.set(true);
    listener.handle->stop_handle.fire();
    listener.handle->accepted_lanes.close();
    dispatcher.join();
  }
  std::size_t chunk_count() {
    std::lock_guard lock(mutex);
    return chunks.size();
  }

  Listener listener;
  SessionKeys keys;
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  std::shared_ptr<CountingMetrics> host_metrics = std::make_shared<CountingMetrics>();
  std::shared_ptr<FileLaneTable> host_files = std::make_shared<FileLaneTable>();
  std::shared_ptr<FileLaneTable> viewer_files = std::make_shared<FileLaneTable>();
  std::shared_ptr<VideoLaneTable> host_video = std::make_shared<VideoLaneTable>();
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  std::pair<ViewerVideoSender, Receiver<std::vector<std::uint8_t>>> video = make_channel<std::vector<std::uint8_t>>(4);
  ViewerVideoSender& video_tx = video.first;
  std::shared_ptr<ViewerVideoQueueSlot> viewer_slot = std::make_shared<ViewerVideoQueueSlot>();
  HostDirectLaneInputs host_inputs;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> chunks;
  std::thread dispatcher;
};

TEST(DirectLanes, ViewerLanesReachTheHostAndCarryFramesBothWays) {
  DirectSession s;
  const SessionLaneInputs viewer{"s-1", "viewer-dev", s.keys.viewer, nullptr, s.stop.second, quick_limits()};
  auto [reconnect_tx, reconnect_rx] = make_reconnect_signal();
  start_p2p_file_lanes(s.listener.runtime.executor(), "127.0.0.1", s.listener.port, viewer, s.viewer_files, {});
  start_p2p_video_lanes(s.listener.runtime.executor(), "127.0.0.1", s.listener.port, viewer,
                        ViewerVideoInputs{nullptr, s.viewer_slot}, reconnect_tx);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.host_video->mutex);
    return s.host_video->lanes[2] != nullptr;
  }));
  EXPECT_TRUE(s.keyframe_wanted->load());
  LaneSenderPtr lane;
  {
    std::lock_guard lock(s.host_video->mutex);
    lane = s.host_video->lanes[2];
  }
  ASSERT_TRUE(s.listener.runtime.block_on(lane->send(encode_relay_frame(FRAME_VIDEO, std::vector<std::uint8_t>{7, 7}))));
  auto got = s.video.second.receive_blocking_for(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{7, 7}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.viewer_files->mutex);
    for (const auto& l : s.viewer_files->lanes)
      if (!l) return false;
    return true;
  }));
  auto sent = s.listener.runtime.block_on(
      send_on_file_lanes(*s.viewer_files, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{1, 2, 3})));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(eventually([&] { return s.chunk_count() == 1; }));
}

TEST(DirectLanes, AReplayedOrTamperedFrameIsSkippedNotDelivered) {
  DirectSession s;
  auto viewer_cipher = core::transport_lane_cipher(*s.keys.viewer, "file-0");
  ASSERT_TRUE(viewer_cipher);
  const auto first = core::encrypt_relay_frame(**viewer_cipher, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{1}));
  auto tampered = core::encrypt_relay_frame(**viewer_cipher, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{2}));
  tampered.back() ^= 0x01;
  const auto last = core::encrypt_relay_frame(**viewer_cipher, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{3}));
  RawClient client(s.listener.port);
  client.send(hello("s-1", "viewer-dev", "file-0"));
  client.send(first);
  client.send(first);     // replayed
  client.send(tampered);  // fails authentication
  client.send(last);
  ASSERT_TRUE(eventually([&] { return s.chunk_count() == 2; }));
  EXPECT_EQ(s.host_metrics->replays.load(), 1u);
  EXPECT_EQ(s.host_metrics->failures.load(), 1u);
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.chunks[0], std::vector<std::uint8_t>{1});
  EXPECT_EQ(s.chunks[1], std::vector<std::uint8_t>{3});
}

TEST(DirectLanes, AnOutOfBoundsFrameLengthEndsTheLane) {
  DirectSession s;
  RawClient client(s.listener.port);
  client.send(hello("s-1", "viewer-dev", "file-1"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.host_files->mutex);
    return s.host_files->lanes[1] != nullptr;
  }));
  const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF};
  client.send(huge);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(s.host_files->mutex);
    return s.host_files->lanes[1] == nullptr;
  }));
}

}  // namespace
}  // namespace kavlud
