// The setup records and registry, begin_parallel_transport's checks and
// waits, the message handler's ignore rules, the driver's choice and its
// time limit, and lane proofs: against the fake services, without network.

#include "parallel_transport/lane_proof.hpp"
#include "parallel_transport/messages.hpp"
#include "parallel_transport/parallel_transport.hpp"
#include "parallel_transport/tests/fake_services.hpp"

#include "transport/frame.hpp"
#include "transport/lane.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavlud::parallel_transport {
namespace {

using namespace std::chrono_literals;
using lane_test::eventually;
using lane_test::SessionKeys;
using nlohmann::json;

constexpr const char* kSession = "sess-1";

records::RemoteSession record() { return test::session_record(kSession); }

ParallelLimits quick() {
  ParallelLimits l;
  l.agreement_pause = 2ms;
  l.driver_period = 5ms;
  l.selection_limit = 150ms;
  return l;
}

struct Peer : test::Peer {
  Peer(Runtime& runtime, std::string role, std::shared_ptr<core::RelayCipher> cipher, ParallelLimits limits = quick())
      : test::Peer(runtime, std::move(role), record(), std::move(cipher), limits) {}
};

class ParallelSetupTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  SessionKeys keys;
};

TEST_F(ParallelSetupTest, CandidateStatesAndReadiness) {
  auto made = setup_parallel_lane("p2p", *keys.host, {});
  ASSERT_TRUE(made);
  CandidatePtr candidate = *made;
  EXPECT_EQ(candidate->current_state(), CandidateState::live);
  EXPECT_FALSE(candidate_ready(*candidate, "target"));
  // The host's candidate is ready only while a running bridge is stored.
  auto [bridge, bridge_rx] = transport::make_relay_bridge(false);
  StopSender bridge_stop = bridge.stop;
  {
    std::lock_guard lock(candidate->bridge_mutex);
    candidate->bridge = std::move(bridge);
  }
  EXPECT_TRUE(candidate_ready(*candidate, "target"));
  bridge_stop.set(true);  // its tasks ended
  EXPECT_FALSE(candidate_ready(*candidate, "target"));
  bridge_stop.set(false);
  // The viewer's readiness is the flag; a hand-over keeps it, a cancel clears it for good.
  candidate->ready->store(true);
  EXPECT_TRUE(candidate_ready(*candidate, "initiator"));
  candidate->state.set(static_cast<std::uint8_t>(CandidateState::hand_over));
  EXPECT_TRUE(candidate_ready(*candidate, "initiator"));
  cancel_candidate(*candidate);
  EXPECT_EQ(candidate->current_state(), CandidateState::cancelled);
  EXPECT_FALSE(candidate_ready(*candidate, "initiator"));
  EXPECT_FALSE(candidate_ready(*candidate, "target"));
  EXPECT_TRUE(bridge_rx.get());  // the bridge was dropped, which says stop
}

TEST_F(ParallelSetupTest, LaneCiphersMatchAcrossPeersAndDifferByMode) {
  auto host_lan = setup_parallel_lane("p2p", *keys.host, {});
  auto viewer_lan = setup_parallel_lane("p2p", *keys.viewer, {});
  auto viewer_relay = setup_parallel_lane("relay", *keys.viewer, {});
  ASSERT_TRUE(host_lan && viewer_lan && viewer_relay);
  const std::vector<std::uint8_t> frame = transport::encode_relay_frame(transport::FRAME_KEEPALIVE, {});
  const auto sealed = core::encrypt_relay_frame(*(*viewer_lan)->lane_cipher, frame);
  EXPECT_TRUE(core::decrypt_relay_frame(*(*host_lan)->lane_cipher, sealed));
  const auto other = core::encrypt_relay_frame(*(*viewer_relay)->lane_cipher, frame);
  EXPECT_FALSE(core::decrypt_relay_frame(*(*host_lan)->lane_cipher, other));
}

TEST_F(ParallelSetupTest, DroppingTheLastCandidateAbortsItsTask) {
  auto made = setup_parallel_lane("relay", *keys.viewer, {});
  ASSERT_TRUE(made);
  auto started = std::make_shared<std::atomic<bool>>(false);
  CandidateTaskHandle task = CandidateTaskHandle::start(runtime, [started]() -> boost::asio::awaitable<CandidateResult> {
    started->store(true);
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return std::unexpected(std::string("woke"));
  });
  (*made)->setup_task = task;
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  made->reset();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  auto result = runtime.block_on(task.join());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), "woke");
}

TEST_F(ParallelSetupTest, RegistryLookupsAndRemoval) {
  Peer host(runtime, "target", keys.host);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), true);
  SetupPtr setup = host.registry->find(kSession);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->role, "target");
  ASSERT_TRUE(setup->setup_id);
  EXPECT_EQ(setup->setup_id->size(), 36u);
  EXPECT_EQ((*setup->setup_id)[14], '4');
  // Both candidates are live transports before a commit, LAN first.
  auto live = host.registry->take_parallel_setups();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].first, setup->lan->lane_cipher);
  EXPECT_EQ(host.registry->selected_transport_lane(kSession), nullptr);
  setup->selected_mode.store(2);
  setup->selected.store(true);
  live = host.registry->take_parallel_setups();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].second, setup->relay->relay_handle);
  EXPECT_EQ(host.registry->selected_transport_lane(kSession), setup->relay->lane_cipher);
  // A second begin answers true without a second driver; a finished setup is an error.
  const int checks = host.services->negotiation_checks.load();
  EXPECT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), true);
  EXPECT_EQ(host.services->negotiation_checks.load(), checks);
  finish_parallel_setup(*setup);
  EXPECT_EQ(host.registry->selected_transport_lane(kSession), nullptr);
  EXPECT_TRUE(host.registry->take_parallel_setups().empty());
  const auto ended = runtime.block_on(begin_parallel_transport(host.context, kSession));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Connection already ended");
  host.registry->remove(std::nullopt);
  EXPECT_EQ(host.registry->size(), 0u);
}

TEST_F(ParallelSetupTest, BeginRefusesAndLeavesNothingBehind) {
  {
    Peer host(runtime, "target", keys.host);
    host.services->negotiated.store(-1);  // the key exchange never ends
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), false);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30 * 2ms);
    EXPECT_EQ(host.services->negotiation_checks.load(), 31);
    EXPECT_EQ(host.registry->size(), 0u);
  }
  struct Case {
    std::function<void(test::FakeServices&)> arrange;
    std::expected<bool, std::string> answer;
  };
  const std::vector<Case> cases{
      {[](test::FakeServices& s) { s.negotiated.store(0); }, false},
      {[](test::FakeServices& s) { s.registered.store(false); }, std::unexpected(std::string("Session not found"))},
      {[](test::FakeServices& s) { s.keys->session.cipher.reset(); },
       std::unexpected(std::string("Session encryption keys are not ready"))},
      {[](test::FakeServices& s) { s.device_registered.store(false); },
       std::unexpected(std::string("Device is not registered"))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Peer host(runtime, "target", keys.host);
    cases[i].arrange(*host.services);
    EXPECT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), cases[i].answer) << i;
    EXPECT_EQ(host.registry->size(), 0u) << i;
  }
  // The command answers the same as JSON.
  Peer viewer(runtime, "initiator", keys.viewer);
  viewer.services->negotiated.store(0);
  EXPECT_EQ(runtime.block_on(start_parallel_transport(viewer.context, kSession)), json(false));
}

TEST_F(ParallelSetupTest, ViewerFollowsTheFirstOfferAndStartsItsLanCandidateOnce) {
  Peer viewer(runtime, "initiator", keys.viewer);
  viewer.services->sas_visible.store(true);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(viewer.context, kSession)), true);
  SetupPtr setup = viewer.registry->find(kSession);
  ASSERT_TRUE(setup);
  EXPECT_FALSE(setup->selection_allowed.load());
  auto offer = [&](std::string id, json extra) {
    json payload = build_parallel_message(extra, id, "offer", std::nullopt);
    runtime.block_on(handle_parallel_transport_message(viewer.context, {{"session_id", kSession}, {"payload", payload}}));
  };
  // A select or an ack before any offer is ignored.
  runtime.block_on(handle_parallel_transport_message(
      viewer.context, {{"session_id", kSession}, {"payload", build_parallel_message({}, "A", "ack", "relay")}}));
  offer("A", json::object());  // no port: the ID is stored, nothing started
  EXPECT_EQ(*setup->setup_id, "A");
  EXPECT_FALSE(setup->offer_started.load());
  offer("A", {{"port", 65536}, {"addresses", {"10.0.0.1"}}});
  offer("A", {{"port", 4000}, {"addresses", {"8.8.8.8", "example.com"}}});  // nothing dialable
  EXPECT_FALSE(setup->offer_started.load());
  offer("B", {{"port", 4000}, {"addresses", {"127.0.0.1"}}});  // another negotiation: ignored
  EXPECT_FALSE(setup->offer_started.load());
  offer("A", {{"port", 4000}, {"addresses", {"127.0.0.1"}}});
  EXPECT_TRUE(setup->offer_started.load());
  {
    std::lock_guard lock(setup->lan->endpoint_mutex);
    ASSERT_TRUE(setup->lan->lan_endpoint);
    EXPECT_EQ(setup->lan->lan_endpoint->port, 4000);
  }
  CandidateTaskHandle first;
  {
    std::lock_guard lock(setup->lan->task_mutex);
    ASSERT_TRUE(setup->lan->setup_task);
    first = *setup->lan->setup_task;
  }
  offer("A", {{"port", 4001}, {"addresses", {"127.0.0.1"}}});  // a third offer starts nothing
  {
    std::lock_guard lock(setup->lan->task_mutex);
    ASSERT_TRUE(setup->lan->setup_task);
    EXPECT_TRUE(*setup->lan->setup_task == first);
  }
  EXPECT_TRUE(viewer.services->sent_phases().empty());  // no select while the SAS shows
}

TEST_F(ParallelSetupTest, HostIgnoresWhatIsNotItsToTake) {
  Peer host(runtime, "target", keys.host);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), true);
  SetupPtr setup = host.registry->find(kSession);
  const std::string id = *setup->setup_id;
  auto deliver = [&](json payload) {
    runtime.block_on(handle_parallel_transport_message(host.context, {{"session_id", kSession}, {"payload", payload}}));
  };
  deliver(build_parallel_message({}, id, "offer", std::nullopt));
  deliver(build_parallel_message({}, id, "ack", "p2p"));
  deliver(build_parallel_message({}, "other", "select", "p2p"));
  deliver(build_parallel_message({}, id, "select", "carrier-pigeon"));
  // A select before the candidate runs is refused and changes nothing.
  deliver(build_parallel_message({}, id, "select", "relay"));
  EXPECT_FALSE(setup->selected.load());
  for (const std::string& phase : host.services->sent_phases()) EXPECT_EQ(phase, "offer");
}

TEST_F(ParallelSetupTest, SelectionClockWaitsForTheSasToBeHidden) {
  Peer viewer(runtime, "initiator", keys.viewer);
  viewer.services->sas_visible.store(true);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(viewer.context, kSession)), true);
  SetupPtr setup = viewer.registry->find(kSession);
  // Twice the limit with the SAS shown: no failure.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(setup->finished.load());
  EXPECT_EQ(viewer.events->count("parallel-transport-failed"), 0u);
  viewer.services->sas_visible.store(false);
  allow_selection(*setup);
  ASSERT_TRUE(eventually([&] { return viewer.events->count("parallel-transport-failed") == 1; }));
  EXPECT_EQ(viewer.events->named("parallel-transport-failed").front(),
            json({{"session_id", kSession}, {"error", "Could not select a connection transport."}}));
  EXPECT_TRUE(setup->finished.load());
  EXPECT_EQ(setup->lan->current_state(), CandidateState::cancelled);
  EXPECT_EQ(setup->relay->current_state(), CandidateState::cancelled);
}

TEST_F(ParallelSetupTest, SelectionClockWaitsOnBothSidesWhileTheHostsCaptureWaitsForPermission) {
  // The host: its offers say so, and it does not time out meanwhile.
  Peer host(runtime, "target", keys.host);
  host.services->awaiting_permission.store(true);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), true);
  SetupPtr host_setup = host.registry->find(kSession);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host.services->mutex);
    return !host.services->sent.empty();
  }));
  std::this_thread::sleep_for(300ms);  // twice the limit
  EXPECT_FALSE(host_setup->finished.load());
  {
    std::lock_guard lock(host.services->mutex);
    for (const auto& m : host.services->sent) EXPECT_EQ(m["parallel_transport_v1"].value("hold", ""), "permission");
  }

  // The viewer: offers that carry the hold keep its clock from running.
  Peer viewer(runtime, "initiator", keys.viewer);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(viewer.context, kSession)), true);
  SetupPtr setup = viewer.registry->find(kSession);
  allow_selection(*setup);
  const std::string id = *host_setup->setup_id;
  const auto offer = [&](std::optional<std::string_view> hold) {
    runtime.block_on(handle_parallel_transport_message(
        viewer.context,
        {{"session_id", kSession}, {"payload", build_parallel_message({}, id, "offer", std::nullopt, hold)}}));
  };
  for (int i = 0; i < 60; ++i) {  // 300 ms, twice the limit
    offer("permission");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(viewer.events->count("parallel-transport-failed"), 0u);
  EXPECT_FALSE(setup->finished.load());

  // Answered: the clocks run again and a setup that finds no transport ends.
  offer(std::nullopt);
  host.services->awaiting_permission.store(false);
  EXPECT_TRUE(eventually([&] { return viewer.events->count("parallel-transport-failed") == 1; }));
  EXPECT_TRUE(eventually([&] { return host_setup->finished.load(); }));
}

TEST_F(ParallelSetupTest, DriverEndsWhenTheSessionLeavesTheRegistry) {
  Peer host(runtime, "target", keys.host);
  ASSERT_EQ(runtime.block_on(begin_parallel_transport(host.context, kSession)), true);
  SetupPtr setup = host.registry->find(kSession);
  ASSERT_TRUE(eventually([&] { return !host.services->sent_phases().empty(); }));
  host.services->superseded.store(true);
  ASSERT_TRUE(eventually([&] { return host.registry->size() == 0; }));
  EXPECT_TRUE(setup->finished.load());
  EXPECT_EQ(host.events->count("parallel-transport-failed"), 0u);
}

// ---- lane proofs ----

struct BytesSource final : transport::LaneByteSource {
  explicit BytesSource(std::vector<std::uint8_t> data) : bytes(std::move(data)) {}
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes.size() - at, std::size_t{3}});  // short reads
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    at += n;
    if (n == 0) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    co_return n;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
};

std::vector<std::uint8_t> sealed_frame(core::RelayCipher& cipher, std::uint8_t type) {
  const auto plain = transport::encode_relay_frame(type, {});
  const auto sealed = core::encrypt_relay_frame(cipher, plain);
  return {sealed.begin(), sealed.end()};
}

TEST_F(ParallelSetupTest, LaneProofTakesExactlyOneFrameThatOpens) {
  auto viewer_lane = core::transport_lane_cipher(*keys.viewer, "video-1");
  auto host_lane = core::transport_lane_cipher(*keys.host, "video-1");
  auto host_other = core::transport_lane_cipher(*keys.host, "video-2");
  ASSERT_TRUE(viewer_lane && host_lane && host_other);
  std::vector<std::uint8_t> wire = sealed_frame(**viewer_lane, transport::FRAME_KEEPALIVE);
  const std::vector<std::uint8_t> second = sealed_frame(**viewer_lane, transport::FRAME_KEYFRAME_REQUEST);
  wire.insert(wire.end(), second.begin(), second.end());

  // Part of the first frame already read with the pairing reply.
  std::vector<std::uint8_t> pending(wire.begin(), wire.begin() + 6);
  BytesSource source(std::vector<std::uint8_t>(wire.begin() + 6, wire.end()));
  auto proved = runtime.block_on(prove_lane(source, pending, **host_lane, 1000ms));
  ASSERT_TRUE(proved) << proved.error();
  EXPECT_EQ(proved->type, transport::FRAME_KEEPALIVE);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(source.at, wire.size() - 6 - second.size());  // the next frame is still unread

  struct Case {
    std::vector<std::uint8_t> bytes;
    core::RelayCipher* cipher;
    const char* error;
  };
  const std::string hello = transport::format_lane_hello(kSession, "dev-viewer", "initiator", "control") + "KAVLUD/2 more text\n";
  std::vector<std::uint8_t> huge{0x00, 0x10, 0x00, 0x00};  // a length far over a first frame's
  const std::vector<Case> cases{
      {sealed_frame(**viewer_lane, transport::FRAME_KEEPALIVE), host_other->get(), "The lane did not prove the session keys"},
      {{hello.begin(), hello.end()}, host_lane->get(), "The lane did not prove the session keys"},
      {huge, host_lane->get(), "The lane did not prove the session keys"},
      {{0, 0, 0}, host_lane->get(), "The lane did not prove the session keys in time"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> none;
    BytesSource bad(c.bytes);
    auto refused = runtime.block_on(prove_lane(bad, none, *c.cipher, 100ms));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace kavlud::parallel_transport
