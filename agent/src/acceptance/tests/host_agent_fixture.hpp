#pragma once
// A host agent beside the viewer of the two-agent fixture: its own state
// registered as the host device, the real join, relay start and relay host
// task (acceptance's own hooks), a capture over a painted fake screen, an
// input sink that records what reaches it, and on the viewer a decoder that
// counts what it is shown. Tests shorten the limits they need before they
// request a session.

#include "acceptance/host_join.hpp"

#include "common/process_instance.hpp"
#include "transport/session_bridge.hpp"

#include "host_session/tests/host_sink_fakes.hpp"
#include "sessions/tests/host_half_fixture.hpp"
#include "sessions/viewer_transport.hpp"
#include "video/tests/capture_fakes.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <future>
#include <thread>

namespace kavlud::acceptance::testing {

inline constexpr std::uint32_t kScreenWidth = 64;
inline constexpr std::uint32_t kScreenHeight = 48;

class HostAgent : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    if (HasFatalFailure()) return;
    joiner = std::make_unique<ProcessInstance<transport::BridgeJoiner>>();

    env->limits.lanes.backoff_base = std::chrono::milliseconds(20);
    env->viewer_transport.relay_viewer_hooks = [this](const std::string&) {
      viewer_session::RelayViewerHooks h;
      h.decoder = decoder;
      h.sinks = std::make_shared<test::NullSinks>();
      return h;
    };

    config::AppConfig config;
    config.api_url = service->base_url();
    config.token = host_device.token;
    config.identity_private_key = host_keys.private_key;
    config.pairing_code = sessions::kHostCode;
    records::Device stored;
    stored.id = host_device.id;
    stored.kavlud_id = host_device.kavlud_id;
    stored.identity_key_version = 1;
    config.device = stored;
    host_state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
    host_sessions = std::make_shared<sessions::SessionEnvironment>(*env);
    host_sessions->state = host_state;
    host_sessions->signaling = host_env;
    accept_env = std::make_shared<AcceptanceEnvironment>();
    accept_env->sessions = host_sessions;
    accept_env->events = host_events;
    accept_env->limits.relay_key_pause = std::chrono::milliseconds(20);
    accept_env->limits.confirm_retry_base = std::chrono::milliseconds(5);
    install_host_join(accept_env);

    screen.fill(0, 0, kScreenWidth, kScreenHeight, {30, 120, 200});
    auto fake_displays = std::make_shared<video::testing::FakeCaptureDisplays>(screen);
    fake_displays->displays = {video::DisplayInfo{0, kScreenWidth, kScreenHeight, 0, 0, "Display 1", true}};
    host_capture::CaptureBackends backends;
    backends.displays = fake_displays;
    capture = std::make_shared<host_capture::HostCapture>(*runtime, backends);
    accept_env->host.runtime = runtime.get();
    accept_env->host.capture = capture;
    accept_env->host.displays = std::make_shared<test::OneDisplay>(kScreenWidth, kScreenHeight);
    accept_env->host.input = host_input;
    accept_env->host.lane_limits.backoff_base = std::chrono::milliseconds(20);
  }

  void TearDown() override {
    stop_host();
    joiner.reset();
    TwoAgents::TearDown();
  }

  // Whatever a test left running stops here: the capture, the host entries'
  // signaling and bridges, the viewer entries' bridges and the viewer's slot;
  // the host's environment is dropped.
  void stop_host() {
    if (capture) runtime->block_on(host_capture::stop_session_capture(capture));
    if (host_state) {
      runtime->block_on(
          [](sessions::SessionRegistry& host, sessions::SessionRegistry& viewer) -> boost::asio::awaitable<void> {
            std::vector<sessions::HostSessionEntry> entries;
            {
              auto hosts = co_await host.host.lock();
              entries = sessions::drain_host_sessions(*hosts);
            }
            for (auto& entry : entries) {
              if (entry.signaling) signaling::stop_signaling_task(std::move(*entry.signaling));
              if (entry.transport) transport::drop_relay_bridge(std::move(*entry.transport));
            }
            co_await sessions::drop_viewer_bridges(viewer);
          }(host_state->sessions, env->state->sessions));
    }
    accept_env.reset();
    host_sessions.reset();
    capture.reset();
  }

  // The host worker's start with short agreement waits and its LAN offer on
  // the loopback address only, waiting `lan_passes` x `lan_pause` for the
  // viewer's LAN lane before it falls back to the relay.
  void use_short_worker_start(int lan_passes, std::chrono::milliseconds lan_pause) {
    accept_env->limits.parallel_checks = 3;
    accept_env->limits.parallel_pause = std::chrono::milliseconds(10);
    accept_env->limits.initiator_wait = std::chrono::milliseconds(10);
    accept_env->limits.lan_wait_passes = lan_passes;
    accept_env->limits.lan_wait_pause = lan_pause;
    accept_env->host.advertised_addresses = std::vector<std::string>{"127.0.0.1"};
  }

  // The signaling messages of `type` the service carried, in order.
  std::vector<std::string> signals_of(std::string_view type) {
    std::vector<std::string> texts;
    const std::string quoted = "\"" + std::string(type) + "\"";
    for (const auto& frame : service->signaling().frames()) {
      if (frame.text.find(quoted) != std::string::npos) texts.push_back(frame.text);
    }
    return texts;
  }

  sessions::HostSessionEntry* host_entry(const std::string& id) {
    auto hosts = host_state->sessions.host.try_lock();
    if (!hosts) return nullptr;
    return sessions::find_session_entry(**hosts, id);
  }

  // The viewer connects to `id` with `password` (authorising with the
  // one-time code waits for the service to hold it), the host accepts and
  // joins, and both sides hold the session keys.
  void join(const std::string& id, std::optional<std::string> password) {
    std::promise<std::expected<nlohmann::ordered_json, std::string>> viewer_done;
    const bool with_code = password.has_value();
    std::thread viewer([&, password] { viewer_done.set_value(connect(id, password)); });
    if (with_code) {
      EXPECT_TRUE(sessions::eventually([&] {
        return service->with_state(
            [&](test_service::ServiceState& s) { return !s.sessions.at(id)["pairing_code"].is_null(); });
      }));
    }
    auto accepted = runtime->block_on(accept_pending_session(accept_env, id));
    EXPECT_TRUE(accepted) << accepted.error();
    auto connected = viewer_done.get_future().get();
    viewer.join();
    EXPECT_TRUE(connected) << connected.error();
    EXPECT_TRUE(sessions::eventually([&] {
      auto* v = viewer_entry(id);
      auto* h = host_entry(id);
      return v != nullptr && h != nullptr && sessions::cipher_of(v->key_state) && sessions::cipher_of(h->key_state);
    }));
  }

  // Request, one-time code, the host's acceptance and join, keys both ways.
  std::string joined_session() {
    const std::string id = request(host_device.kavlud_id);
    join(id, std::string(sessions::kHostCode));
    return id;
  }

  // The host's relay start, the viewer's, the host's "relay-host-ready" and
  // its capture: the session's picture is on its way to the viewer. False
  // after the first step that failed (and reported its failure).
  bool start_relay_session(const std::string& id) {
    auto host_started = runtime->block_on(begin_host_relay_start(accept_env, id));
    EXPECT_TRUE(host_started) << host_started.error();
    if (!host_started) return false;
    auto viewer_started = runtime->block_on(sessions::run_relay_viewer_start(env, id));
    EXPECT_TRUE(viewer_started) << viewer_started.error();
    if (!viewer_started) return false;
    const bool ready = host_saw("relay-host-ready");
    EXPECT_TRUE(ready) << "the host never reported relay-host-ready";
    if (!ready) return false;
    auto captured = runtime->block_on(
        host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id, true, true));
    EXPECT_TRUE(captured) << captured.error();
    return captured.has_value();
  }

  bool host_saw(std::string_view name) {
    return sessions::eventually([&] {
      for (const auto& e : host_events->names()) {
        if (e == name) return true;
      }
      return false;
    });
  }

  std::unique_ptr<ProcessInstance<transport::BridgeJoiner>> joiner;
  std::shared_ptr<test::CountingDecoder> decoder =
      std::make_shared<test::CountingDecoder>(kScreenWidth, kScreenHeight);
  std::shared_ptr<test::RecordingInput> host_input = std::make_shared<test::RecordingInput>();
  std::shared_ptr<app_state::AppState> host_state;
  std::shared_ptr<sessions::SessionEnvironment> host_sessions;
  std::shared_ptr<AcceptanceEnvironment> accept_env;
  video::testing::FakeScreen screen{kScreenWidth, kScreenHeight};
  std::shared_ptr<host_capture::HostCapture> capture;
};

}  // namespace kavlud::acceptance::testing
