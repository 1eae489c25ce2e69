// Two in-process peers, a host and a viewer, racing their LAN lane against
// the test relay node on 127.0.0.1 with real sealing on both candidates; the
// parallel-transport messages go from one peer's signaling sends to the
// other's listener. The time-out's PATCH goes to the test service.

#include "parallel_transport/messages.hpp"
#include "parallel_transport/parallel_transport.hpp"
#include "parallel_transport/tests/fake_services.hpp"

#include "transport/frame.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "relay_node.hpp"
#include "service.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <dirent.h>

#include <iostream>

#include <thread>

// Its peers and names are its own, apart from those of the other tests of
// the area that share its unit.
namespace kavlud::parallel_transport::loopback {
namespace {

using namespace std::chrono_literals;
using lane_test::eventually;
using lane_test::SessionKeys;
using nlohmann::json;
using test_service::TestRelayNode;

constexpr const char* kSession = "sess-9";
constexpr const char* kRelaySession = "relay-9";
constexpr const char* kToken = "tok-9";

ParallelLimits loop_limits() {
  ParallelLimits l;
  l.agreement_pause = 2ms;
  l.driver_period = 20ms;
  l.selection_limit = 10s;
  l.probe_tick = 100ms;
  l.lan_deadline = 3s;
  l.lane_proof = 2s;
  return l;
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

using test::Peer;

class ParallelLoopback : public ::testing::Test {
 protected:
  void start(ParallelLimits host_limits = loop_limits(), ParallelLimits viewer_limits = loop_limits()) {
    node.require_token(kRelaySession, kToken);
    const records::RemoteSession s = test::session_record(kSession, node.port(), kRelaySession, kToken);
    host = std::make_unique<Peer>(*runtime, "target", s, keys.host, host_limits);
    viewer = std::make_unique<Peer>(*runtime, "initiator", s, keys.viewer, viewer_limits);
    host->services->route = [this](json event) {
      event["role"] = "initiator";
      if (to_viewer && !to_viewer(event)) return;
      on_parallel_transport_message(viewer->context, event);
    };
    viewer->services->route = [this](json event) {
      event["role"] = "target";
      if (to_host && !to_host(event)) return;
      on_parallel_transport_message(host->context, event);
    };
  }
  void begin_both() {
    ASSERT_EQ(runtime->block_on(begin_parallel_transport(host->context, kSession)), true);
    ASSERT_EQ(runtime->block_on(begin_parallel_transport(viewer->context, kSession)), true);
  }
  void TearDown() override {
    if (HasFailure() && viewer && host) {
      for (auto& n : viewer->events->names()) std::cerr << "viewer event " << n << "\n";
      for (auto& n : host->events->names()) std::cerr << "host event " << n << "\n";
      for (auto& n : viewer->services->sent_phases()) std::cerr << "viewer sent " << n << "\n";
      if (SetupPtr v = viewer->setup()) {
        auto c = v->relay->metrics.viewer;
        std::cerr << "relay cand packets " << c->video_packets_received << " stale " << c->frames_stale_dropped
                  << " decode errors " << c->decode_errors << " kf " << c->keyframe_requests_sent << "\n";
        auto t = std::static_pointer_cast<lane_test::CountingMetrics>(v->relay->metrics.traffic);
        std::cerr << "relay cand bytes in " << t->received << " out " << t->sent << " fails " << t->failures << " replays " << t->replays << "\n";
      }
      std::cerr << "decoded " << viewer->services->viewer_decoder->decoded.size() << " published " << host->services->published->load() << "\n";
      for (auto& c : host->services->writer_counters)
        std::cerr << "writer sent " << c->transport_bytes_sent << " video " << c->video_bytes_sent << " coalesced " << c->frames_coalesced << "\n";
      std::size_t offers = 0;
      for (auto& n : host->services->sent_phases()) offers += n == "offer";
      std::cerr << "host sent offers " << offers << "\n";
      for (auto& n : host->services->sent_phases()) if (n != "offer") std::cerr << "host sent " << n << "\n";
    }
    for (Peer* p : {host.get(), viewer.get()})
      if (p) p->stop();
    host.reset();
    viewer.reset();
    runtime.reset();
  }
  static std::string phase_of(const json& event) { return event["payload"]["parallel_transport_v1"].value("phase", ""); }

  TestRelayNode node;
  SessionKeys keys;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 4});
  std::unique_ptr<Peer> host;
  std::unique_ptr<Peer> viewer;
  // Return false to drop a message on its way (each runs on a runtime thread).
  std::function<bool(json&)> to_viewer;
  std::function<bool(json&)> to_host;
};

TEST_F(ParallelLoopback, LanWinsATieAndCarriesTheSessionsLanes) {
  start();
  viewer->services->sas_visible.store(true);  // hold the choice until both are ready
  begin_both();
  SetupPtr v = viewer->setup();
  SetupPtr h = host->setup();
  ASSERT_TRUE(v && h);
  ASSERT_TRUE(eventually([&] { return v->lan->ready->load() && v->relay->ready->load(); }, 10s))
      << "lan " << v->lan->ready->load() << " relay " << v->relay->ready->load();
  EXPECT_TRUE(candidate_ready(*h->lan, "target"));
  EXPECT_TRUE(candidate_ready(*h->relay, "target"));
  EXPECT_GE(viewer->events->count("parallel-frame-ready"), 2u);
  viewer->services->sas_visible.store(false);
  allow_selection(*v);

  ASSERT_TRUE(eventually([&] { return viewer->events->count("parallel-transport-active") == 1; }, 10s));
  EXPECT_EQ(viewer->events->named("parallel-transport-active").front(),
            json({{"session_id", kSession}, {"mode", "p2p"}, {"role", "initiator"}}));
  ASSERT_TRUE(eventually([&] { return host->events->count("parallel-transport-active") == 1; }));
  EXPECT_EQ(host->events->named("parallel-transport-active").front(),
            json({{"session_id", kSession}, {"mode", "p2p"}, {"role", "target"}}));
  EXPECT_EQ(host->services->mode_installed(), "p2p");
  EXPECT_EQ(viewer->services->mode_installed(), "p2p");
  EXPECT_EQ(h->relay->current_state(), CandidateState::cancelled);
  EXPECT_EQ(v->relay->current_state(), CandidateState::cancelled);
  EXPECT_EQ(v->lan->current_state(), CandidateState::hand_over);
  EXPECT_EQ(host->registry->selected_transport_lane(kSession), h->lan->lane_cipher);
  ASSERT_TRUE(eventually([&] { return host->services->confirmations.load() == 1; }));
  // The viewer's direct video lanes reach the host, proved with their own keys.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(host->services->video_lanes->mutex);
        for (const auto& lane : host->services->video_lanes->lanes)
          if (!lane) return false;
        return true;
      },
      10s));
  // The running viewer shows the host's frames.
  ASSERT_TRUE(eventually([&] { return !viewer->services->viewer_decoder->shown().empty(); }, 10s));
  EXPECT_EQ(viewer->events->count("parallel-transport-failed"), 0u);
}

TEST_F(ParallelLoopback, RelayWinsWhenTheLanListenerCannotBeReached) {
  start();
  // The host's offers reach the viewer with a port that nobody listens on.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t dead_port = closed.local_endpoint().port();
  closed.close();
  to_viewer = [dead_port](json& event) {
    if (event["payload"].contains("port")) event["payload"]["port"] = dead_port;
    return true;
  };
  begin_both();
  ASSERT_TRUE(eventually([&] { return viewer->events->count("parallel-transport-active") == 1; }, 10s));
  EXPECT_EQ(viewer->events->named("parallel-transport-active").front()["mode"], "relay");
  ASSERT_TRUE(eventually([&] { return host->services->mode_installed() == std::optional<std::string>("relay"); }));
  SetupPtr h = host->setup();
  SetupPtr v = viewer->setup();
  EXPECT_EQ(h->lan->current_state(), CandidateState::cancelled);
  EXPECT_EQ(v->lan->current_state(), CandidateState::cancelled);
  {
    std::lock_guard lock(h->accept_loop_mutex);
    EXPECT_FALSE(h->accept_loop);  // the LAN listener was stopped on the relay commit
  }
  EXPECT_EQ(host->registry->selected_transport_lane(kSession), h->relay->lane_cipher);
  ASSERT_TRUE(eventually([&] { return !viewer->services->viewer_decoder->shown().empty(); }, 10s));
}

TEST_F(ParallelLoopback, ALateLanCandidateIsCancelledCleanlyAfterTheRelayWasChosen) {
  start();
  std::atomic<bool> release_offers{false};
  std::atomic<bool> release_selects{false};
  to_viewer = [&](json& event) {
    if (!release_offers.load()) {
      event["payload"].erase("port");
      event["payload"].erase("addresses");
    }
    return true;
  };
  to_host = [&](json&) { return release_selects.load(); };
  begin_both();
  SetupPtr v = viewer->setup();
  SetupPtr h = host->setup();
  // The relay is ready first and becomes the viewer's sticky choice.
  ASSERT_TRUE(eventually([&] { return v->selected_mode.load() == 2; }, 10s));
  release_offers.store(true);
  ASSERT_TRUE(eventually([&] { return v->lan->ready->load(); }, 10s));
  auto lan_ready_events = [&] {
    std::size_t n = 0;
    for (const json& e : viewer->events->named("parallel-frame-ready")) n += e["mode"] == "p2p";
    return n;
  };
  // The flag is up just before its event goes out.
  EXPECT_TRUE(eventually([&] { return lan_ready_events() >= 1; }, 10s));
  EXPECT_EQ(v->selected_mode.load(), 2);  // a later ready LAN does not change it
  release_selects.store(true);
  ASSERT_TRUE(eventually([&] { return viewer->events->count("parallel-transport-active") == 1; }, 10s));
  EXPECT_EQ(viewer->events->named("parallel-transport-active").front()["mode"], "relay");
  EXPECT_EQ(v->lan->current_state(), CandidateState::cancelled);
  EXPECT_FALSE(v->lan->ready->load());
  EXPECT_EQ(h->lan->current_state(), CandidateState::cancelled);
  {
    std::lock_guard lock(v->lan->task_mutex);
    EXPECT_FALSE(v->lan->setup_task);  // aborted and let go
  }
  {
    std::lock_guard lock(h->lan->bridge_mutex);
    EXPECT_FALSE(h->lan->bridge);  // the host's LAN transport was stopped
  }
  const std::size_t after = lan_ready_events();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lan_ready_events(), after);
  EXPECT_EQ(viewer->events->count("parallel-transport-failed"), 0u);
  EXPECT_EQ(viewer->services->mode_installed(), "relay");
}

TEST_F(ParallelLoopback, NoChoiceInTimeFailsWithItsTextAndMarksTheSessionFailed) {
  test_service::ServiceOptions plain;
  plain.tls = false;
  auto service = test_service::TestService::start(plain);
  ASSERT_TRUE(service) << service.error();
  ParallelLimits quick = loop_limits();
  quick.selection_limit = 400ms;
  start(quick, quick);
  (*service)->clear_requests();
  host->services->api_base = (*service)->base_url();
  viewer->services->sas_visible.store(true);
  begin_both();
  ASSERT_TRUE(eventually([&] { return host->events->count("parallel-transport-failed") == 1; }, 5s));
  EXPECT_EQ(host->events->named("parallel-transport-failed").front(),
            json({{"session_id", kSession}, {"error", "Could not select a connection transport."}}));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : (*service)->requests())
      if (r.method == "PATCH") return true;
    return false;
  }));
  const auto requests = (*service)->requests();
  const auto patch = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PATCH"; });
  EXPECT_EQ(patch->path, std::string("/api/sessions/") + kSession);
  EXPECT_EQ(json::parse(patch->body), json({{"status", "failed"}, {"end_reason", "connection_timeout"}}));
  EXPECT_TRUE(host->setup()->finished.load());
  // The viewer's clock has not started while its SAS shows.
  EXPECT_FALSE(viewer->setup()->finished.load());
  (*service)->stop();
}

// A peer on the LAN that knows the session's names but not its keys.
struct LanIntruder {
  LanIntruder(boost::asio::io_context& io, std::uint16_t port) : socket(io) {
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
  }
  // A host that has closed the connection makes this a no-op.
  void say(const std::string& text) {
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(text), ignored);
  }
  // The host's reply line, or empty when it closed without one.
  std::string reply() {
    std::string line;
    char c = 0;
    boost::system::error_code error;
    while (boost::asio::read(socket, boost::asio::buffer(&c, 1), error) == 1 && c != '\n') line += c;
    return line;
  }
  bool closed_by_host() {
    char c = 0;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(&c, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  }
  boost::asio::ip::tcp::socket socket;
};

TEST_F(ParallelLoopback, ForgedLanCandidatesNeverBecomeReady) {
  ParallelLimits quick = loop_limits();
  quick.lane_proof = 300ms;
  start(quick, quick);
  ASSERT_EQ(runtime->block_on(begin_parallel_transport(host->context, kSession)), true);
  SetupPtr h = host->setup();
  std::uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h->offer_mutex);
    if (!h->offer_payload.contains("port")) return false;
    port = h->offer_payload["port"].get<std::uint16_t>();
    return true;
  }));
  boost::asio::io_context io;
  // Another device: closed without a word.
  LanIntruder stranger(io, port);
  stranger.say(transport::format_lane_hello(kRelaySession, "dev-mallory", "initiator", "control"));
  EXPECT_EQ(stranger.reply(), "");
  // The viewer's names, but frames it cannot seal: plain text, then a frame under another key.
  LanIntruder plain(io, port);
  plain.say(transport::format_lane_hello(kRelaySession, "dev-viewer", "initiator", "control"));
  EXPECT_EQ(plain.reply(), "OK");
  plain.say(transport::format_lane_hello(kRelaySession, "dev-viewer", "initiator", "control"));
  LanIntruder wrong_key(io, port);
  wrong_key.say(transport::format_lane_hello(kRelaySession, "dev-viewer", "initiator", "control"));
  EXPECT_EQ(wrong_key.reply(), "OK");
  SessionKeys other(7);
  auto other_lan = core::transport_lane_cipher(*other.viewer, kLanLaneId);
  ASSERT_TRUE(other_lan);
  const auto sealed = core::encrypt_relay_frame(**other_lan, transport::encode_relay_frame(transport::FRAME_KEEPALIVE, {}));
  boost::asio::write(wrong_key.socket, boost::asio::buffer(sealed.data(), sealed.size()));
  // A video lane before any choice is dropped too.
  LanIntruder early(io, port);
  early.say(transport::format_lane_hello(kRelaySession, "dev-viewer", "initiator", "video-0"));

  EXPECT_TRUE(plain.closed_by_host());
  EXPECT_TRUE(wrong_key.closed_by_host());
  EXPECT_TRUE(early.closed_by_host());
  EXPECT_FALSE(candidate_ready(*h->lan, "target"));
  EXPECT_EQ(host->services->host_transports.load(), 0);
  {
    std::lock_guard lock(host->services->video_lanes->mutex);
    for (const auto& lane : host->services->video_lanes->lanes) EXPECT_FALSE(lane);
  }
  // The real viewer still gets in afterwards (its SAS holds the choice).
  viewer->services->sas_visible.store(true);
  ASSERT_EQ(runtime->block_on(begin_parallel_transport(viewer->context, kSession)), true);
  ASSERT_TRUE(eventually([&] { return viewer->setup()->lan->ready->load(); }, 10s));
  EXPECT_TRUE(candidate_ready(*h->lan, "target"));
}

// Whether the host has closed the connection by now (never waits).
bool closed_now(boost::asio::ip::tcp::socket& socket) {
  socket.non_blocking(true);
  char c = 0;
  boost::system::error_code error;
  socket.read_some(boost::asio::buffer(&c, 1), error);
  socket.non_blocking(false);
  return error && error != boost::asio::error::would_block;
}

TEST_F(ParallelLoopback, ImpostorLanesNeverTakeTheViewersPlaceAndAreCapped) {
  start();
  viewer->services->sas_visible.store(true);
  begin_both();
  SetupPtr h = host->setup();
  SetupPtr v = viewer->setup();
  ASSERT_TRUE(eventually([&] { return v->lan->ready->load() && v->relay->ready->load(); }, 10s));
  viewer->services->sas_visible.store(false);
  allow_selection(*v);
  ASSERT_TRUE(eventually([&] { return host->services->mode_installed() == std::optional<std::string>("p2p"); }, 10s));
  auto video_lane = [&](std::size_t i) {
    std::lock_guard lock(host->services->video_lanes->mutex);
    return host->services->video_lanes->lanes[i];
  };
  ASSERT_TRUE(eventually([&] { return video_lane(0) != nullptr; }, 10s));
  const auto registered = video_lane(0);
  std::uint16_t port = 0;
  {
    std::lock_guard lock(h->offer_mutex);
    port = h->offer_payload["port"].get<std::uint16_t>();
  }
  // Forty connections with the viewer's names for video-0, each sending a
  // byte now and then but never a frame sealed with the lane's key.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<LanIntruder>> impostors;
  const auto first_hello = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    impostors.push_back(std::make_unique<LanIntruder>(io, port));
    impostors.back()->say(transport::format_lane_hello(kRelaySession, "dev-viewer", "initiator", "video-0"));
    impostors.back()->say("x");
  }
  // Only a couple are given the time to prove themselves; the rest are
  // closed at once: looked for until well before the 2 s of a proof, with
  // room for a busy machine.
  std::vector<bool> seen_closed(impostors.size(), false);
  std::size_t closed = 0;
  const auto count_closed = [&] {
    for (std::size_t i = 0; i < impostors.size(); ++i) {
      if (!seen_closed[i] && closed_now(impostors[i]->socket)) {
        seen_closed[i] = true;
        ++closed;
      }
    }
    return closed;
  };
  while (count_closed() < 38 && std::chrono::steady_clock::now() - first_hello < 1500ms)
    std::this_thread::sleep_for(10ms);
  for (auto& impostor : impostors) impostor->say("y");
  EXPECT_GE(count_closed(), 38u);
  EXPECT_EQ(video_lane(0), registered);
  std::this_thread::sleep_for(loop_limits().lane_proof + 200ms);
  EXPECT_EQ(video_lane(0), registered);  // the viewer's lane is still the one registered
  for (auto& impostor : impostors) EXPECT_TRUE(impostor->closed_by_host());
  EXPECT_TRUE(eventually([&] { return !viewer->services->viewer_decoder->shown().empty(); }));
}

TEST(ParallelLoopbackCleanup, NothingIsLeftAfterTheSetupsStop) {
  const std::size_t fds_before = entries_of("/proc/self/fd");
  const std::size_t threads_before = entries_of("/proc/self/task");
  {
    // The process's relay address cache and its threads go with their owner.
    ProcessInstance<transport::RelayAddressService> relay_addresses;
    TestRelayNode node;
    node.require_token(kRelaySession, kToken);
    SessionKeys keys;
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
    const records::RemoteSession s = test::session_record(kSession, node.port(), kRelaySession, kToken);
    auto host = std::make_unique<Peer>(*runtime, "target", s, keys.host, loop_limits());
    auto viewer = std::make_unique<Peer>(*runtime, "initiator", s, keys.viewer, loop_limits());
    Peer* v_raw = viewer.get();
    Peer* h_raw = host.get();
    host->services->route = [v_raw](json e) {
      e["role"] = "initiator";
      on_parallel_transport_message(v_raw->context, e);
    };
    viewer->services->route = [h_raw](json e) {
      e["role"] = "target";
      on_parallel_transport_message(h_raw->context, e);
    };
    ASSERT_EQ(runtime->block_on(begin_parallel_transport(host->context, kSession)), true);
    ASSERT_EQ(runtime->block_on(begin_parallel_transport(viewer->context, kSession)), true);
    ASSERT_TRUE(eventually([&] { return viewer->events->count("parallel-transport-active") == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return !viewer->services->viewer_decoder->shown().empty(); }, 10s));
    EXPECT_GT(entries_of("/proc/self/fd"), fds_before);
    host->stop();
    viewer->stop();
    host->services->route = nullptr;
    viewer->services->route = nullptr;
    // The bridges' workers are joined off the caller's thread; let them end.
    ASSERT_TRUE(eventually([&] { return entries_of("/proc/self/task") <= threads_before + runtime->worker_count() + 70; }));
    std::this_thread::sleep_for(200ms);
    host.reset();
    viewer.reset();
    runtime.reset();
  }
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/fd") == fds_before; }, 5s))
      << entries_of("/proc/self/fd") << " descriptors, " << fds_before << " before";
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/task") == threads_before; }, 5s))
      << entries_of("/proc/self/task") << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace kavlud::parallel_transport::loopback
