// The viewer's relay and direct starts against the local test service and
// its relay node, with a host half made of the host's own transport parts:
// its control lane paired on the relay (or accepted on a LAN socket), its
// capture writer and control loop. Sealed frames go both ways before a test
// ends: the host's picture reaches the viewer's decoder, the viewer's input
// reaches the host.

#include "sessions/viewer_transport.hpp"

#include "sessions/transport_reconnect.hpp"

#include "kavlud/core/video/packets.hpp"
#include "sessions/tests/host_half_fixture.hpp"
#include "transport/frame.hpp"
#include "transport/lane_connect.hpp"
#include "transport/session_bridge.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "common/log_capture.hpp"

#include <mutex>

namespace kavlud::sessions {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ViewerTransportLoopback : public HostHalfAgents {
 protected:
  ViewerTransportLoopback() : HostHalfAgents(test::kFrameWidth, test::kFrameHeight) {}

  void SetUp() override {
    HostHalfAgents::SetUp();
    if (HasFatalFailure()) return;
    env->limits.lanes.backoff_base = 20ms;
    auto& hooks = env->viewer_transport;
    hooks.relay_viewer_hooks = [this](const std::string&) {
      viewer_session::RelayViewerHooks h;
      h.decoder = decoder;
      h.sinks = std::make_shared<test::NullSinks>();
      return h;
    };
    hooks.begin_connection_metrics = [this](const MetricsPair&, std::string_view role) {
      std::lock_guard lock(mutex);
      metrics_begun.emplace_back(role);
    };
    hooks.acquire_sleep_inhibitor = [this](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
      {
        std::lock_guard lock(mutex);
        inhibited.push_back(id);
      }
      co_return std::unexpected(std::string("no inhibitor here"));  // logged, and the start still succeeds
    };
    hooks.stop_lan_listeners = [this](std::optional<std::string> id) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      listener_stops.push_back(id.value_or("*"));
      co_return;
    };
    env->presentation.set_active_viewer = [this](const std::optional<std::string>& id) {
      std::lock_guard lock(mutex);
      active_viewer = id;
    };
  }

  records::RemoteSession host_record(const std::string& id) {
    return runtime->block_on(api::get_session(host_client, id)).value();
  }

  // Runs `start` on a thread of its own; the host pairs once the start's
  // control lane waits on the relay, with the record `host_view` gives
  // (called at that moment).
  std::pair<std::expected<nlohmann::json, std::string>, std::expected<transport::OpenedLane, std::string>>
  with_host_pairing(const std::function<std::expected<nlohmann::json, std::string>()>& start,
                    const std::function<records::RemoteSession()>& host_view) {
    const std::size_t before = service->relay()->hellos().size();
    std::expected<nlohmann::json, std::string> result = std::unexpected(std::string("not run"));
    std::jthread viewer_side([&] { result = start(); });
    std::expected<transport::OpenedLane, std::string> lane = std::unexpected(std::string("the viewer never came"));
    if (eventually([&] { return service->relay()->hellos().size() > before; })) lane = host_pairs(host_view());
    viewer_side.join();
    return {std::move(result), std::move(lane)};
  }

  std::expected<void, std::string> relay_start(std::optional<std::string> id) {
    return runtime->block_on(run_relay_viewer_start(env, std::move(id)));
  }

  // Picture host to viewer, input viewer to host, over the installed bridge.
  void frames_flow_both_ways(const std::string& id) {
    std::shared_ptr<displays::DisplayGate> gate;
    transport::RelayHandle slot;
    {
      auto* entry = viewer_entry(id);
      ASSERT_NE(entry, nullptr);
      gate = entry->display_state;
      slot = entry->bridge_slot;
    }
    ASSERT_TRUE(eventually([&] { return gate->display_gate_is_ready(); }));
    const Bytes keyframe = test::frame_packet("RVP9", 1, true);
    ASSERT_TRUE(eventually([&] {
      host_session::publish_capture_frame(*host.hub, keyframe);
      return !decoder->shown().empty();
    }));
    EXPECT_EQ(decoder->shown().front(), 1u);

    const std::string move = R"({"type":"mousemove","x":3,"y":4})";
    const Bytes move_bytes(move.begin(), move.end());
    auto sent = runtime->block_on(
        transport::send_relay_frame(slot, transport::FRAME_INPUT, move_bytes, transport::kInputEventTooLarge));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return !host.input->seen().empty(); }));
    EXPECT_EQ(host.input->seen().front(), move);
  }

  bool has_transport(const std::string& id) {
    auto* entry = viewer_entry(id);
    return entry != nullptr && entry->transport && bridge_running(*entry->transport);
  }

  std::shared_ptr<test::CountingDecoder> decoder =
      std::make_shared<test::CountingDecoder>(test::kFrameWidth, test::kFrameHeight);
  std::mutex mutex;
  std::vector<std::string> metrics_begun;
  std::vector<std::string> inhibited;
  std::vector<std::string> listener_stops;
  std::optional<std::string> active_viewer;
};

TEST_F(ViewerTransportLoopback, RelayStartCarriesSealedFramesBothWays) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  const records::RemoteSession record = host_record(id);

  std::expected<transport::OpenedLane, std::string> host_lane = std::unexpected(std::string("not run"));
  std::jthread host_side([&] { host_lane = host_pairs(record); });
  auto started = relay_start(std::nullopt);  // the active session
  host_side.join();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(host_lane) << host_lane.error();
  ASSERT_TRUE(start_host_half(*runtime, host, std::move(*host_lane), cipher_of(host_keys_state), id));

  EXPECT_TRUE(has_transport(id));
  frames_flow_both_ways(id);

  // The control lane named the relay session, this device as the
  // initiator and the session's join token.
  const std::string expected_hello = "KAVLUD/2 session=" + *record.relay_fallback.session_id + " device=" +
                                     viewer_device.id + " role=initiator lane=control token=" +
                                     *record.relay_fallback.join_token;
  const auto hellos = service->relay()->hellos();
  EXPECT_NE(std::find(hellos.begin(), hellos.end(), expected_hello), hellos.end());
  {
    std::lock_guard lock(mutex);
    // The session's metrics and, as the only viewer session, the
    // application-wide ones.
    EXPECT_EQ(metrics_begun, (std::vector<std::string>{"initiator", "initiator"}));
    EXPECT_EQ(inhibited, std::vector<std::string>{id});
    EXPECT_EQ(active_viewer, std::optional<std::string>(id));
  }
  // The application-wide viewer slot sends through the session's bridge.
  auto app_slot_filled = runtime->block_on([](SessionRegistry& r) -> asio::awaitable<bool> {
    auto guard = co_await r.app.viewer_bridge_slot()->lock.lock();
    co_return r.app.viewer_bridge_slot()->sender.has_value();
  }(env->state->sessions));
  EXPECT_TRUE(app_slot_filled);

  // The viewer's teardown of the relay leaves the session without a
  // transport, the host sees its control lane end.
  runtime->block_on(stop_viewer_relay(env, id));
  EXPECT_FALSE(viewer_entry(id)->transport.has_value());
  EXPECT_TRUE(eventually([&] { return !host.events->named("relay-closed").empty(); }));
}

TEST_F(ViewerTransportLoopback, SecondRelayStartReplacesTheFirstBridge) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  const records::RemoteSession record = host_record(id);
  for (int round = 0; round < 2; ++round) {
    std::expected<transport::OpenedLane, std::string> host_lane = std::unexpected(std::string("not run"));
    std::jthread host_side([&] { host_lane = host_pairs(record); });
    auto started = relay_start(id);
    host_side.join();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(host_lane) << host_lane.error();
    stop_host_half();
    ASSERT_TRUE(start_host_half(*runtime, host, std::move(*host_lane), cipher_of(host_keys_state), id));
  }
  EXPECT_TRUE(has_transport(id));
  frames_flow_both_ways(id);
  EXPECT_EQ(service->relay()->pairings("control"), 2u);
}

TEST_F(ViewerTransportLoopback, RelayStartFailures) {
  // No session at all.
  EXPECT_EQ(relay_start(std::nullopt).error(), "No active session");
  EXPECT_EQ(relay_start(std::string("sess-unknown")).error(), "No active session");

  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  env->limits.relay_pairing = 150ms;

  auto edit_record = [&](const std::function<void(records::RemoteSession&)>& change) {
    auto viewers = env->state->sessions.viewer.try_lock();
    ASSERT_TRUE(viewers);
    change((*viewers)->sessions.at(id).session);
  };
  const records::RelayInfo original = viewer_entry(id)->session.relay_fallback;

  edit_record([](records::RemoteSession& s) { s.relay_fallback.tcp_host.reset(); });
  EXPECT_EQ(relay_start(id).error(), "Relay address is missing");
  edit_record([&](records::RemoteSession& s) {
    s.relay_fallback = original;
    s.relay_fallback.tcp_port.reset();
  });
  EXPECT_EQ(relay_start(id).error(), "Relay port is missing");
  edit_record([&](records::RemoteSession& s) { s.relay_fallback = original; });

  // The relay refuses, then never pairs within the start's bound.
  service->relay()->refuse_next("ERR full");
  EXPECT_EQ(relay_start(id).error(), "ERR full");
  EXPECT_EQ(relay_start(id).error(), "Waiting for the host on the relay timed out");

  // Paired, but the session's keys are gone: no viewer, no transport.
  {
    auto viewers = env->state->sessions.viewer.try_lock();
    ASSERT_TRUE(viewers);
    (*viewers)->sessions.at(id).key_state = make_key_state(id, false);
  }
  env->limits.relay_pairing = 5s;
  const records::RemoteSession record = host_record(id);
  // The host comes once the new start waits on the relay, which has then
  // sent the timed-out start's connection away.
  const std::size_t hellos_before = service->relay()->hellos().size();
  std::expected<void, std::string> started = std::unexpected(std::string("not run"));
  std::jthread viewer_side([&] { started = relay_start(id); });
  ASSERT_TRUE(eventually([&] { return service->relay()->hellos().size() > hellos_before; }));
  std::expected<transport::OpenedLane, std::string> host_lane = host_pairs(record);
  viewer_side.join();
  EXPECT_EQ(started.error(), "Session encryption keys are not ready");
  EXPECT_FALSE(viewer_entry(id)->transport.has_value());
  EXPECT_TRUE(decoder->shown().empty());
}

TEST_F(ViewerTransportLoopback, DirectStartCarriesSealedFramesBothWays) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  const records::RemoteSession record = host_record(id);

  // The host's LAN listener stand-in: one accepted control lane.
  asio::ip::tcp::acceptor acceptor(runtime->executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::expected<std::string, std::string> hello = std::unexpected(std::string("not run"));
  std::optional<asio::ip::tcp::socket> accepted;
  std::jthread host_side([&] {
    asio::ip::tcp::socket socket(runtime->executor());
    acceptor.accept(socket);
    hello = runtime->block_on([](asio::ip::tcp::socket& s) -> asio::awaitable<std::expected<std::string, std::string>> {
      co_return co_await transport::read_p2p_handshake(s);
    }(socket));
    accepted.emplace(std::move(socket));
  });
  auto started = runtime->block_on(run_p2p_viewer_start(env, "127.0.0.1", port, std::nullopt));
  host_side.join();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(hello) << hello.error();
  // No token on a direct lane, even though the record holds one.
  EXPECT_EQ(*hello, "KAVLUD/2 session=" + *record.relay_fallback.session_id + " device=" + viewer_device.id +
                        " role=initiator lane=control");
  ASSERT_TRUE(accepted);

  transport::OpenedLane lane{transport::make_plain_lane_stream(std::move(*accepted)), {}};
  ASSERT_TRUE(start_host_half(*runtime, host, std::move(lane), cipher_of(host_keys_state), id));

  EXPECT_TRUE(has_transport(id));
  frames_flow_both_ways(id);
  {
    std::lock_guard lock(mutex);
    // Only this session's: a LAN listener of a session this device hosts stays.
    EXPECT_EQ(listener_stops, std::vector<std::string>{id});
  }
}

TEST_F(ViewerTransportLoopback, DirectStartFailures) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  auto direct = [&](std::string host_text, std::uint16_t port) {
    return runtime->block_on(run_p2p_viewer_start(env, std::move(host_text), port, id));
  };
  // An IPv6 host is refused before any connection.
  auto ipv6 = direct("::1", 9);
  ASSERT_FALSE(ipv6);
  EXPECT_NE(ipv6.error().find("IPv6"), std::string::npos) << ipv6.error();

  // Keys not ready: refused before any connection is tried, yet the host
  // listeners of this device are already stopped.
  {
    auto viewers = env->state->sessions.viewer.try_lock();
    ASSERT_TRUE(viewers);
    (*viewers)->sessions.at(id).key_state = make_key_state(id, false);
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  acceptor.non_blocking(true);
  EXPECT_EQ(direct("127.0.0.1", acceptor.local_endpoint().port()).error(), "Session encryption keys are not ready");
  asio::ip::tcp::socket none(io);
  boost::system::error_code ec;
  acceptor.accept(none, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "no connection was attempted";
  std::lock_guard lock(mutex);
  EXPECT_EQ(listener_stops.size(), 2u);
}

TEST_F(ViewerTransportLoopback, ReconnectTransportReplacesTheRelayOnlyOnceTheNewOneRuns) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  const records::RemoteSession record = host_record(id);
  {
    std::expected<transport::OpenedLane, std::string> host_lane = std::unexpected(std::string("not run"));
    std::jthread host_side([&] { host_lane = host_pairs(record); });
    ASSERT_TRUE(relay_start(id));
    host_side.join();
    ASSERT_TRUE(host_lane) << host_lane.error();
    ASSERT_TRUE(start_host_half(*runtime, host, std::move(*host_lane), cipher_of(host_keys_state), id));
  }
  frames_flow_both_ways(id);

  // Healthy and not forced: the record and signaling are checked, nothing
  // is torn down.
  const std::size_t hellos = service->relay()->hellos().size();
  auto healthy = runtime->block_on(reconnect_transport(env, id, false, false));
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ(service->relay()->hellos().size(), hellos);
  EXPECT_TRUE(has_transport(id));

  // Forced, with a fresh relay slot: the old bridge runs while the new
  // control lane waits for the host.
  std::shared_ptr<std::atomic<bool>> old_running = viewer_entry(id)->transport->closure_pending;
  bool old_ran_while_waiting = false;
  service->clear_requests();
  auto [result, host_lane] = with_host_pairing(
      [&] { return runtime->block_on(reconnect_transport(env, id, true, true)); },
      [&] {
        old_ran_while_waiting = old_running->load() && has_transport(id);
        return host_record(id);
      });
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(host_lane) << host_lane.error();
  EXPECT_TRUE(old_ran_while_waiting);
  EXPECT_TRUE(eventually([&] { return !old_running->load(); }));
  bool asked_for_relay = false;
  for (const auto& r : service->requests()) {
    if (r.path == "/api/sessions/" + id + "/reconnect") asked_for_relay = r.body.find("\"ensure_relay\":true") != std::string::npos;
  }
  EXPECT_TRUE(asked_for_relay);

  stop_host_half();
  ASSERT_TRUE(start_host_half(*runtime, host, std::move(*host_lane), cipher_of(host_keys_state), id));
  EXPECT_TRUE(has_transport(id));
  const std::size_t shown = decoder->shown().size();
  ASSERT_TRUE(eventually([&] {
    host_session::publish_capture_frame(*host.hub, test::frame_packet("RVP9", 7, true));
    return decoder->shown().size() > shown;
  }));

  // A failed forced reconnect keeps the running transport.
  env->limits.relay_pairing = 100ms;
  auto failed = runtime->block_on(reconnect_transport(env, id, true, false));
  EXPECT_EQ(failed.error(), "Waiting for the host on the relay timed out");
  EXPECT_TRUE(has_transport(id));
}

TEST_F(ViewerTransportLoopback, ReconnectTransportKeepsTheRelaySlotForAPendingPeerKey) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  {
    auto* entry = viewer_entry(id);
    ASSERT_NE(entry, nullptr);
    std::lock_guard lock(entry->key_state->mutex);
    entry->key_state->session.pending_epoch_announcement = 2;
  }
  env->limits.relay_pairing = 100ms;
  service->clear_requests();
  {
    LogCapture log;
    auto answer = runtime->block_on(reconnect_transport(env, id, false, true));
    EXPECT_EQ(answer.error(), "Waiting for the host on the relay timed out");  // no transport, no host
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "kavlud-reconnect: retaining relay slot for pending peer-key generation"),
              lines.end());
  }
  for (const auto& r : service->requests()) EXPECT_EQ(r.path.find("/reconnect"), std::string::npos) << r.path;
}

TEST_F(ViewerTransportLoopback, ReconnectTransportOfAHostSessionRunsTheHostStarts) {
  const std::string id = connected_session();
  ASSERT_FALSE(HasFailure());
  // The same session stood up as a host entry of this agent: the host
  // registry answers first.
  records::RemoteSession record = host_record(id);
  runtime->block_on([](SessionRegistry& r, records::RemoteSession s) -> asio::awaitable<void> {
    auto hosts = co_await r.host.lock();
    build_target_session_state(*hosts, prepare_target_session_runtime(s));
  }(env->state->sessions, record));
  env->host_transport = {};
  EXPECT_EQ(runtime->block_on(reconnect_transport(env, id, true, false)).error(),
            "The host relay cannot be started in this process");

  std::vector<std::string> calls;
  env->host_transport.start_relay_host = [&](std::string sid) -> asio::awaitable<std::expected<void, std::string>> {
    calls.push_back("relay " + sid);
    co_return std::expected<void, std::string>{};
  };
  env->host_transport.restart_capture = [&](std::string sid, bool verify,
                                            bool preserve) -> asio::awaitable<std::expected<void, std::string>> {
    calls.push_back("capture " + sid + (verify ? " verify" : "") + (preserve ? " preserve" : ""));
    co_return std::expected<void, std::string>{};
  };
  // Not forced, no transport, but a relay start under way: nothing runs.
  runtime->block_on([](SessionRegistry& r, std::string sid) -> asio::awaitable<void> {
    auto hosts = co_await r.host.lock();
    (void)begin_relay_start(*hosts, sid);
  }(env->state->sessions, id));
  ASSERT_TRUE(runtime->block_on(reconnect_transport(env, id, false, false)));
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(runtime->block_on(reconnect_transport(env, id, true, false)));
  EXPECT_EQ(calls, (std::vector<std::string>{"relay " + id, "capture " + id + " verify preserve"}));

  // A superseded host transport refuses before anything else.
  runtime->block_on([](SessionRegistry& r, std::string sid) -> asio::awaitable<void> {
    auto hosts = co_await r.host.lock();
    find_session_entry(*hosts, sid)->superseded = true;
  }(env->state->sessions, id));
  EXPECT_EQ(runtime->block_on(reconnect_transport(env, id, true, false)).error(), "host_transport_superseded");
  EXPECT_EQ(runtime->block_on(reconnect_transport(env, "sess-none", true, false)).error(), "Session not found");
}

}  // namespace
}  // namespace kavlud::sessions
