// The host's join and relay start against the local test service and a
// relay node on 127.0.0.1: the viewer is the session flow's own connect plus
// a control lane opened by hand, the host runs the real commit, relay start,
// relay host task and capture (over a painted fake screen).

#include "acceptance/host_join.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"
#include "relay_node.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane_connect.hpp"

#include <algorithm>
#include <future>
#include <mutex>

namespace kavlud::acceptance {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class HostJoin : public testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    accept_env->limits.accept_read_back = 5ms;
    accept_env->limits.accept_retry = 5ms;
    screen.fill(0, 0, testing::kScreenWidth, testing::kScreenHeight, {200, 40, 40});
    capture->limits.encoder_watch = 5s;
  }

  // A request whose fallback relay is the test's node.
  std::string request_over_relay() {
    const std::string id = request(host_device.kavlud_id);
    service->with_state([&](test_service::ServiceState& s) {
      // An own relay: the platform's relay defaults leave its endpoint alone.
      s.sessions.at(id)["relay_fallback"]["node_id"] = "own:test-relay";
      s.sessions.at(id)["relay_fallback"]["tcp_port"] = relay.port();
      return 0;
    });
    return id;
  }

  std::optional<std::string> host_sas(const std::string& id) {
    auto* entry = host_entry(id);
    return entry != nullptr ? sessions::sas_of(entry->key_state) : std::nullopt;
  }
  std::optional<std::string> viewer_sas(const std::string& id) {
    auto* entry = viewer_entry(id);
    return entry != nullptr ? sessions::sas_of(entry->key_state) : std::nullopt;
  }

  // The viewer's part, done by hand: accepted at the service, then the
  // connect and the session keys on both sides.
  std::string joined_session(std::optional<std::string> password = std::nullopt) {
    const std::string id = request_over_relay();
    join(id, std::move(password));
    return id;
  }

  // Opens the viewer's control lane on the relay and reads until a frame of
  // `type` arrives (or the lane ends).
  std::optional<transport::RelayFrame> viewer_reads(const std::string& id, std::uint8_t type) {
    auto* entry = viewer_entry(id);
    if (entry == nullptr) return std::nullopt;
    auto cipher = sessions::cipher_of(entry->key_state);
    const std::string relay_session = "relay-" + id;
    const std::optional<std::string> token = entry->session.relay_fallback.join_token;
    return runtime->block_on([](std::uint16_t port, std::string session, std::string device,
                                std::optional<std::string> join, std::shared_ptr<core::RelayCipher> keys,
                                std::uint8_t wanted) -> asio::awaitable<std::optional<transport::RelayFrame>> {
      transport::RelayTarget target{"127.0.0.1", port, false};
      transport::LaneIdentity identity{session, device, "initiator", "control"};
      auto stream = co_await transport::connect_relay(target, identity, join);
      if (!stream) co_return std::nullopt;
      auto paired = co_await transport::await_relay_pairing(std::move(*stream));
      if (!paired) co_return std::nullopt;
      transport::FrameReaderState reader(*paired->stream, paired->pending, keys, nullptr);
      for (int i = 0; i < 200; ++i) {
        auto frame = co_await transport::read_relay_frame(reader);
        if (!frame) co_return std::nullopt;
        if (frame->type == wanted) co_return frame;
      }
      co_return std::nullopt;
    }(relay.port(), relay_session, viewer_device.id, token, cipher, type));
  }

  test_service::TestRelayNode relay;
};

TEST_F(HostJoin, AcceptedSessionJoinsWithOneSasAndTheViewerGetsSealedFrames) {
  // The viewer gave the one-time code; the host takes its own from the
  // configuration, the record carrying none.
  const std::string id = joined_session(std::string(sessions::kHostCode));
  ASSERT_TRUE(eventually([&] { return host_sas(id).has_value() && viewer_sas(id).has_value(); }))
      << host_sas(id).value_or("-") << " " << viewer_sas(id).value_or("-");
  EXPECT_EQ(host_sas(id), viewer_sas(id));
  {
    const auto to_main = host_events->events_to("main");
    const auto ready = std::find_if(to_main.begin(), to_main.end(),
                                    [](const auto& e) { return e.first == "target-session-ready"; });
    ASSERT_NE(ready, to_main.end());
    EXPECT_EQ(ready->second["role"], "target");
    EXPECT_EQ(ready->second["session"]["id"], id);
  }
  {
    auto role = host_state->sessions.active_role.try_lock();
    ASSERT_TRUE(role);
    EXPECT_EQ(**role, std::optional<std::string>("target"));
  }

  auto started = runtime->block_on(begin_host_relay_start(accept_env, id));
  ASSERT_TRUE(started) << started.error();
  std::promise<std::optional<transport::RelayFrame>> first;
  std::thread viewer([&] { first.set_value(viewer_reads(id, transport::FRAME_VIDEO)); });
  ASSERT_TRUE(host_saw("relay-host-ready"));
  auto captured = runtime->block_on(host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id,
                                                                                   true, true));
  EXPECT_TRUE(captured) << captured.error();
  auto frame = first.get_future().get();
  viewer.join();
  ASSERT_TRUE(frame.has_value());
  ASSERT_GE(frame->payload.size(), 4U);
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.begin() + 4), "RVFB");
  EXPECT_GT(capture->published_frames(), 0U);
}

TEST_F(HostJoin, CommitOfAHeldSessionChangesNothingAndAViewerSessionBlocksIt) {
  const std::string id = joined_session();
  const auto before = runtime->block_on(commit_target_session(accept_env, host_entry(id)->session));
  EXPECT_TRUE(before) << before.error();
  // Still one connection per side on the session's channel.
  EXPECT_EQ(service->signaling().connections(host_entry(id)->session.signaling.channel_id), 2U);

  // Another session while this device views one: refused before signaling.
  auto* viewer_state_entry = viewer_entry(id);
  ASSERT_NE(viewer_state_entry, nullptr);
  records::RemoteSession other = viewer_state_entry->session;
  other.id = "sess-other";
  {
    auto viewers = host_state->sessions.viewer.try_lock();
    ASSERT_TRUE(viewers);
    (*viewers)->sessions.emplace("v", sessions::prepare_viewer_session_runtime(other));
  }
  auto refused = runtime->block_on(commit_target_session(accept_env, other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An outgoing session is already active.");
  {
    auto viewers = host_state->sessions.viewer.try_lock();
    ASSERT_TRUE(viewers);
    (*viewers)->sessions.clear();
  }
}

TEST_F(HostJoin, RelayStartRefusalsAndTheNewerOfTwoStartsWins) {
  auto missing = runtime->block_on(begin_host_relay_start(accept_env, "no-such-session"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No active session");

  const std::string id = joined_session();
  // Two starts: the first one's task is superseded by the second before any
  // viewer pairs; only the second installs a transport.
  auto one = runtime->block_on(begin_host_relay_start(accept_env, id));
  ASSERT_TRUE(one) << one.error();
  auto two = runtime->block_on(begin_host_relay_start(accept_env, id));
  ASSERT_TRUE(two) << two.error();
  std::promise<std::optional<transport::RelayFrame>> first;
  std::thread viewer([&] { first.set_value(viewer_reads(id, transport::FRAME_VIDEO)); });
  ASSERT_TRUE(host_saw("relay-host-ready"));
  auto captured = runtime->block_on(host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id,
                                                                                   true, true));
  EXPECT_TRUE(captured) << captured.error();
  EXPECT_TRUE(first.get_future().get().has_value());
  viewer.join();
  std::size_t ready = 0;
  for (const auto& e : host_events->names()) if (e == "relay-host-ready") ++ready;
  EXPECT_EQ(ready, 1U);
  auto* entry = host_entry(id);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->transport.has_value());
  EXPECT_EQ(entry->relay_generation, 2U);

  // Without a fallback port the start fails before touching the relay.
  entry->session.relay_fallback.tcp_port.reset();
  auto no_port = runtime->block_on(begin_host_relay_start(accept_env, id));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "Relay port is missing");
  EXPECT_TRUE(host_entry(id)->transport.has_value());
  EXPECT_FALSE(host_entry(id)->relay_start_pending);
}

TEST(RelayFallbackPayload, CarriesTheFallbackEndpointWithoutTheToken) {
  records::RemoteSession s;
  s.id = "sess-1";
  s.relay_fallback.tcp_host = "relay.example";
  s.relay_fallback.join_token = "secret";
  nlohmann::json p = relay_fallback_payload(s, false);
  EXPECT_EQ(p["relay_session_id"], "sess-1");
  EXPECT_EQ(p["relay_tcp_host"], "relay.example");
  EXPECT_TRUE(p["relay_tcp_port"].is_null());
  EXPECT_EQ(p["relay_tcp_tls"], false);
  EXPECT_EQ(p["handoff_rekey"], false);
  EXPECT_FALSE(p.contains("join_token"));
  EXPECT_EQ(p.dump().find("secret"), std::string::npos);
  s.relay_fallback.session_id = "relay-x";
  s.relay_fallback.tcp_port = 443;
  p = relay_fallback_payload(s, true);
  EXPECT_EQ(p["relay_session_id"], "relay-x");
  EXPECT_EQ(p["relay_tcp_port"], 443);
  EXPECT_EQ(relay_port_or_error(std::nullopt).error(), "Relay port is missing");
  EXPECT_EQ(relay_port_or_error(0).value(), 0);
}

}  // namespace
}  // namespace kavlud::acceptance
