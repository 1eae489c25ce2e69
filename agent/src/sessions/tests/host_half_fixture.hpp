#pragma once
// The two-agent fixture with a host half made of the host's own transport
// parts instead of the host's whole agent: its control lane paired on the
// session's relay (or handed over by a test), its capture writer fed from a
// capture hub the test publishes to, and its control loop over recording
// sinks and one display.

#include "host_session/host_capture_threads.hpp"
#include "host_session/host_control.hpp"
#include "host_session/tests/host_sink_fakes.hpp"
#include "sessions/tests/two_agents_fixture.hpp"
#include "transport/lane_connect.hpp"
#include "transport/session_bridge.hpp"

#include "common/process_instance.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace kavlud::sessions {

// Drops the transports the viewer's entries hold and stops the viewer's
// relay bridge.
inline asio::awaitable<void> drop_viewer_bridges(SessionRegistry& viewer) {
  std::vector<transport::RelayBridge> bridges;
  {
    auto viewers = co_await viewer.viewer.lock();
    for (auto& [id, entry] : viewers->sessions) {
      if (entry.transport) bridges.push_back(std::move(*entry.transport));
      entry.transport.reset();
    }
  }
  for (auto& bridge : bridges) transport::drop_relay_bridge(std::move(bridge));
  co_await transport::stop_relay_bridge(viewer.app.relay);
}

// The host's end of a session transport: capture writer and control loop
// over one connected control lane.
struct HostHalf {
  HostHalf(std::uint32_t width, std::uint32_t height) : displays(std::make_shared<test::OneDisplay>(width, height)) {}

  std::shared_ptr<host_session::CaptureHub> hub = std::make_shared<host_session::CaptureHub>();
  std::shared_ptr<video::CaptureSignals> signals = std::make_shared<video::CaptureSignals>();
  std::shared_ptr<test::RecordingInput> input = std::make_shared<test::RecordingInput>();
  std::shared_ptr<test::RecordingClipboard> clipboard = std::make_shared<test::RecordingClipboard>();
  std::shared_ptr<test::OneDisplay> displays;
  std::shared_ptr<kavlud::testing::RecordingEvents> events = std::make_shared<kavlud::testing::RecordingEvents>();
  std::optional<transport::RelayBridge> bridge;
};

// Starts `host`'s capture writer and control loop on `lane`, sealing with
// `cipher`.
inline std::expected<void, std::string> start_host_half(Runtime& runtime, HostHalf& host, transport::OpenedLane lane,
                                                        std::shared_ptr<core::RelayCipher> cipher,
                                                        const std::string& session_id) {
  host_session::HostCaptureThreadsInputs in;
  in.connection = std::move(lane.stream);
  in.pending = std::move(lane.pending);
  in.send_cipher = std::move(cipher);
  in.session_id = session_id;
  in.hub = host.hub;
  in.signals = host.signals;
  in.counters = std::make_shared<host_session::CaptureWriterCounters>();
  in.writer_limits.frame_tick = 5ms;
  in.writer_limits.first_frame_wait = 1ms;  // no host video lanes to wait for
  in.hooks.spawn_control_loop = [&runtime, &host, session_id](asio::any_io_executor executor,
                                                              host_session::HostControlLoopStart start) {
    host_session::HostControlInputs inputs;
    inputs.links.runtime = &runtime;
    inputs.links.events = host.events.get();
    inputs.session_id = session_id;
    inputs.control_allowed = std::make_shared<std::atomic<bool>>(true);
    inputs.links.capture = host.signals;
    inputs.sinks = host_session::make_host_session_sinks(
        {.input = host.input, .clipboard = host.clipboard, .displays = host.displays});
    spawn(executor, "test", host_session::run_host_control_loop(std::move(start), std::move(inputs)));
  };
  auto started = host_session::start_host_capture_threads(runtime.executor(), std::move(in));
  if (!started) return std::unexpected(started.error());
  host.bridge = std::move(started->bridge);
  return {};
}

// Two agents whose host is a `HostHalf` with one display of the given size.
class HostHalfAgents : public TwoAgents {
 protected:
  HostHalfAgents(std::uint32_t width, std::uint32_t height) : host(width, height) {}

  void SetUp() override {
    TwoAgents::SetUp();
    if (HasFatalFailure()) return;
    joiner = std::make_unique<ProcessInstance<transport::BridgeJoiner>>();
  }

  void TearDown() override {
    if (runtime) runtime->block_on(drop_viewer_bridges(env->state->sessions));
    stop_host_half();
    joiner.reset();
    TwoAgents::TearDown();
  }

  // Drops the host half's transport and gives it a fresh capture hub, so a
  // test can start it again on another lane.
  void stop_host_half() {
    if (host.bridge) transport::drop_relay_bridge(std::move(*host.bridge));
    host.bridge.reset();
    host.hub = std::make_shared<host_session::CaptureHub>();
  }

  // A session connected with the one-time code, its keys agreed both ways.
  std::string connected_session() {
    const std::string id = request(host_device.kavlud_id);
    std::jthread host_side([&] {
      ASSERT_TRUE(eventually([&] {
        return service->with_state(
            [&](test_service::ServiceState& s) { return !s.sessions.at(id)["pairing_code"].is_null(); });
      }));
      host_accepts(id);
    });
    auto answer = connect(id, std::string(kHostCode));
    host_side.join();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_TRUE(keys_agreed(id));
    return id;
  }

  // The host's control lane on the session's fallback relay, paired.
  std::expected<transport::OpenedLane, std::string> host_pairs(const records::RemoteSession& record) {
    const records::RelayInfo& relay = record.relay_fallback;
    transport::RelayTarget target{relay.tcp_host.value(), relay.tcp_port.value(), relay.tcp_tls};
    transport::LaneIdentity identity{relay.session_id.value_or(record.id), host_device.id, "target", "control"};
    std::optional<std::string> token = relay.join_token;
    return runtime->block_on([](transport::RelayTarget t, transport::LaneIdentity i, std::optional<std::string> tok)
                                 -> asio::awaitable<std::expected<transport::OpenedLane, std::string>> {
      auto stream = co_await transport::connect_relay(std::move(t), std::move(i), std::move(tok));
      if (!stream) co_return std::unexpected(stream.error());
      co_return co_await transport::await_relay_pairing(std::move(*stream));
    }(target, identity, token));
  }

  std::unique_ptr<ProcessInstance<transport::BridgeJoiner>> joiner;
  HostHalf host;
};

}  // namespace kavlud::sessions
