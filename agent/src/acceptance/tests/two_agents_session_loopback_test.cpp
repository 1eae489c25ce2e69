// Two agents in one test, through the local test service and its relay
// node: the viewer requests a session and authorises with the one-time
// code, the host accepts it and joins as the target, both show one SAS, the
// host starts its relay and its capture (over a painted fake screen), the
// viewer starts its relay, and the host's first sealed frame reaches the
// viewer's decoder.

#include "acceptance/host_join.hpp"
#include "acceptance/host_lan.hpp"

#include "host_session/tests/host_sink_fakes.hpp"
#include "sessions/tests/two_agents_fixture.hpp"
#include "sessions/viewer_transport.hpp"
#include "transport/frame.hpp"
#include "transport/lane_connect.hpp"
#include "transport/session_bridge.hpp"
#include "video/tests/capture_fakes.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <future>
#include <thread>

namespace kavlud::acceptance {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

struct OneDisplay final : host_session::HostDisplayControl {
  std::vector<video::DisplayInfo> list_capture_displays() override {
    return {video::DisplayInfo{0, kWidth, kHeight, 0, 0, "Display 1", true}};
  }
  std::uint32_t selected_display_index() override { return 0; }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    if (index != 0) return std::unexpected(std::string("no such display"));
    return {};
  }
};

class TwoAgentsSession : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    if (HasFatalFailure()) return;
    joiner = std::make_unique<ProcessInstance<transport::BridgeJoiner>>();

    // The viewer: a decoder that counts what it is shown.
    env->limits.lanes.backoff_base = 20ms;
    env->viewer_transport.relay_viewer_hooks = [this](const std::string&) {
      viewer_session::RelayViewerHooks h;
      h.decoder = decoder;
      h.sinks = std::make_shared<test::NullSinks>();
      return h;
    };

    // The host: its own state and session environment, the real join,
    // relay and capture over a fake screen.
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
    auto host_sessions = std::make_shared<sessions::SessionEnvironment>(*env);
    host_sessions->state = host_state;
    host_sessions->signaling = host_env;
    accept_env = std::make_shared<AcceptanceEnvironment>();
    accept_env->sessions = host_sessions;
    accept_env->events = host_events;
    accept_env->limits.relay_key_pause = 20ms;
    accept_env->limits.confirm_retry_base = 5ms;
    install_host_join(accept_env);

    screen.fill(0, 0, kWidth, kHeight, {30, 120, 200});
    auto fake_displays = std::make_shared<video::testing::FakeCaptureDisplays>(screen);
    fake_displays->displays = {video::DisplayInfo{0, kWidth, kHeight, 0, 0, "Display 1", true}};
    host_capture::CaptureBackends backends;
    backends.displays = fake_displays;
    capture = std::make_shared<host_capture::HostCapture>(*runtime, backends);
    accept_env->host.runtime = runtime.get();
    accept_env->host.capture = capture;
    accept_env->host.displays = std::make_shared<OneDisplay>();
    accept_env->host.input = host_input;
    accept_env->host.lane_limits.backoff_base = 20ms;
  }

  void TearDown() override {
    if (capture) runtime->block_on(host_capture::stop_session_capture(capture));
    if (host_state) {
      runtime->block_on([](sessions::SessionRegistry& host, sessions::SessionRegistry& viewer) -> asio::awaitable<void> {
        std::vector<sessions::HostSessionEntry> entries;
        {
          auto hosts = co_await host.host.lock();
          entries = sessions::drain_host_sessions(*hosts);
        }
        for (auto& entry : entries) {
          if (entry.signaling) signaling::stop_signaling_task(std::move(*entry.signaling));
          if (entry.transport) transport::drop_relay_bridge(std::move(*entry.transport));
        }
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
      }(host_state->sessions, env->state->sessions));
    }
    accept_env.reset();
    capture.reset();
    joiner.reset();
    TwoAgents::TearDown();
  }

  sessions::HostSessionEntry* host_entry(const std::string& id) {
    auto hosts = host_state->sessions.host.try_lock();
    if (!hosts) return nullptr;
    return sessions::find_session_entry(**hosts, id);
  }

  // Request, one-time code, the host's acceptance and join, keys both ways.
  std::string joined_session() {
    const std::string id = request(host_device.kavlud_id);
    std::promise<std::expected<nlohmann::ordered_json, std::string>> viewer_done;
    std::thread viewer([&] { viewer_done.set_value(connect(id, std::string(sessions::kHostCode))); });
    EXPECT_TRUE(eventually([&] {
      return service->with_state(
          [&](test_service::ServiceState& s) { return !s.sessions.at(id)["pairing_code"].is_null(); });
    }));
    auto accepted = runtime->block_on(accept_pending_session(accept_env, id));
    EXPECT_TRUE(accepted) << accepted.error();
    auto connected = viewer_done.get_future().get();
    viewer.join();
    EXPECT_TRUE(connected) << connected.error();
    EXPECT_TRUE(eventually([&] {
      auto* v = viewer_entry(id);
      auto* h = host_entry(id);
      return v != nullptr && h != nullptr && sessions::cipher_of(v->key_state) && sessions::cipher_of(h->key_state);
    }));
    return id;
  }

  void same_sas_on_both_sides(const std::string& id) {
    std::optional<std::string> host_sas;
    std::optional<std::string> viewer_sas;
    ASSERT_TRUE(eventually([&] {
      auto* v = viewer_entry(id);
      auto* h = host_entry(id);
      if (v == nullptr || h == nullptr) return false;
      viewer_sas = sessions::sas_of(v->key_state);
      host_sas = sessions::sas_of(h->key_state);
      return viewer_sas.has_value() && host_sas.has_value();
    }));
    EXPECT_EQ(host_sas, viewer_sas);
    EXPECT_EQ(host_sas->size(), 4U);
  }

  std::expected<void, std::string> viewer_relay_start(const std::string& id) {
    return runtime->block_on(sessions::run_relay_viewer_start(env, id));
  }

  bool host_saw(std::string_view name) {
    return eventually([&] {
      for (const auto& e : host_events->names()) {
        if (e == name) return true;
      }
      return false;
    });
  }

  std::unique_ptr<ProcessInstance<transport::BridgeJoiner>> joiner;
  std::shared_ptr<test::CountingDecoder> decoder = std::make_shared<test::CountingDecoder>(kWidth, kHeight);
  std::shared_ptr<test::RecordingInput> host_input = std::make_shared<test::RecordingInput>();
  std::shared_ptr<app_state::AppState> host_state;
  std::shared_ptr<AcceptanceEnvironment> accept_env;
  video::testing::FakeScreen screen{kWidth, kHeight};
  std::shared_ptr<host_capture::HostCapture> capture;
};

TEST_F(TwoAgentsSession, RequestToRunningRelaySessionWithOneSasAndTheFirstFrameShown) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  same_sas_on_both_sides(id);

  // What the page does after "target-session-ready": the host's relay.
  auto host_started = runtime->block_on(begin_host_relay_start(accept_env, id));
  ASSERT_TRUE(host_started) << host_started.error();
  auto viewer_started = viewer_relay_start(id);
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  ASSERT_TRUE(host_saw("relay-host-ready"));
  auto captured = runtime->block_on(
      host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id, true, true));
  ASSERT_TRUE(captured) << captured.error();

  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(host_entry(id)->transport.has_value());
  EXPECT_TRUE(viewer_entry(id)->transport.has_value());

  // And back: the viewer's input reaches the host's control loop.
  const std::string move = R"({"type":"mousemove","x":0.5,"y":0.5})";
  transport::RelayHandle slot = viewer_entry(id)->bridge_slot;
  const std::vector<std::uint8_t> move_bytes(move.begin(), move.end());
  auto sent = runtime->block_on(
      transport::send_relay_frame(slot, transport::FRAME_INPUT, move_bytes, transport::kInputEventTooLarge));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(eventually([&] { return !host_input->seen().empty(); }));
}

TEST_F(TwoAgentsSession, HostWorkerStartsItsRelayAndCaptureItselfAndConfirmsTheSession) {
  accept_env->host_worker = true;
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  // The worker's transport start ran after the join: a relay start is
  // pending on the host, waiting for the viewer.
  ASSERT_TRUE(eventually([&] {
    auto* h = host_entry(id);
    return h != nullptr && h->relay_start_pending;
  }));
  auto viewer_started = viewer_relay_start(id);
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return status_of(id) == "active"; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : service->signaling().frames()) {
      if (frame.text.find("\"relay_fallback\"") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(TwoAgentsSession, LanSessionRefusesAForgedControlLaneAndRunsOnTheViewersOwn) {
  accept_env->host.advertised_addresses = std::vector<std::string>{"127.0.0.1"};
  accept_env->host.lane_limits.proof = 2s;
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  same_sas_on_both_sides(id);

  auto offer = runtime->block_on(parallel_transport::start_p2p_listener(lan_listener_context(accept_env), id));
  ASSERT_TRUE(offer) << offer.error();
  const std::uint16_t port = (*offer)["port"].get<std::uint16_t>();

  // A lane with the viewer's device id in its hello but without the session
  // keys: its first frame does not open, so the host closes it.
  const std::string lane_session = "relay-" + id;
  const bool forged_closed = runtime->block_on(
      [](std::uint16_t p, std::string session, std::string device) -> asio::awaitable<bool> {
        auto lane = co_await transport::open_control_lane("127.0.0.1", p, session, device, "initiator");
        if (!lane) co_return false;
        std::vector<std::uint8_t> junk = {0, 0, 0, 40};
        junk.resize(44, 0x5A);
        if (!co_await lane->stream->write_all(junk)) co_return false;
        std::array<std::uint8_t, 16> buffer{};
        auto read = co_await lane->stream->read_some(buffer);
        co_return !read || *read == 0;
      }(port, lane_session, viewer_device.id));
  EXPECT_TRUE(forged_closed);
  EXPECT_FALSE(host_entry(id)->transport.has_value());

  // Nothing was installed and no failure reported: the task waits on.
  EXPECT_EQ(host_events->count("p2p-host-failed"), 0U);

  // The viewer's own lanes: its first control frame is its first keep-alive.
  env->limits.viewer.writer.keepalive_interval = 200ms;
  auto viewer_started = runtime->block_on(sessions::run_p2p_viewer_start(env, "127.0.0.1", port, id));
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  ASSERT_TRUE(host_saw("p2p-host-ready")) << nlohmann::json(host_events->names()).dump();
  auto captured = runtime->block_on(
      host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id, true, true));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(host_entry(id)->transport.has_value());
}

}  // namespace
}  // namespace kavlud::acceptance
