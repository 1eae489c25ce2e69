// The signaling commands over the session registry: sends go on the
// session's own connection (host entries first), the health probe reads the
// entry's transport and superseded mark, and the page cannot speak for the
// key exchange.

#include "sessions/signaling_services.hpp"

#include "common/channel.hpp"
#include "common/process_instance.hpp"
#include "common/runtime.hpp"
#include "signaling/signaling_commands.hpp"
#include "transport/session_bridge.hpp"

#include <gtest/gtest.h>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;

records::RemoteSession record(const std::string& id) {
  records::RemoteSession s;
  s.id = id;
  s.status = "active";
  return s;
}

signaling::SignalingConnection connection(Sender<std::string> outgoing) {
  signaling::SignalingConnection made;
  made.outgoing = std::move(outgoing);
  made.connected = std::make_shared<std::atomic<bool>>(true);
  made.replaced = std::make_shared<std::atomic<bool>>(false);
  return made;
}

class SignalingServices : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig config;
    records::Device device;
    device.id = "dev-self";
    config.device = device;
    env->state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
    auto [host_tx, host_rx] = make_channel<std::string>(8);
    host_out.emplace(std::move(host_rx));
    auto [viewer_tx, viewer_rx] = make_channel<std::string>(8);
    viewer_rx.close();  // the viewer's reader has ended
    auto [bridge, stop] = transport::make_relay_bridge(false);
    bridge_stop.emplace(std::move(stop));
    runtime.block_on([](SessionRegistry& r, signaling::SignalingConnection host_conn,
                        signaling::SignalingConnection viewer_conn,
                        transport::RelayBridge running) -> asio::awaitable<void> {
      {
        HostSessionEntry entry = prepare_target_session_runtime(record("h-1"));
        entry.superseded = true;
        entry.signaling.emplace(std::move(host_conn));
        entry.transport.emplace(std::move(running));
        auto hosts = co_await r.host.lock();
        build_target_session_state(*hosts, std::move(entry));
      }
      ViewerSessionEntry entry = prepare_viewer_session_runtime(record("v-1"));
      entry.signaling.emplace(std::move(viewer_conn));
      auto viewers = co_await r.viewer.lock();
      viewers->sessions.emplace("v-1", std::move(entry));
    }(env->state->sessions, connection(std::move(host_tx)), connection(std::move(viewer_tx)), std::move(bridge)));
  }

  void TearDown() override {
    runtime.block_on([](SessionRegistry& r) -> asio::awaitable<void> {
      std::vector<HostSessionEntry> entries;
      {
        auto hosts = co_await r.host.lock();
        entries = drain_host_sessions(*hosts);
      }
      for (auto& entry : entries) {
        if (entry.transport) transport::drop_relay_bridge(std::move(*entry.transport));
      }
    }(env->state->sessions));
  }

  // The envelopes queued on the host entry's connection.
  std::vector<nlohmann::json> host_sent() {
    std::vector<nlohmann::json> out;
    while (auto text = host_out->try_receive()) out.push_back(nlohmann::json::parse(*text));
    return out;
  }

  ProcessInstance<transport::BridgeJoiner> joiner;
  Runtime runtime{RuntimeOptions{1, 1}};
  std::shared_ptr<SessionEnvironment> env = std::make_shared<SessionEnvironment>();
  RegistrySignalingServices services{env};
  std::optional<Receiver<std::string>> host_out;
  std::optional<StopReceiver> bridge_stop;
};

TEST_F(SignalingServices, HealthReadsTheSessionsOwnConnectionTransportAndMark) {
  struct Case {
    const char* id;
    bool signaling_ok, relay_ok, superseded;
  };
  const Case cases[] = {
      {"h-1", true, true, true},      // a live connection, a running bridge, a replaced host transport
      {"v-1", false, false, false},   // the viewer's connection has closed, no transport
      {"nope", false, false, false},  // neither registry, nothing application-wide
  };
  for (const Case& c : cases) {
    auto health = runtime.block_on(signaling::is_transport_healthy(services, c.id));
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["signaling_ok"], c.signaling_ok) << c.id;
    EXPECT_EQ((*health)["relay_ok"], c.relay_ok) << c.id;
    EXPECT_EQ((*health)["host_transport_superseded"], c.superseded) << c.id;
  }
  // The probe really went out, as a ping on the host session's connection.
  const auto sent = host_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["type"], "ping");
  EXPECT_EQ(sent[0]["session_id"], "h-1");
  EXPECT_EQ(sent[0]["device_id"], "dev-self");
}

TEST_F(SignalingServices, SendsGoOnTheSessionsConnectionAndRefuseWhatThePageMayNotSend) {
  struct Case {
    const char* name;
    std::optional<std::string> active;  // the active-session slot
    std::optional<std::string> session;
    const char* type;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no session at all", std::nullopt, std::nullopt, "connected", "No active session"},
      {"key exchange from the page", std::nullopt, "h-1", "session_keys",
       "This signaling message type is reserved for the agent"},
      {"closed connection", std::nullopt, "v-1", "connected", "Signaling channel closed"},
      {"the active session's", "h-1", std::nullopt, "connected", std::nullopt},
      {"a named session's", std::nullopt, "h-1", "hangup", std::nullopt},
  };
  for (const Case& c : cases) {
    runtime.block_on([](SessionRegistry& r, std::optional<std::string> id) -> asio::awaitable<void> {
      auto active = co_await r.active_session_id.lock();
      *active = std::move(id);
    }(env->state->sessions, c.active));
    nlohmann::json payload = {{"k", 1}};
    auto sent = runtime.block_on(signaling::send_signaling_message(services, c.type, payload, c.session));
    if (c.error) {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(sent) << c.name << ": " << sent.error();
    }
  }
  const auto queued = host_sent();
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[0]["type"], "connected");
  EXPECT_EQ(queued[1]["type"], "hangup");
  EXPECT_EQ(queued[1]["payload"], (nlohmann::json{{"k", 1}}));
}

}  // namespace
}  // namespace kavlud::sessions
