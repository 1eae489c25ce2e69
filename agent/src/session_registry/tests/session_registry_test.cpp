#include "session_registry/session_registry.hpp"

#include "session_registry/tests/registry_fixtures.hpp"

#include <gtest/gtest.h>

namespace kavlud::sessions {
namespace {

using testing::bridge;
using testing::cipher;
using testing::give_keys;
using testing::record;

HostRegistry one_host(const std::string& id = "s1") {
  HostRegistry hosts;
  build_target_session_state(hosts, prepare_target_session_runtime(record(id)));
  return hosts;
}

TEST(RelayStartGenerations, ClaimsAnswerOnlyForTheCurrentStart) {
  struct Case {
    const char* name;
    bool pending;
    std::uint64_t stored;
    std::uint64_t claimed;
    bool expected;
    std::uint64_t generation_after;
  };
  const Case cases[] = {
      {"current start", true, 3, 3, true, 4},
      {"pending cleared", false, 3, 3, false, 3},
      {"older generation", true, 4, 3, false, 4},
      {"newer than stored", true, 3, 4, false, 3},
  };
  for (const Case& c : cases) {
    HostRegistry hosts = one_host();
    hosts.at("s1").relay_start_pending = c.pending;
    hosts.at("s1").relay_generation = c.stored;
    EXPECT_EQ(claim_relay_start(hosts, "s1", c.claimed), c.expected) << c.name;
    EXPECT_EQ(hosts.at("s1").relay_generation, c.generation_after) << c.name;
    if (c.expected) {
      EXPECT_FALSE(hosts.at("s1").relay_start_pending) << c.name;
    }
  }
  HostRegistry none;
  EXPECT_FALSE(claim_relay_start(none, "s1", 0));
}

TEST(RelayStartGenerations, NewerStartWinsTheInstall) {
  HostRegistry hosts = one_host();
  const std::uint64_t first = *begin_relay_start(hosts, "s1");
  const std::uint64_t second = *begin_relay_start(hosts, "s1");
  EXPECT_EQ(second, first + 1);

  // The older start's bridge comes back; the newer one installs.
  EXPECT_FALSE(install_pending_relay_handle(hosts, "s1", first, bridge()).has_value());
  EXPECT_FALSE(hosts.at("s1").transport);
  auto installed = install_pending_relay_handle(hosts, "s1", second, bridge());
  ASSERT_TRUE(installed.has_value());
  EXPECT_FALSE(installed->has_value()) << "nothing was installed before";
  EXPECT_TRUE(hosts.at("s1").transport);
  EXPECT_TRUE(hosts.at("s1").relay_start_pending) << "a successful start stays current";

  // A second claim with the same generation fails; so does an install after
  // the claim.
  EXPECT_TRUE(claim_relay_start(hosts, "s1", second));
  EXPECT_FALSE(claim_relay_start(hosts, "s1", second));
  EXPECT_FALSE(install_pending_relay_handle(hosts, "s1", second, bridge()).has_value());

  // An invalidation (stop, reconnect, watchdog) ends the current start.
  const std::uint64_t third = *begin_relay_start(hosts, "s1");
  EXPECT_TRUE(invalidate_relay_start(hosts, "s1"));
  EXPECT_FALSE(relay_start_current(hosts, "s1", third));
  EXPECT_FALSE(begin_relay_start(hosts, "unknown"));
}

TEST(LanStartBookkeeping, OnlyTheRegisteringListenerInstalls) {
  HostRegistry hosts = one_host();
  EXPECT_FALSE(take_pending_p2p_handle(hosts, "s1", 7, bridge()).has_value()) << "no listener registered";

  hosts.at("s1").p2p_listener.emplace(kavlud::make_stop_signal().first, 7);
  EXPECT_FALSE(take_pending_p2p_handle(hosts, "s1", 8, bridge()).has_value()) << "another listener's token";
  auto taken = take_pending_p2p_handle(hosts, "s1", 7, bridge());
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(hosts.at("s1").transport);
  EXPECT_TRUE(hosts.at("s1").p2p_listener) << "the registration stays";

  // A second install answers the first bridge.
  auto again = take_pending_p2p_handle(hosts, "s1", 7, bridge());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(HostTransportActive, FollowsPendingListenerAndRunningBridge) {
  HostRegistry hosts = one_host();
  EXPECT_FALSE(host_transport_active(hosts, "s1"));
  EXPECT_FALSE(host_transport_active(hosts, "unknown"));

  hosts.at("s1").transport = bridge();
  EXPECT_TRUE(host_transport_active(hosts, "s1"));
  hosts.at("s1").transport->closure_pending->store(false);
  EXPECT_FALSE(host_transport_active(hosts, "s1")) << "the bridge reported closed";

  hosts.at("s1").relay_start_pending = true;
  EXPECT_TRUE(host_transport_active(hosts, "s1"));
  hosts.at("s1").relay_start_pending = false;
  hosts.at("s1").p2p_listener.emplace(kavlud::make_stop_signal().first, 1);
  EXPECT_TRUE(host_transport_active(hosts, "s1"));

  transport::RelayBridge stopped = bridge();
  stopped.stop.set(true);
  EXPECT_FALSE(bridge_running(stopped));
}

TEST(TargetCommit, RecommitKeepsTheRuntimeAndReplacesOnlyTheRecord) {
  HostRegistry hosts = one_host();
  HostSessionEntry& first = hosts.at("s1");
  give_keys(first.key_state, cipher(1));
  first.transport = bridge();
  first.relay_generation = 5;
  first.relay_start_pending = true;
  first.superseded = true;
  first.can_control->store(false);
  auto [stop, stop_rx] = kavlud::make_stop_signal();
  first.signaling.emplace();
  first.signaling->stop = stop;
  const auto keys = first.key_state;
  const auto slot = first.bridge_slot;
  const auto lanes = first.file_lanes;
  const auto video = first.host_lanes;
  const auto counters = first.metrics.session;
  const auto control = first.can_control;

  records::RemoteSession renewed = record("s1", /*can_control=*/true);
  renewed.status = "signaling";
  HostSessionEntry second = prepare_target_session_runtime(renewed);
  second.watchdog_running = true;
  build_target_session_state(hosts, std::move(second));

  ASSERT_EQ(hosts.size(), 1u);
  const HostSessionEntry& now = hosts.at("s1");
  EXPECT_EQ(now.session.status, "signaling");
  EXPECT_FALSE(now.session.can_control) << "the live cell, not the service's value";
  EXPECT_EQ(now.can_control, control);
  EXPECT_EQ(now.key_state, keys);
  EXPECT_EQ(now.bridge_slot, slot);
  EXPECT_EQ(now.file_lanes, lanes);
  EXPECT_EQ(now.host_lanes, video);
  EXPECT_EQ(now.metrics.session, counters);
  EXPECT_EQ(now.relay_generation, 5u);
  EXPECT_TRUE(now.transport);
  EXPECT_TRUE(now.signaling) << "a stored connection survives when the new entry has none";
  EXPECT_FALSE(stop_rx.get());
  EXPECT_TRUE(now.relay_start_pending && now.superseded && now.watchdog_running);
  EXPECT_FALSE(now.transport_start_running);
}

TEST(TargetCommit, ReplacedSignalingOfTheOldEntryIsStopped) {
  HostRegistry hosts = one_host();
  auto [old_stop, old_rx] = kavlud::make_stop_signal();
  hosts.at("s1").signaling.emplace();
  hosts.at("s1").signaling->stop = old_stop;

  HostSessionEntry second = prepare_target_session_runtime(record("s1"));
  second.signaling.emplace();
  second.signaling->stop = kavlud::make_stop_signal().first;
  build_target_session_state(hosts, std::move(second));
  EXPECT_TRUE(old_rx.get());
}

TEST(TargetCommit, FreshEntryTakesRekeyFromAWebInitiatorOnly) {
  struct Case {
    std::optional<std::string> platform;
    bool rekey;
  };
  const Case cases[] = {{" Web ", true}, {"web", true}, {"linux", false}, {std::nullopt, false}, {"webx", false}};
  for (const Case& c : cases) {
    records::RemoteSession session = record("s1", false);
    if (c.platform) {
      session.initiator.emplace();
      session.initiator->platform = c.platform;
    }
    HostSessionEntry entry = prepare_target_session_runtime(session);
    EXPECT_EQ(entry.key_state->session.rekey_allowed, c.rekey) << c.platform.value_or("(none)");
    EXPECT_TRUE(entry.key_state->session.role_is_target);
    EXPECT_EQ(entry.key_state->session.session_id, "s1");
    EXPECT_FALSE(entry.can_control->load());
    EXPECT_FALSE(entry.input->control_allowed());
  }
}

TEST(HostListings, DrainTakeAndCollect) {
  HostRegistry hosts;
  EXPECT_TRUE(drain_host_sessions(hosts).empty());
  build_target_session_state(hosts, prepare_target_session_runtime(record("a")));
  build_target_session_state(hosts, prepare_target_session_runtime(record("b")));
  hosts.at("a").transport = bridge();
  hosts.at("b").transport = bridge();
  give_keys(hosts.at("b").key_state, cipher(2));

  EXPECT_EQ(collect_host_runtimes(hosts, std::nullopt).size(), 2u);
  EXPECT_EQ(collect_host_runtimes(hosts, "a").front(), hosts.at("a").bridge_slot);
  EXPECT_TRUE(collect_host_runtimes(hosts, "x").empty());
  EXPECT_FALSE(lookup_host_lanes(hosts, "a")) << "keys not agreed yet";
  ASSERT_EQ(collect_host_lanes(hosts).size(), 1u);
  EXPECT_EQ(collect_host_lanes(hosts).front().bridge_slot, hosts.at("b").bridge_slot);

  EXPECT_EQ(take_host_transport_handles(hosts, "a").size(), 1u);
  EXPECT_TRUE(take_host_transport_handles(hosts, "a").empty());
  EXPECT_EQ(take_host_transport_handles(hosts, std::nullopt).size(), 1u);
  EXPECT_FALSE(hosts.at("b").transport);

  auto ids = list_host_session_ids(hosts);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(drain_host_sessions(hosts).size(), 2u);
  EXPECT_TRUE(hosts.empty());
}

TEST(ConnectLocks, OneLiveLockPerKeyHeldWeakly) {
  ViewerRegistry viewers;
  auto first = connect_lock_for(viewers, "dev-1");
  EXPECT_EQ(connect_lock_for(viewers, "dev-1"), first);
  auto other = connect_lock_for(viewers, "dev-2");
  EXPECT_NE(other, first);
  other.reset();
  first.reset();
  // Both references are dead now: a new lock replaces the key's, and the
  // other dead one is dropped on the way.
  auto renewed = connect_lock_for(viewers, "dev-1");
  EXPECT_TRUE(renewed);
  EXPECT_EQ(viewers.connect_locks.size(), 1u);
}

TEST(ViewerEntry, StartsEmpty) {
  ViewerSessionEntry entry = prepare_viewer_session_runtime(record("v1"));
  EXPECT_FALSE(entry.key_state->session.role_is_target);
  EXPECT_FALSE(entry.key_state->session.cipher);
  EXPECT_FALSE(entry.bridge_slot->sender);
  EXPECT_TRUE(entry.metrics.viewer);
  EXPECT_FALSE(entry.transport);
  EXPECT_FALSE(entry.signaling);
  EXPECT_FALSE(entry.peer_kind);
}

}  // namespace
}  // namespace kavlud::sessions
