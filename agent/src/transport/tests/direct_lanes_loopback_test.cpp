#include "transport/direct_lanes.hpp"
#include "transport/frame.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/own_network.hpp"
#include "common/log_capture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <mutex>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <thread>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace kavlud::transport {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace lane_test;

// A plain blocking client on its own io_context.
struct RawClient {
  explicit RawClient(std::uint16_t port, const char* source = nullptr) : socket(io) {
    if (source) {
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
    }
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  // For a host that may have closed the connection already.
  void try_send(std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ignored);
  }
  void send(std::span<const std::uint8_t> bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  // Whether the host closed the connection (a read ends) within a moment;
  // what it wrote before (keep-alives) is read and dropped.
  bool closed_by_peer() {
    socket.non_blocking(false);
    timeval tv{2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, 4'096> block{};
    boost::system::error_code ec;
    while (!ec) (void)socket.read_some(asio::buffer(block), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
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
  explicit Listener(std::size_t pending = 64, std::size_t pending_per_source = kPendingLanesPerSource,
                    LaneLimits limits = lane_test::quick_limits()) {
    auto offer = open_p2p_listener(runtime.executor(), std::vector<std::string>{"192.0.2.1"});
    EXPECT_TRUE(offer);
    port = offer->port;
    handle.emplace(start_p2p_accept_loop(runtime.executor(), std::move(offer->listener),
                                         P2pAcceptRules{"s-1", std::string("viewer-dev"), limits, pending, pending_per_source}));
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
  const std::string refused[] = {hello("s-2", "viewer-dev", "video-3"),
                                 hello("s-1", "other-dev", "video-3"),
                                 hello("s-1", "viewer-dev", "video-4"),
                                 hello("s-1", "viewer-dev", "file-8"),
                                 hello("s-1", "viewer-dev", "video-01"),
                                 hello("s-1", "viewer-dev", "video-3", "target"),
                                 hello("s-1", "", "video-3"),
                                 "KAVLUD/2 \xFF\xFE session=s-1\n",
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

// Connections still in their hello are capped in all and per source
// address; at a cap the oldest of them is closed, and the newcomer is read.
struct DropCase {
  const char* name;
  std::size_t pending;
  std::size_t per_source;
  std::vector<const char*> silent_sources;  // in the order they connect
  std::vector<std::size_t> dropped;         // which of them the host closes
};

class OldestHelloFirst : public ::testing::TestWithParam<DropCase> {};

TEST_P(OldestHelloFirst, IsDroppedToAdmitTheNewcomerAtOnce) {
  const DropCase c = GetParam();
  LaneLimits limits = lane_test::quick_limits();
  limits.hello_timeout = std::chrono::milliseconds(3'000);  // nobody times out during the test
  Listener listener(c.pending, c.per_source, limits);
  // Each connect returns once its connection waits in the listener's queue,
  // from which the host accepts one at a time, oldest first: the host takes
  // them in this order however late it gets to them.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (const char* source : c.silent_sources) silent.push_back(std::make_unique<RawClient>(listener.port, source));
  RawClient good(listener.port, "127.0.0.1");
  good.send(hello("s-1", "viewer-dev", "video-1"));
  auto lane = listener.next(std::chrono::milliseconds(1'000));
  ASSERT_TRUE(lane) << "the newcomer waited for the silent peers";
  EXPECT_EQ(lane->lane, "video-1");
  for (std::size_t i = 0; i < silent.size(); ++i) {
    const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
    EXPECT_EQ(silent[i]->already_closed_by_peer(), dropped) << "silent peer " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, OldestHelloFirst,
    ::testing::Values(DropCase{"InAll", 3, 8, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, {0, 1, 2}},
                      DropCase{"PerSourceAddress", 64, 2,
                               {"127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.1"}, {1, 2}}),
    [](const ::testing::TestParamInfo<DropCase>& param) { return std::string(param.param.name); });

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
    host_inputs = HostDirectLaneInputs{host_files,
                                       host_video,
                                       keys.host,
                                       host_metrics,
                                       [this](const std::string&, std::vector<std::uint8_t> payload) {
                                         std::lock_guard lock(mutex);
                                         chunks.push_back(std::move(payload));
                                       },
                                       CaptureSignals{keyframe_wanted, [this] { ++wakes; }},
                                       "s-1",
                                       stop.second,
                                       lane_test::quick_limits(),
                                       gate};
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
  lane_test::SessionKeys keys;
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  std::shared_ptr<lane_test::CountingMetrics> host_metrics = std::make_shared<lane_test::CountingMetrics>();
  std::shared_ptr<FileLaneTable> host_files = std::make_shared<FileLaneTable>();
  std::shared_ptr<FileLaneTable> viewer_files = std::make_shared<FileLaneTable>();
  std::shared_ptr<VideoLaneTable> host_video = std::make_shared<VideoLaneTable>();
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  std::pair<ViewerVideoSender, Receiver<std::vector<std::uint8_t>>> video = make_channel<std::vector<std::uint8_t>>(4);
  ViewerVideoSender& video_tx = video.first;
  std::shared_ptr<ViewerVideoQueueSlot> viewer_slot = std::make_shared<ViewerVideoQueueSlot>();
  std::atomic<int> wakes{0};
  std::shared_ptr<HostLaneGate> gate =
      std::make_shared<HostLaneGate>(HostLaneGateLimits{2, 16, std::chrono::milliseconds(300)});
  HostDirectLaneInputs host_inputs;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> chunks;
  std::thread dispatcher;
};

TEST(DirectLanes, ViewerLanesReachTheHostAndCarryFramesBothWays) {
  DirectSession s;
  const SessionLaneInputs viewer{"s-1", "viewer-dev", s.keys.viewer, nullptr, s.stop.second, lane_test::quick_limits()};
  auto [reconnect_tx, reconnect_rx] = make_reconnect_signal();
  start_p2p_file_lanes(s.listener.runtime.executor(), "127.0.0.1", s.listener.port, viewer, s.viewer_files, {});
  start_p2p_video_lanes(s.listener.runtime.executor(), "127.0.0.1", s.listener.port, viewer,
                        ViewerVideoInputs{nullptr, s.viewer_slot}, reconnect_tx);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.host_video->mutex);
    return s.host_video->lanes[2] != nullptr;
  }));
  EXPECT_TRUE(s.keyframe_wanted->load());
  // A packet on the host's video lane reaches the viewer's queue. On a
  // machine slow enough for the lane's silence limit to run out just before,
  // the lane may be reopening or close right after it took the packet: then
  // the packet goes again on the lane that takes its place.
  const std::vector<std::uint8_t> packet{7, 7};
  EXPECT_TRUE(eventually([&] {
    LaneSenderPtr lane;
    {
      std::lock_guard lock(s.host_video->mutex);
      lane = s.host_video->lanes[2];
    }
    if (!lane || !s.listener.runtime.block_on(lane->send(encode_relay_frame(FRAME_VIDEO, packet)))) return false;
    for (auto got = s.video.second.receive_blocking_for(std::chrono::seconds(1)); got;
         got = s.video.second.receive_blocking_for(std::chrono::milliseconds(0))) {
      if (*got == packet) return true;
    }
    return false;
  })) << "no packet of the host's video lane reached the viewer";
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
  const auto first =
      core::encrypt_relay_frame(**viewer_cipher, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{1}));
  auto tampered =
      core::encrypt_relay_frame(**viewer_cipher, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{2}));
  tampered.back() ^= 0x01;
  const auto last =
      core::encrypt_relay_frame(**viewer_cipher, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{3}));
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
  auto viewer_cipher = core::transport_lane_cipher(*s.keys.viewer, "file-1");
  ASSERT_TRUE(viewer_cipher);
  client.send(core::encrypt_relay_frame(**viewer_cipher, kKeepAliveFrame));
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

LaneSenderPtr video_lane(DirectSession& s, std::size_t i) {
  std::lock_guard lock(s.host_video->mutex);
  return s.host_video->lanes[i];
}
LaneSenderPtr file_lane(DirectSession& s, std::size_t i) {
  std::lock_guard lock(s.host_files->mutex);
  return s.host_files->lanes[i];
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(DirectLanes, ImpostorLanesNeverDisplaceTheViewersLanes) {
  DirectSession s;
  const SessionLaneInputs viewer{"s-1", "viewer-dev", s.keys.viewer, nullptr, s.stop.second, lane_test::quick_limits()};
  auto [reconnect_tx, reconnect_rx] = make_reconnect_signal();
  start_p2p_file_lanes(s.listener.runtime.executor(), "127.0.0.1", s.listener.port, viewer, s.viewer_files, {});
  start_p2p_video_lanes(s.listener.runtime.executor(), "127.0.0.1", s.listener.port, viewer,
                        ViewerVideoInputs{nullptr, s.viewer_slot}, reconnect_tx);
  ASSERT_TRUE(eventually([&] { return video_lane(s, 0) && file_lane(s, 0); }));
  const LaneSenderPtr video = video_lane(s, 0);
  const LaneSenderPtr file = file_lane(s, 0);
  // Valid hellos for the viewer's lanes from peers without the keys: one
  // drips raw bytes, one sends a frame sealed with other keys, one is silent.
  lane_test::SessionKeys other(7);
  auto forged = core::transport_lane_cipher(*other.viewer, "video-0");
  ASSERT_TRUE(forged);
  RawClient dripping(s.listener.port), forging(s.listener.port), silent(s.listener.port);
  dripping.send(hello("s-1", "viewer-dev", "video-0"));
  forging.send(hello("s-1", "viewer-dev", "video-0"));
  forging.send(core::encrypt_relay_frame(**forged, kKeepAliveFrame));
  silent.send(hello("s-1", "viewer-dev", "file-0"));
  for (int i = 0; i < 12; ++i) {
    dripping.try_send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(video_lane(s, 0), video) << "an impostor took video-0";
    ASSERT_EQ(file_lane(s, 0), file) << "an impostor took file-0";
  }
  EXPECT_TRUE(forging.closed_by_peer());
  EXPECT_TRUE(dripping.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());  // within the proof limit
  // The viewer's lanes still carry video and file chunks.
  ASSERT_TRUE(s.listener.runtime.block_on(video->send(encode_relay_frame(FRAME_VIDEO, std::vector<std::uint8_t>{9}))));
  auto got = s.video.second.receive_blocking_for(std::chrono::seconds(5) * lane_test::time_scale());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>{9});
  auto sent = s.listener.runtime.block_on(
      send_on_file_lanes(*s.viewer_files, encode_relay_frame(FRAME_FILE_CHUNK, std::vector<std::uint8_t>{4})));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(eventually([&] { return s.chunk_count() == 1; }));
}

TEST(DirectLanes, ManyValidHellosHoldOnlyAFewPlacesAndAskForNoKeyframe) {
  DirectSession s;  // 2 unproven lanes per name, 16 in all
  constexpr std::size_t kPeers = 60;
  asio::io_context io;  // one for all peers: their descriptors are the sockets alone
  tcp::socket warm(io);
  warm.open(tcp::v4());  // the context's own descriptors exist from here on
  const std::size_t before = open_descriptors();
  std::vector<tcp::socket> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), s.listener.port));
    const std::string lane = i % 3 == 0 ? file_lane_name(static_cast<unsigned>(i % kFileLaneCount))
                                        : video_lane_name(static_cast<unsigned>(i % kVideoLaneCount));
    const std::string line = hello("s-1", "viewer-dev", lane);
    asio::write(peers.back(), asio::buffer(line));
  }
  auto closed = [](tcp::socket& peer) {
    char byte = 0;
    const ssize_t n = ::recv(peer.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  ASSERT_TRUE(eventually([&] {
    std::size_t count = 0;
    for (auto& peer : peers) count += closed(peer) ? 1u : 0u;
    return count >= kPeers - 16;
  }, std::chrono::milliseconds(2'000)));
  EXPECT_LE(s.gate->unproven(), 16u);
  // The host's own descriptors for them: a few, not one per peer.
  EXPECT_LE(open_descriptors(), before + kPeers + 16 + 2);
  EXPECT_FALSE(s.keyframe_wanted->load());
  EXPECT_EQ(s.wakes.load(), 0);
  EXPECT_EQ(video_lane(s, 0), nullptr);
  EXPECT_EQ(file_lane(s, 0), nullptr);
}

bool closed_by_host(tcp::socket& peer) {
  char byte = 0;
  const ssize_t n = ::recv(peer.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Valid hellos whose lanes nobody takes: past the lane channel the host holds
// as many as may read their hello and closes the rest, where each used to
// wait with its socket.
TEST(P2pAcceptLoop, AdmittedLanesNobodyTakesHoldOnlyBoundedDescriptors) {
  KAVLUD_IN_OWN_NETWORK();
  LogCapture log;
  constexpr std::size_t kPending = 32;
  Listener listener(kPending, kPending);
  constexpr std::size_t kPeers = 300;
  constexpr std::size_t kHeld = kAcceptedLaneCapacity + 2 * kPending;
  asio::io_context io;
  tcp::socket warm(io);
  warm.open(tcp::v4());
  const std::size_t before = open_descriptors();
  std::vector<tcp::socket> peers;
  // Sixteen at a time, so the host reads the hellos rather than dropping
  // the oldest unread ones.
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), listener.port));
    asio::write(peers.back(), asio::buffer(hello("s-1", "viewer-dev", video_lane_name(0))));
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(eventually([&] {
    return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), closed_by_host)) >= kPeers - kHeld;
  }, std::chrono::milliseconds(5'000)));
  EXPECT_LE(open_descriptors(), before + kPeers + kHeld + 2);
  const std::vector<std::string> lines = log.lines("relay");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("kavlud-relay: P2P lane refused: 32 admitted lanes wait already")) << lines.front();
  // The lanes in the channel are still the owner's to take.
  EXPECT_TRUE(listener.next());
}

// At the descriptor limit accepting pauses and goes on once descriptors are
// free again; the listener does not end.
TEST(P2pAcceptLoop, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
  KAVLUD_IN_OWN_NETWORK();
  LogCapture log;
  Listener listener;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  asio::io_context io;
  constexpr std::size_t kCrowd = 40;
  std::vector<tcp::socket> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) crowd.emplace_back(io).open(tcp::v4());
  // A few descriptors left for the host: the crowd's connections exhaust them.
  rlimit low = saved;
  low.rlim_cur = open_descriptors() + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (tcp::socket& peer : crowd) {
    peer.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), listener.port));
  }
  const auto logged = [&](std::string_view text) {
    for (const std::string& line : log.lines("relay")) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  const bool paused = eventually([&] { return logged("P2P accept paused"); });
  for (tcp::socket& peer : crowd) peer.close();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(logged("P2P accept failed"));
  RawClient viewer(listener.port);
  viewer.send(hello("s-1", "viewer-dev", "video-0"));
  auto lane = listener.next(std::chrono::milliseconds(5'000));
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->lane, "video-0");
  EXPECT_TRUE(logged("P2P accept resumed"));
}

// The gate itself: a lane whose first frame is in (read, or waiting whole on
// its connection) keeps its place against any number of newer hellos; at a
// cap where every lane has its frame, the newcomer is the one turned away.
TEST(HostLaneGateTest, ALaneWithItsFirstFrameInIsNeverEvictedByNewerHellos) {
  for (const bool read : {false, true}) {
    auto gate = std::make_shared<HostLaneGate>(HostLaneGateLimits{2, 4, std::chrono::milliseconds(300)});
    HostLaneGate::FrameWaiting waiting;
    if (!read) waiting = [] { return true; };
    HostLaneGate::Place viewer = gate->enter("video-0", waiting);
    if (read) viewer.frame_read();
    std::vector<HostLaneGate::Place> impostors;
    for (int i = 0; i < 50; ++i) impostors.push_back(gate->enter(i % 2 == 0 ? "video-0" : "video-1"));
    EXPECT_FALSE(viewer.evicted().get()) << "read " << read;
    EXPECT_LE(gate->unproven(), 4U);
    EXPECT_FALSE(impostors.back().evicted().get());
    EXPECT_TRUE(impostors.front().evicted().get());
  }
  auto gate = std::make_shared<HostLaneGate>(HostLaneGateLimits{2, 2, std::chrono::milliseconds(300)});
  HostLaneGate::Place first = gate->enter("video-0", [] { return true; });
  HostLaneGate::Place second = gate->enter("video-1", [] { return true; });
  HostLaneGate::Place newcomer = gate->enter("video-2");
  EXPECT_TRUE(newcomer.evicted().get());
  EXPECT_FALSE(first.evicted().get());
  EXPECT_FALSE(second.evicted().get());
  EXPECT_EQ(gate->unproven(), 2U);
}

// The viewer reopens video-0 (hello and its sealed first frame in one write)
// while impostors send valid hellos of the same name behind it: every
// reopening is proved and carries the lane.
TEST(DirectLanes, AReopenedLaneWithItsFirstFrameSentOutlastsAFloodOfHellos) {
  KAVLUD_IN_OWN_NETWORK();
  DirectSession s;
  auto cipher = core::transport_lane_cipher(*s.keys.viewer, "video-0");
  ASSERT_TRUE(cipher);
  constexpr int kRounds = 10;
  constexpr int kImpostors = 150;
  const std::string impostor_hello = hello("s-1", "viewer-dev", "video-0");
  int proved = 0;
  asio::io_context io;  // one for all impostors: their descriptors are the sockets alone
  std::vector<std::unique_ptr<RawClient>> viewers;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<tcp::socket> impostors;
    for (int i = 0; i < kImpostors; ++i) {
      impostors.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), s.listener.port));
    }
    const LaneSenderPtr before = video_lane(s, 0);
    std::string opening = impostor_hello;
    const core::FrameBytes first = core::encrypt_relay_frame(**cipher, kKeepAliveFrame);
    opening.append(first.begin(), first.end());
    viewers.push_back(std::make_unique<RawClient>(s.listener.port));
    viewers.back()->send(opening);
    for (auto& impostor : impostors) {
      boost::system::error_code ignored;
      asio::write(impostor, asio::buffer(impostor_hello), ignored);
    }
    if (eventually([&] { return video_lane(s, 0) != nullptr && video_lane(s, 0) != before; },
                   std::chrono::milliseconds(2'000))) {
      ++proved;
    }
  }
  EXPECT_EQ(proved, kRounds);
}

TEST(DirectLanes, ABurstOfProvedVideoLanesAsksForAKeyframeOnceAndOnceMoreAtTheIntervalsEnd) {
  DirectSession s;  // one keyframe request per 300 ms
  std::vector<std::unique_ptr<RawClient>> lanes;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string name = video_lane_name(i % kVideoLaneCount);
    auto cipher = core::transport_lane_cipher(*s.keys.viewer, name);
    ASSERT_TRUE(cipher);
    lanes.push_back(std::make_unique<RawClient>(s.listener.port));
    lanes.back()->send(hello("s-1", "viewer-dev", name));
    lanes.back()->send(core::encrypt_relay_frame(**cipher, kKeepAliveFrame));
  }
  ASSERT_TRUE(eventually([&] { return s.wakes.load() >= 1; }));
  ASSERT_TRUE(eventually([&] { return video_lane(s, 3) != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.wakes.load(), 1);
  EXPECT_TRUE(eventually([&] { return s.wakes.load() == 2; }, std::chrono::milliseconds(1'000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(s.wakes.load(), 2);
}

// One lane connection on 127.0.0.1: the agent's end as a lane stream on the
// runtime, the far end as a plain socket that the test drives.
struct LanePair {
  explicit LanePair(Runtime& runtime)
      : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), peer(io) {
    tcp::socket ours(runtime.executor());
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    stream = make_plain_lane_stream(std::move(ours));
  }
  void send(std::span<const std::uint8_t> bytes) { asio::write(peer, asio::buffer(bytes.data(), bytes.size())); }
  // The bytes that arrive from the agent during `window`.
  std::size_t bytes_during(std::chrono::milliseconds window) {
    const auto until = std::chrono::steady_clock::now() + window;
    std::size_t total = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return total;
      pollfd ready{peer.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
      std::array<char, 4'096> block{};
      const ssize_t n = ::recv(peer.native_handle(), block.data(), block.size(), MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket peer;
  LaneStreamPtr stream;
};

asio::awaitable<void> run_viewer_lane(OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                      ViewerVideoLaneInputs inputs, std::shared_ptr<ReconnectReceiver> reconnect,
                                      StopReceiver stop, std::shared_ptr<std::promise<LaneEnd>> done) {
  const LaneEnd ended =
      co_await run_viewer_video_connection(std::move(lane), std::move(cipher), inputs, *reconnect, std::move(stop));
  done->set_value(ended);
}

asio::awaitable<void> run_host_lane(OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                    HostVideoLaneInputs inputs, StopReceiver stop) {
  (void)co_await run_host_video_connection(std::move(lane), std::move(cipher), 0, inputs, std::move(stop));
}

core::FrameBytes sealed_video(core::RelayCipher& cipher, std::uint8_t marker) {
  return core::encrypt_relay_frame(cipher, encode_relay_frame(FRAME_VIDEO, std::vector<std::uint8_t>{marker}));
}

TEST(ViewerVideoLane, WhileADeliveryWaitsForRoomNothingIsSentAndTheDueTickThenJudgesSilence) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  LanePair pair(runtime);
  auto [video_tx, video_rx] = make_channel<std::vector<std::uint8_t>>(4);
  auto slot = std::make_shared<ViewerVideoQueueSlot>();
  slot->sender = video_tx;
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto [reconnect_tx, unused] = make_reconnect_signal();
  auto reconnect = std::make_shared<ReconnectReceiver>(reconnect_tx.subscribe());
  auto viewer_cipher = core::transport_lane_cipher(*keys.viewer, "video-0");
  auto host_cipher = core::transport_lane_cipher(*keys.host, "video-0");
  ASSERT_TRUE(viewer_cipher && host_cipher);
  auto done = std::make_shared<std::promise<LaneEnd>>();
  auto ended = done->get_future();
  const LaneLimits limits = lane_test::quick_limits();  // 20 ms ticks, silence after 120 ms
  spawn(runtime, "test",
        run_viewer_lane(OpenedLane{std::move(pair.stream), {}}, *viewer_cipher,
                        ViewerVideoLaneInputs{slot, nullptr, limits}, reconnect, stop_rx, done));
  // Four packets fill the video queue; the fifth waits for room.
  for (std::uint8_t i = 0; i < 5; ++i) pair.send(sealed_video(**host_cipher, i));
  ASSERT_TRUE(eventually([&] { return video_rx.size() == 4; }));
  (void)pair.bytes_during(std::chrono::milliseconds(60));  // keep-alives from before the wait
  EXPECT_EQ(pair.bytes_during(std::chrono::milliseconds(200)), 0u) << "keep-alives went out during the wait";
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "silence judged during the wait";
  // Room again: the fifth packet is handed over, and the tick that fell due
  // meanwhile finds nothing read for longer than the silence limit.
  ASSERT_TRUE(video_rx.try_receive());
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(ended.get(), LaneEnd::reconnect);
  EXPECT_EQ(video_rx.size(), 4u);
  stop_tx.set(true);
}

TEST(HostVideoLane, OpensAndCountsWhatCameWithThePairingAnswerAndEverythingReadAfter) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  LanePair pair(runtime);
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto metrics = std::make_shared<lane_test::CountingMetrics>();
  auto table = std::make_shared<VideoLaneTable>();
  auto cipher = core::transport_lane_cipher(*keys.host, "video-0");
  auto viewer = core::transport_lane_cipher(*keys.viewer, "video-0");
  ASSERT_TRUE(cipher && viewer);
  const auto first = core::encrypt_relay_frame(**viewer, kKeepAliveFrame);
  auto later = core::encrypt_relay_frame(**viewer, kKeepAliveFrame);
  const auto last = core::encrypt_relay_frame(**viewer, kKeepAliveFrame);
  later.insert(later.end(), last.begin(), last.end());
  spawn(runtime, "test",
        run_host_lane(OpenedLane{std::move(pair.stream), std::vector<std::uint8_t>(first.begin(), first.end())},
                      *cipher, HostVideoLaneInputs{table, metrics, lane_test::quick_limits()}, stop_rx));
  pair.send(later);
  const std::uint64_t all = first.size() + later.size();
  EXPECT_TRUE(eventually([&] { return metrics->received.load() == all; })) << metrics->received.load();
  stop_tx.set(true);
}

TEST(HostVideoLane, BytesThatDoNotOpenDoNotKeepTheLaneAlive) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  LanePair pair(runtime);
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto table = std::make_shared<VideoLaneTable>();
  auto cipher = core::transport_lane_cipher(*keys.host, "video-0");
  ASSERT_TRUE(cipher);
  spawn(runtime, "test",
        run_host_lane(OpenedLane{std::move(pair.stream), {}}, *cipher,
                      HostVideoLaneInputs{table, nullptr, lane_test::quick_limits()}, stop_rx));
  // A frame length in bounds, then its bytes one every 10 ms: something
  // always arrives, nothing ever opens (silence limit 120 ms).
  const std::uint8_t header[] = {0, 0, 0, 200};
  pair.send(header);
  // Whether the host closed the lane (keep-alives before that are read and dropped).
  auto closed = [&] {
    pollfd ready{pair.peer.native_handle(), POLLIN, 0};
    while (::poll(&ready, 1, 10) == 1) {
      std::array<char, 4'096> block{};
      if (::recv(pair.peer.native_handle(), block.data(), block.size(), MSG_DONTWAIT) <= 0) return true;
    }
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  for (int i = 0; i < 150 * lane_test::time_scale() && !ended; ++i) {
    const std::uint8_t byte = 0x42;
    boost::system::error_code ignored;
    asio::write(pair.peer, asio::buffer(&byte, 1), ignored);
    ended = closed();
  }
  EXPECT_TRUE(ended) << "the lane lived on bytes that never opened";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1'000) * lane_test::time_scale());
  stop_tx.set(true);
}

// A bare "host" for the viewer's direct video lanes: accepts and reads hellos.
struct BareHost {
  BareHost() : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  // The next connection and its hello, or nothing within `limit`.
  std::optional<tcp::socket> next(std::chrono::milliseconds limit) {
    pollfd ready{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    tcp::socket socket(io);
    acceptor.accept(socket);
    asio::streambuf line;
    asio::read_until(socket, line, '\n');
    return socket;
  }
  asio::io_context io;
  tcp::acceptor acceptor;
};

TEST(ViewerVideoLane, AReconnectAskedForWhileTheLanesAreDownIsServedByTheirNextConnection) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  BareHost host;
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto [video_tx, video_rx] = make_channel<std::vector<std::uint8_t>>(4);
  auto slot = std::make_shared<ViewerVideoQueueSlot>();
  slot->sender = video_tx;
  auto [bridge_tx, bridge_rx] = make_bridge_queue();
  RelayHandle bridge = make_relay_handle();
  bridge->sender = bridge_tx;
  auto [reconnect_tx, unused] = make_reconnect_signal();
  LaneLimits limits = lane_test::quick_limits();
  limits.tick = std::chrono::milliseconds(1'000);
  limits.silence = std::chrono::milliseconds(5'000);
  limits.backoff_base = std::chrono::milliseconds(100);
  const SessionLaneInputs viewer{"s-1", "viewer-dev", keys.viewer, nullptr, stop_rx, limits};
  start_p2p_video_lanes(runtime.executor(), "127.0.0.1", host.acceptor.local_endpoint().port(), viewer,
                        ViewerVideoInputs{bridge, slot}, reconnect_tx);
  std::vector<tcp::socket> first;
  for (std::size_t i = 0; i < kVideoLaneCount; ++i) {
    auto lane = host.next(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(lane) << i;
    first.push_back(std::move(*lane));
  }
  // A length no frame can have ends every lane; each closes its connection
  // and backs off.
  const std::array<std::uint8_t, 4> bad_length{0xFF, 0xFF, 0xFF, 0xFF};
  for (auto& lane : first) asio::write(lane, asio::buffer(bad_length));
  for (auto& lane : first) {
    std::array<char, 64> sink{};
    boost::system::error_code ec;
    while (!ec) (void)lane.read_some(asio::buffer(sink), ec);
  }
  // Asked for while every lane is down: their next connections already are
  // the reopening, so they stay.
  reconnect_tx.set(1);
  std::vector<tcp::socket> second;
  for (std::size_t i = 0; i < kVideoLaneCount; ++i) {
    auto lane = host.next(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(lane) << i;
    second.push_back(std::move(*lane));
  }
  EXPECT_FALSE(host.next(std::chrono::milliseconds(300))) << "a lane dropped its new connection";
  std::size_t requests = 0;
  while (bridge_rx.try_receive()) ++requests;
  EXPECT_EQ(requests, kVideoLaneCount);
  // A later ask drops them all once more.
  reconnect_tx.set(2);
  std::vector<tcp::socket> third;
  for (std::size_t i = 0; i < kVideoLaneCount; ++i) {
    auto lane = host.next(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(lane) << i;
    third.push_back(std::move(*lane));
  }
  stop_tx.set(true);
}

}  // namespace
}  // namespace kavlud::transport
