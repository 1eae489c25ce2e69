#include "transport/commands.hpp"

#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::transport {
namespace {

namespace asio = boost::asio;
using Id = std::optional<std::string>;

struct HostEntry {
  std::optional<RelayBridge> transport;
  RelayHandle handle = make_relay_handle();
  std::uint64_t relay_generation = 7;
  bool relay_start_pending = true;
};

struct ViewerEntry {
  std::optional<RelayBridge> transport;
  RelayHandle handle = make_relay_handle();
};

struct Call {
  std::string name;
  Id session;
  bool under_host_transport_lock;
};

// Registries as plain maps; every call is logged with whether the host
// transport lock was held at the time.
class RecordingSessions final : public StopRelaySessions {
 public:
  explicit RecordingSessions(AppRelayState& app) : app_(app) {}

  asio::awaitable<std::optional<std::string>> active_session_id() override { co_return active_id; }
  asio::awaitable<std::optional<std::string>> active_role() override { co_return active_role_slot; }

  asio::awaitable<std::optional<std::string>> find_session_role(const std::string& session_id) override {
    record("find_session_role", session_id);
    if (hosts.contains(session_id)) co_return std::string(kRoleTarget);
    if (viewers.contains(session_id)) co_return std::string(kRoleInitiator);
    co_return std::nullopt;
  }
  void remove_parallel_setup(const Id& session_id) override { record("remove_parallel_setup", session_id); }
  asio::awaitable<void> stop_lan_p2p_listener(const Id& session_id) override {
    record("stop_lan_p2p_listener", session_id);
    co_return;
  }

  asio::awaitable<bool> other_viewer_session_exists(const Id& session_id) override {
    record("other_viewer_session_exists", session_id);
    if (!session_id) co_return viewers.size() > 1;
    co_return std::ranges::any_of(viewers, [&](const auto& entry) { return entry.first != *session_id; });
  }
  asio::awaitable<std::optional<RelayBridge>> take_viewer_bridge(const std::string& session_id) override {
    record("take_viewer_bridge", session_id);
    auto entry = viewers.find(session_id);
    if (entry == viewers.end()) co_return std::nullopt;
    co_return std::exchange(entry->second.transport, std::nullopt);
  }
  asio::awaitable<RelayHandle> find_viewer_relay_handle(const std::string& session_id) override {
    record("find_viewer_relay_handle", session_id);
    auto entry = viewers.find(session_id);
    co_return entry == viewers.end() ? RelayHandle{} : entry->second.handle;
  }

  asio::awaitable<bool> has_host_session(const std::string& session_id) override {
    record("has_host_session", session_id);
    co_return hosts.contains(session_id);
  }
  asio::awaitable<bool> at_most_one_host_session() override {
    record("at_most_one_host_session", std::nullopt);
    co_return hosts.size() <= 1;
  }
  asio::awaitable<void> cancel_relay_start(const std::string& session_id) override {
    record("cancel_relay_start", session_id);
    auto entry = hosts.find(session_id);
    if (entry == hosts.end()) co_return;
    ++entry->second.relay_generation;
    entry->second.relay_start_pending = false;
  }
  asio::awaitable<std::vector<RelayBridge>> take_host_transport_handles(const Id& session_id) override {
    record("take_host_transport_handles", session_id);
    std::vector<RelayBridge> taken;
    for (auto& [id, entry] : hosts) {
      if (session_id && id != *session_id) continue;
      if (entry.transport) taken.push_back(std::move(*std::exchange(entry.transport, std::nullopt)));
    }
    co_return taken;
  }
  asio::awaitable<std::vector<RelayHandle>> collect_host_runtimes(const Id& session_id) override {
    record("collect_host_runtimes", session_id);
    std::vector<RelayHandle> handles;
    for (auto& [id, entry] : hosts) {
      if (!session_id || id == *session_id) handles.push_back(entry.handle);
    }
    co_return handles;
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& call : calls) out.push_back(call.name);
    return out;
  }
  [[nodiscard]] const Call* find(std::string_view name) const {
    auto call = std::ranges::find(calls, name, &Call::name);
    return call == calls.end() ? nullptr : &*call;
  }

  std::optional<std::string> active_id;
  std::optional<std::string> active_role_slot;
  std::map<std::string, HostEntry> hosts;
  std::map<std::string, ViewerEntry> viewers;
  std::vector<Call> calls;

 private:
  void record(std::string name, Id session) {
    calls.push_back({std::move(name), std::move(session), app_.host_transport_lock.is_locked()});
  }

  AppRelayState& app_;
};

// What a test watches of one running bridge and its queue: the bridge's stop
// value and the receiving end of the queue whose sender sits in a handle.
struct Watched {
  StopReceiver stop;
  BridgeReceiver queue;
  [[nodiscard]] bool stopped() const { return stop.get(); }
  [[nodiscard]] bool closed() const { return queue.is_closed(); }
};

BridgeReceiver feed(const RelayHandle& handle) {
  auto [tx, rx] = make_bridge_queue();
  handle->sender = std::move(tx);
  return std::move(rx);
}

// An application with a running application-wide relay (bridge, both
// handles fed, both flags raised) and the sessions the test adds.
class Scene {
 public:
  Scene() {
    auto [bridge, stop] = make_relay_bridge(true);
    app.bridge = make_droppable_bridge(std::move(bridge));
    app_bridge = std::move(stop);
    first_queue = feed(app.handles[0]);
    second_queue = feed(app.handles[1]);
    app.capture_refresh_requested->store(true);
    app.public_relay_active.store(true);
  }

  void add_host(const std::string& id) {
    HostEntry& entry = sessions.hosts[id];
    auto [bridge, stop] = make_relay_bridge(true);
    entry.transport = std::move(bridge);
    watched.emplace(id, Watched{std::move(stop), feed(entry.handle)});
  }
  void add_viewer(const std::string& id) {
    ViewerEntry& entry = sessions.viewers[id];
    auto [bridge, stop] = make_relay_bridge(true);
    entry.transport = std::move(bridge);
    watched.emplace(id, Watched{std::move(stop), feed(entry.handle)});
  }

  void run(Runtime& runtime, Id session_id) { runtime.block_on(stop_relay(app, sessions, std::move(session_id))); }

  [[nodiscard]] std::set<std::string> stopped_sessions() const {
    std::set<std::string> out;
    for (const auto& [id, session] : watched) {
      EXPECT_EQ(session.stopped(), session.closed()) << id << ": bridge and handle go together";
      if (session.stopped()) out.insert(id);
    }
    return out;
  }

  AppRelayState app;
  RecordingSessions sessions{app};
  StopReceiver app_bridge;
  BridgeReceiver first_queue;
  BridgeReceiver second_queue;
  std::map<std::string, Watched> watched;
};

class StopRelayTest : public ::testing::Test {
 protected:
  Runtime runtime_{RuntimeOptions{.worker_threads = 2}};
};

TEST_F(StopRelayTest, TheRegistryDecidesTheSideAndTheRoleSlotOnlyWithoutAMatch) {
  struct Case {
    const char* name;
    Id session_id;
    Id role_slot;
    bool host_side;
  };
  const Case cases[] = {
      {"registered host, slot says initiator", "h-1", "initiator", true},
      {"registered viewer, slot says target", "v-1", "target", false},
      {"unknown session, empty slot", "ghost", std::nullopt, false},
      {"unknown session, slot says target", "ghost", "target", true},
      {"no session, empty slot", std::nullopt, std::nullopt, false},
      {"no session, slot says target", std::nullopt, "target", true},
      {"no session, slot holds another text", std::nullopt, "observer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.add_host("h-1");
    scene.add_viewer("v-1");
    scene.sessions.active_role_slot = c.role_slot;
    scene.run(runtime_, c.session_id);

    EXPECT_EQ(scene.sessions.find("find_session_role") != nullptr, c.session_id.has_value());
    const Call* setup = scene.sessions.find("remove_parallel_setup");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->session, c.session_id);
    const Call* listener = scene.sessions.find("stop_lan_p2p_listener");
    const bool stopped_a_host_side = scene.sessions.find("at_most_one_host_session") != nullptr ||
                                     scene.sessions.find("has_host_session") != nullptr;
    EXPECT_EQ(stopped_a_host_side, c.host_side);
    EXPECT_EQ(scene.sessions.find("other_viewer_session_exists") != nullptr, !c.host_side);
    if (listener) {
      EXPECT_EQ(listener->session, c.session_id);
    }
  }
}

TEST_F(StopRelayTest, HostSideForASessionWithoutAHostEntryChangesNothing) {
  Scene scene;
  scene.add_host("h-1");
  scene.sessions.active_role_slot = "target";
  const std::uint64_t generation = relay_stop_generation().load();
  scene.run(runtime_, "ghost");

  EXPECT_EQ(scene.sessions.names(),
            (std::vector<std::string>{"find_session_role", "remove_parallel_setup", "has_host_session"}));
  EXPECT_TRUE(scene.stopped_sessions().empty());
  EXPECT_EQ(scene.sessions.hosts.at("h-1").relay_generation, 7u);
  EXPECT_TRUE(scene.sessions.hosts.at("h-1").relay_start_pending);
  EXPECT_FALSE(scene.app_bridge.get());
  EXPECT_TRUE(scene.app.handles[0]->sender && scene.app.handles[1]->sender);
  EXPECT_TRUE(scene.app.capture_refresh_requested->load());
  EXPECT_TRUE(scene.app.public_relay_active.load());
  EXPECT_EQ(relay_stop_generation().load(), generation);
  EXPECT_FALSE(scene.app.host_transport_lock.is_locked());
}

TEST_F(StopRelayTest, HostSideStopsThisSessionOrEveryOneAndTheApplicationWideRelay) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    Id session_id;
    std::set<std::string> stopped;
    bool generation_moves;  // relay_stop_generation, and the host-relay flag cleared
  };
  const Case cases[] = {
      {"the only host session", {"h-1"}, "h-1", {"h-1"}, true},
      {"one of two host sessions", {"h-1", "h-2"}, "h-1", {"h-1"}, false},
      {"no session ID, one host session", {"h-1"}, std::nullopt, {"h-1"}, true},
      {"no session ID, two host sessions", {"h-1", "h-2"}, std::nullopt, {"h-1", "h-2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    for (const std::string& id : c.hosts) scene.add_host(id);
    scene.sessions.active_role_slot = "target";
    const std::uint64_t generation = relay_stop_generation().load();
    scene.run(runtime_, c.session_id);

    EXPECT_EQ(scene.stopped_sessions(), c.stopped);
    for (const auto& [id, entry] : scene.sessions.hosts) {
      const bool cancelled = c.session_id == id;  // only a named session's start is cancelled
      EXPECT_EQ(entry.relay_generation, cancelled ? 8u : 7u) << id;
      EXPECT_EQ(entry.relay_start_pending, !cancelled) << id;
    }
    EXPECT_EQ(relay_stop_generation().load(), generation + (c.generation_moves ? 1 : 0));
    EXPECT_FALSE(scene.app.capture_refresh_requested->load());
    EXPECT_EQ(scene.app.public_relay_active.load(), !c.generation_moves);
    EXPECT_TRUE(scene.app_bridge.get());
    EXPECT_FALSE(scene.app.handles[0]->sender);
    EXPECT_FALSE(scene.app.handles[1]->sender);
    EXPECT_TRUE(scene.first_queue.is_closed() && scene.second_queue.is_closed());
    EXPECT_FALSE(scene.app.host_transport_lock.is_locked());
  }
}

TEST_F(StopRelayTest, HostSideRunsInOrderUnderTheHostTransportLock) {
  Scene scene;
  scene.add_host("h-1");
  scene.run(runtime_, "h-1");

  EXPECT_EQ(scene.sessions.names(),
            (std::vector<std::string>{"find_session_role", "remove_parallel_setup", "has_host_session",
                                      "stop_lan_p2p_listener", "at_most_one_host_session", "cancel_relay_start",
                                      "take_host_transport_handles", "collect_host_runtimes"}));
  for (const Call& call : scene.sessions.calls) {
    const bool host_side = call.name != "find_session_role" && call.name != "remove_parallel_setup";
    if (host_side) {
      EXPECT_TRUE(call.under_host_transport_lock) << call.name;
    }
  }
  // The only session: everything of the host registry is taken.
  EXPECT_EQ(scene.sessions.find("take_host_transport_handles")->session, std::nullopt);
  EXPECT_EQ(scene.sessions.find("collect_host_runtimes")->session, std::nullopt);
}

TEST_F(StopRelayTest, ViewerSideKeepsTheApplicationWideRelayOfOtherViewerSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> viewers;
    Id session_id;
    Id active_session;
    std::set<std::string> stopped;
    bool others;  // another viewer session remains
  };
  const Case cases[] = {
      {"the only viewer session", {"v-1"}, "v-1", std::nullopt, {"v-1"}, false},
      {"one of two viewer sessions", {"v-1", "v-2"}, "v-1", std::nullopt, {"v-1"}, true},
      {"no session ID: the active session", {"v-1", "v-2"}, std::nullopt, "v-2", {"v-2"}, true},
      {"no session ID, no active session, one viewer", {"v-1"}, std::nullopt, std::nullopt, {}, false},
      {"no session ID, no active session, two viewers", {"v-1", "v-2"}, std::nullopt, std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    for (const std::string& id : c.viewers) scene.add_viewer(id);
    scene.sessions.active_id = c.active_session;
    const std::uint64_t generation = relay_stop_generation().load();
    scene.run(runtime_, c.session_id);

    EXPECT_EQ(scene.stopped_sessions(), c.stopped);
    // The listener stop goes by the given ID alone (none: every listener).
    ASSERT_NE(scene.sessions.find("stop_lan_p2p_listener"), nullptr);
    EXPECT_EQ(scene.sessions.find("stop_lan_p2p_listener")->session, c.session_id);
    EXPECT_FALSE(scene.app.capture_refresh_requested->load());
    EXPECT_FALSE(scene.app.public_relay_active.load());
    EXPECT_TRUE(scene.app_bridge.get());
    EXPECT_FALSE(scene.app.handles[0]->sender);
    EXPECT_TRUE(scene.first_queue.is_closed());
    EXPECT_EQ(scene.app.handles[1]->sender.has_value(), c.others);
    EXPECT_EQ(scene.second_queue.is_closed(), !c.others);
    EXPECT_EQ(relay_stop_generation().load(), generation + (c.others ? 0 : 1));
    EXPECT_EQ(scene.sessions.find("has_host_session"), nullptr);
  }
}

TEST_F(StopRelayTest, ViewerSideWithoutAnEntryOrBridgeSkipsWhatIsGone) {
  Scene scene;
  scene.sessions.viewers["v-1"];  // registered, but no bridge and an empty handle
  scene.app.bridge.reset();
  scene.app.handles[0]->sender.reset();
  scene.sessions.active_id = "v-1";
  const std::uint64_t generation = relay_stop_generation().load();
  scene.run(runtime_, std::nullopt);
  EXPECT_EQ(relay_stop_generation().load(), generation + 1);
  EXPECT_FALSE(scene.app.handles[1]->sender);

  scene.run(runtime_, "ghost");                               // no entry of any kind: stops what there is, answers
  EXPECT_EQ(relay_stop_generation().load(), generation + 1);  // v-1 is another viewer session
}

TEST(RelayPortMissing, NamesTheMissingPort) {
  EXPECT_EQ(relay_port_missing(std::nullopt).error(), "Relay port is missing");
  EXPECT_EQ(relay_port_missing(7).value(), 7);
}

}  // namespace
}  // namespace kavlud::transport
