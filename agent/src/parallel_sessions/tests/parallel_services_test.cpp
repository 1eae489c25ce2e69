// The parallel transport's view of the session registry: the agreement and
// key state by role, the host's commit and the viewer's activation into the
// entries, the lanes' file chunks, and the hooks the session flows call.

#include "parallel_sessions/parallel_sessions.hpp"

#include "common/process_instance.hpp"
#include "common/runtime.hpp"
#include "session_registry/session_lookups.hpp"
#include "transport/session_bridge.hpp"

#include <gtest/gtest.h>

namespace kavlud::parallel_sessions {
namespace {

namespace asio = boost::asio;
namespace pt = parallel_transport;

records::RemoteSession record(const std::string& id) {
  records::RemoteSession s;
  s.id = id;
  s.status = "active";
  s.initiator_device_id = "dev-viewer";
  s.target_device_id = "dev-host";
  return s;
}

std::shared_ptr<signaling::ParallelTransportSupport> kind(std::optional<std::uint8_t> negotiated) {
  if (!negotiated) return nullptr;
  auto made = std::make_shared<signaling::ParallelTransportSupport>(true);
  made->negotiated.store(*negotiated);
  return made;
}

class RegistryParallel : public ::testing::Test {
 protected:
  void SetUp() override {
    env->sessions = std::make_shared<sessions::SessionEnvironment>();
    env->sessions->state =
        std::make_shared<app_state::AppState>(config::AppConfig{}, config::ConfigStore(std::nullopt), nullptr);
    env->sessions->presentation.set_active_viewer = [this](const std::optional<std::string>& id) {
      active_viewer = id;
    };
    env->sessions->viewer_transport.begin_connection_metrics = [this](const sessions::MetricsPair&,
                                                                      std::string_view role) {
      metrics_roles.emplace_back(role);
    };
    services = make_registry_parallel_services(runtime, env, {});
  }

  sessions::SessionRegistry& registry() { return env->sessions->state->sessions; }

  void add_host(const std::string& id, std::shared_ptr<signaling::ParallelTransportSupport> peer = nullptr) {
    runtime.block_on([](sessions::SessionRegistry& r, records::RemoteSession s,
                        std::shared_ptr<signaling::ParallelTransportSupport> p) -> asio::awaitable<void> {
      sessions::HostSessionEntry entry = sessions::prepare_target_session_runtime(s);
      entry.peer_kind = std::move(p);
      auto hosts = co_await r.host.lock();
      sessions::build_target_session_state(*hosts, std::move(entry));
    }(registry(), record(id), std::move(peer)));
  }

  void add_viewer(const std::string& id, std::shared_ptr<signaling::ParallelTransportSupport> peer = nullptr) {
    runtime.block_on([](sessions::SessionRegistry& r, records::RemoteSession s,
                        std::shared_ptr<signaling::ParallelTransportSupport> p) -> asio::awaitable<void> {
      sessions::ViewerSessionEntry entry = sessions::prepare_viewer_session_runtime(s);
      entry.peer_kind = std::move(p);
      auto viewers = co_await r.viewer.lock();
      viewers->sessions.emplace(s.id, std::move(entry));
    }(registry(), record(id), std::move(peer)));
  }

  sessions::HostSessionEntry& host(const std::string& id) {
    auto hosts = registry().host.try_lock();
    EXPECT_TRUE(hosts);
    return *sessions::find_session_entry(**hosts, id);
  }
  sessions::ViewerSessionEntry& viewer(const std::string& id) {
    auto viewers = registry().viewer.try_lock();
    EXPECT_TRUE(viewers);
    return (*viewers)->sessions.at(id);
  }

  ProcessInstance<transport::BridgeJoiner> joiner;
  Runtime runtime{RuntimeOptions{1, 1}};
  std::shared_ptr<acceptance::AcceptanceEnvironment> env = std::make_shared<acceptance::AcceptanceEnvironment>();
  std::shared_ptr<pt::ParallelServices> services;
  std::optional<std::string> active_viewer;
  std::vector<std::string> metrics_roles;
};

TEST_F(RegistryParallel, AgreementComesFromTheEntrysPeerKindHostSessionsFirst) {
  using signaling::kParallelSupported;
  using signaling::kParallelUnknown;
  using signaling::kParallelUnsupported;
  struct Case {
    const char* name;
    std::optional<std::optional<std::uint8_t>> host;    // none: no host entry
    std::optional<std::optional<std::uint8_t>> viewer;  // none: no viewer entry
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"host agreed", std::optional<std::uint8_t>(kParallelSupported), std::nullopt, true},
      {"host refused", std::optional<std::uint8_t>(kParallelUnsupported), std::nullopt, false},
      {"host still unknown", std::optional<std::uint8_t>(kParallelUnknown), std::nullopt, std::nullopt},
      {"host not classified", std::optional<std::uint8_t>(), std::nullopt, std::nullopt},
      {"viewer agreed", std::nullopt, std::optional<std::uint8_t>(kParallelSupported), true},
      {"viewer refused", std::nullopt, std::optional<std::uint8_t>(kParallelUnsupported), false},
      {"host entry wins", std::optional<std::uint8_t>(kParallelUnsupported),
       std::optional<std::uint8_t>(kParallelSupported), false},
      {"no entry", std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s-" + std::to_string(++n);
    if (c.host) add_host(id, kind(*c.host));
    if (c.viewer) add_viewer(id, kind(*c.viewer));
    EXPECT_EQ(runtime.block_on(services->parallel_transport_negotiated(id)), c.expected) << c.name;
  }
}

TEST_F(RegistryParallel, KeysAndRegistrationAreLookedUpInTheRolesOwnMap) {
  add_host("h-1");
  add_viewer("v-1");
  const signaling::SharedKeyExchange host_keys = host("h-1").key_state;
  const auto host_crypto = runtime.block_on(services->session_crypto("target", "h-1"));
  ASSERT_TRUE(host_crypto);
  EXPECT_EQ(host_crypto->key_exchange, host_keys);
  EXPECT_FALSE(runtime.block_on(services->session_crypto("initiator", "h-1")));
  EXPECT_FALSE(runtime.block_on(services->session_crypto("target", "v-1")));
  const auto viewer_crypto = runtime.block_on(services->session_crypto("initiator", "v-1"));
  ASSERT_TRUE(viewer_crypto);
  EXPECT_EQ(viewer_crypto->key_exchange, viewer("v-1").key_state);

  EXPECT_TRUE(runtime.block_on(services->session_registered("target", "h-1")));
  EXPECT_FALSE(runtime.block_on(services->session_registered("initiator", "h-1")));
  EXPECT_TRUE(runtime.block_on(services->session_registered("initiator", "v-1")));
  EXPECT_TRUE(runtime.block_on(services->host_session_exists("h-1")));
  EXPECT_FALSE(runtime.block_on(services->host_session_exists("v-1")));

  auto found = runtime.block_on(services->find_session_with_role("v-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "initiator");
  auto missing = runtime.block_on(services->find_session_with_role("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session not found");
}

TEST_F(RegistryParallel, HostCommitTakesOverTheEntrysTransportCellsAndStopsTheOldBridge) {
  add_host("h-1");
  auto [old_bridge, old_stop] = transport::make_relay_bridge(false);
  host("h-1").transport.emplace(std::move(old_bridge));
  const transport::RelayHandle old_slot = host("h-1").bridge_slot;

  auto [bridge, stop] = transport::make_relay_bridge(false);
  pt::HostTransportInstall install{std::move(bridge), transport::make_relay_handle(),
                                   std::make_shared<transport::FileLaneTable>(), nullptr,
                                   sessions::make_metrics_pair(false), "p2p"};
  const transport::RelayHandle new_slot = install.relay_handle;
  const auto new_lanes = install.file_lanes;
  const auto new_metrics = install.metrics.session;
  EXPECT_FALSE(runtime.block_on(services->install_host_transport("h-1", std::move(install))));

  const sessions::HostSessionEntry& entry = host("h-1");
  EXPECT_EQ(entry.bridge_slot, new_slot);
  EXPECT_NE(entry.bridge_slot, old_slot);
  EXPECT_EQ(entry.file_lanes, new_lanes);
  EXPECT_EQ(entry.metrics.session, new_metrics);
  EXPECT_EQ(entry.session.connection_mode, std::optional<std::string>("p2p"));
  ASSERT_TRUE(entry.transport);
  EXPECT_TRUE(old_stop.get()) << "the replaced bridge keeps running";
  EXPECT_FALSE(stop.get());
  EXPECT_NE(new_metrics->connection_start_unix_ms.load(), 0U) << "the connection's metrics did not begin";

  // The lanes of the chosen transport stop with its bridge.
  auto lanes_stop = runtime.block_on(services->host_session_stop("h-1"));
  ASSERT_TRUE(lanes_stop);
  EXPECT_FALSE(lanes_stop->get());

  // A session that ended meanwhile gets nothing installed: the bridge comes back.
  auto [late, late_stop] = transport::make_relay_bridge(false);
  pt::HostTransportInstall gone{std::move(late), transport::make_relay_handle(), nullptr, nullptr, {}, "relay"};
  EXPECT_TRUE(runtime.block_on(services->install_host_transport("h-gone", std::move(gone))));
  EXPECT_FALSE(runtime.block_on(services->host_session_stop("h-gone")));
}

TEST_F(RegistryParallel, ViewerActivationTakesOverTheEntryAndPointsTheApplicationSlotAtIt) {
  add_viewer("v-1");
  auto [old_bridge, old_stop] = transport::make_relay_bridge(false);
  viewer("v-1").transport.emplace(std::move(old_bridge));

  auto [bridge, stop] = transport::make_relay_bridge(false);
  pt::ViewerTransportInstall install{std::move(bridge),
                                     transport::make_relay_handle(),
                                     std::make_shared<displays::DisplayGate>(),
                                     std::make_shared<transport::FileLaneTable>(),
                                     std::make_shared<transport::ViewerVideoQueueSlot>(),
                                     sessions::make_metrics_pair(true),
                                     "relay"};
  auto [sender, receiver] = transport::make_bridge_queue();
  install.relay_handle->sender = sender;
  const transport::RelayHandle new_slot = install.relay_handle;
  const auto gate = install.gate;
  const auto video = install.video_sender;
  EXPECT_FALSE(runtime.block_on(services->install_viewer_transport("v-1", std::move(install))));

  const sessions::ViewerSessionEntry& entry = viewer("v-1");
  EXPECT_EQ(entry.bridge_slot, new_slot);
  EXPECT_EQ(entry.display_state, gate);
  EXPECT_EQ(entry.viewer_video_cell, video);
  EXPECT_EQ(entry.session.connection_mode, std::optional<std::string>("relay"));
  EXPECT_TRUE(old_stop.get());
  EXPECT_EQ(active_viewer, std::optional<std::string>("v-1"));
  EXPECT_EQ(metrics_roles, std::vector<std::string>{"initiator"});
  EXPECT_TRUE(env->sessions->remote_view_active->load());

  // A frame sent on the application-wide viewer slot reaches the new bridge.
  auto sent = runtime.block_on(transport::queue_relay_frame(registry().app.viewer_bridge_slot(),
                                                             transport::RelayFrameBytes{1, 2, 3}));
  EXPECT_TRUE(sent) << sent.error();

  auto [late, late_stop] = transport::make_relay_bridge(false);
  pt::ViewerTransportInstall gone{std::move(late), transport::make_relay_handle(), nullptr, nullptr, nullptr, {}, "p2p"};
  EXPECT_TRUE(runtime.block_on(services->install_viewer_transport("v-gone", std::move(gone))));
  EXPECT_EQ(active_viewer, std::optional<std::string>("v-1"));
}

TEST_F(RegistryParallel, LaneFileChunksGoToTheServiceSessionNotTheLaneSession) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seen;
  EXPECT_FALSE(services->viewer_file_chunk_handler("s-1")) << "no sink, no handler";
  env->sessions->viewer_transport.file_chunk_handler = [&](const std::string& session, std::vector<std::uint8_t> bytes) {
    seen.emplace_back(session, std::move(bytes));
  };
  transport::FileChunkHandler handler = services->viewer_file_chunk_handler("s-1");
  ASSERT_TRUE(handler);
  handler("relay-lane-9", {7, 8});
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].first, "s-1");
  EXPECT_EQ(seen[0].second, (std::vector<std::uint8_t>{7, 8}));
}

TEST_F(RegistryParallel, TheFlowsHooksRemoveSetupsStopListenersAndOutliveNoContext) {
  auto context = make_parallel_context(runtime, nullptr, env, {});
  EXPECT_EQ(env->host.setups, context->registry.get()) << "the host side does not see the setups";
  install_parallel_hooks(*env->sessions, context, env);
  auto setup_for = [&](const std::string& id) {
    auto lan = std::make_shared<pt::TransportCandidate>("p2p", nullptr, pt::TransportMetrics{});
    auto relay = std::make_shared<pt::TransportCandidate>("relay", nullptr, pt::TransportMetrics{});
    auto setup = std::make_shared<pt::ParallelSetup>(record(id), "initiator", "dev-viewer", lan, relay, std::nullopt);
    context->registry->insert(setup);
    return setup;
  };
  auto one = setup_for("s-1");
  auto two = setup_for("s-2");
  auto three = setup_for("s-3");

  const sessions::ViewerTransportHooks& hooks = env->sessions->viewer_transport;
  ASSERT_TRUE(hooks.remove_parallel_setup);
  hooks.remove_parallel_setup(std::string("s-1"));
  EXPECT_TRUE(one->finished.load());
  EXPECT_FALSE(two->finished.load());
  EXPECT_FALSE(context->registry->find("s-1"));
  hooks.remove_parallel_setup(std::nullopt);
  EXPECT_TRUE(two->finished.load());
  EXPECT_TRUE(three->finished.load());
  EXPECT_EQ(context->registry->size(), 0U);

  // The SAS overlay closing lets the viewer's setup select.
  auto four = setup_for("s-4");
  allow_parallel_commit(*context, "s-4");
  EXPECT_TRUE(four->selection_allowed.load());

  // Only the named session's LAN listener stops; without a name every one.
  add_host("h-1");
  add_host("h-2");
  auto [stop_1, seen_1] = make_stop_signal();
  auto [stop_2, seen_2] = make_stop_signal();
  host("h-1").p2p_listener.emplace(std::move(stop_1), 1);
  host("h-2").p2p_listener.emplace(std::move(stop_2), 2);
  ASSERT_TRUE(hooks.stop_lan_listeners);
  runtime.block_on(hooks.stop_lan_listeners(std::string("h-1")));
  EXPECT_TRUE(seen_1.get());
  EXPECT_FALSE(seen_2.get());
  EXPECT_FALSE(host("h-1").p2p_listener);
  runtime.block_on(hooks.stop_lan_listeners(std::nullopt));
  EXPECT_TRUE(seen_2.get());

  // The peer-replaced start holds the context weakly: once the program's
  // context is gone it starts nothing.
  ASSERT_TRUE(env->sessions->peer_replaced.begin_parallel_transport);
  context.reset();
  env->sessions->peer_replaced.begin_parallel_transport("s-5");
}

}  // namespace
}  // namespace kavlud::parallel_sessions
