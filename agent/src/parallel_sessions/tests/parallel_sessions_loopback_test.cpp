// Two agents through the local test service and its relay node, with the
// parallel transport over each agent's session registry as the program
// wires it: the key exchange agrees on it, the back end's own listener of
// "session-crypto-ready" begins a setup on both sides, the setups race a LAN
// lane (the host's listener on 127.0.0.1) against the relay, agree on one,
// and the chosen transport is installed in both registries and carries the
// host's capture to the viewer's decoder.

#include "parallel_sessions/parallel_sessions.hpp"

#include "acceptance/host_join.hpp"
#include "host_capture/host_capture.hpp"
#include "host_session/tests/host_sink_fakes.hpp"
#include "sessions/peer_replaced.hpp"
#include "sessions/tests/two_agents_fixture.hpp"
#include "transport/frame.hpp"
#include "transport/session_bridge.hpp"
#include "video/tests/capture_fakes.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <future>
#include <mutex>
#include <thread>

namespace kavlud::parallel_sessions {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
namespace pt = parallel_transport;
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

// Records every event and hands it to the program's back-end listeners, as
// the shell does.
class ListenedEvents final : public kavlud::testing::RecordingEvents {
 public:
  using Listener = std::function<void(std::string_view, const nlohmann::json&)>;
  void listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    auto recorded = RecordingEvents::emit_all(event, payload);
    Listener listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(event, payload);
    return recorded;
  }

 private:
  std::mutex mutex_;
  Listener listener_;
};

// The listeners the program registers for one agent.
ListenedEvents::Listener program_listeners(std::shared_ptr<sessions::SessionEnvironment> env,
                                           std::shared_ptr<const pt::ParallelContext> context) {
  return [env, context](std::string_view event, const nlohmann::json& payload) {
    if (event == "session-crypto-ready") sessions::on_peer_replaced(*env, payload);
    if (event == "parallel-transport-message") pt::on_parallel_transport_message(context, payload);
  };
}

class ParallelTwoAgents : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    if (HasFatalFailure()) return;
    joiner = std::make_unique<ProcessInstance<transport::BridgeJoiner>>();

    // The viewer: its signaling events go to its listeners; its decoder counts.
    auto viewer_signaling = std::make_shared<signaling::SignalingEnvironment>(*env->signaling);
    viewer_signaling->hooks.events = viewer_side;
    env->signaling = viewer_signaling;
    env->viewer_transport.events = viewer_side;
    env->limits.lanes.backoff_base = 20ms;
    env->viewer_transport.relay_viewer_hooks = [this](const std::string&) {
      viewer_session::RelayViewerHooks h;
      h.decoder = decoder;
      h.sinks = std::make_shared<test::NullSinks>();
      return h;
    };
    viewer_accept = std::make_shared<acceptance::AcceptanceEnvironment>();
    viewer_accept->sessions = env;
    viewer_accept->events = viewer_side;
    viewer_accept->host.lane_limits.tick = 100ms;

    // The host: its own state and session environment, the real join and
    // capture over a fake screen, its LAN listener advertising 127.0.0.1.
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
    host_env->hooks.events = host_side;
    host_sessions = std::make_shared<sessions::SessionEnvironment>(*env);
    host_sessions->state = host_state;
    host_sessions->signaling = host_env;
    host_sessions->viewer_transport = {};
    accept_env = std::make_shared<acceptance::AcceptanceEnvironment>();
    accept_env->sessions = host_sessions;
    accept_env->events = host_side;
    accept_env->limits.relay_key_pause = 20ms;
    accept_env->limits.confirm_retry_base = 5ms;
    acceptance::install_host_join(accept_env);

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
    accept_env->host.lane_limits.tick = 100ms;
    accept_env->host.advertised_addresses = std::vector<std::string>{"127.0.0.1"};

    // The program's wiring on both sides.
    pt::ParallelLimits limits;
    limits.driver_period = 50ms;
    limits.probe_tick = 100ms;
    viewer_context = make_parallel_context(*runtime, viewer_side, viewer_accept, {}, limits);
    host_context = make_parallel_context(*runtime, host_side, accept_env, {}, limits);
    install_parallel_hooks(*env, viewer_context, viewer_accept);
    install_parallel_hooks(*host_sessions, host_context, accept_env);
    viewer_side->listen(program_listeners(env, viewer_context));
    host_side->listen(program_listeners(host_sessions, host_context));
  }

  void TearDown() override {
    viewer_side->listen(nullptr);
    host_side->listen(nullptr);
    if (viewer_context) viewer_context->registry->remove(std::nullopt);
    if (host_context) host_context->registry->remove(std::nullopt);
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
    viewer_context.reset();
    host_context.reset();
    accept_env.reset();
    viewer_accept.reset();
    host_sessions.reset();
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
    auto accepted = runtime->block_on(acceptance::accept_pending_session(accept_env, id));
    EXPECT_TRUE(accepted) << accepted.error();
    auto connected = viewer_done.get_future().get();
    viewer.join();
    EXPECT_TRUE(connected) << connected.error();
    return id;
  }

  // Neither page started a transport: the setups did, agreed on one
  // (`expected`, when given), installed it in both registries, and it
  // carries frames to the viewer and input back to the host.
  void expect_one_running_transport(const std::string& id, const std::optional<std::string>& expected) {
    ASSERT_TRUE(eventually([&] { return active_mode(*viewer_side) && active_mode(*host_side); }, 20s))
        << "viewer: " << nlohmann::json(viewer_side->names()).dump()
        << " host: " << nlohmann::json(host_side->names()).dump();
    const std::optional<std::string> mode = active_mode(*host_side);
    EXPECT_EQ(active_mode(*viewer_side), mode);
    if (expected) {
      EXPECT_EQ(mode, expected);
    } else {
      EXPECT_TRUE(mode == "p2p" || mode == "relay") << *mode;
    }

    // The chosen transport sits in both registries and carries frames.
    EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
    ASSERT_TRUE(eventually([&] {
      auto* h = host_entry(id);
      auto* v = viewer_entry(id);
      return h != nullptr && v != nullptr && h->transport.has_value() && v->transport.has_value();
    }));
    EXPECT_EQ(host_entry(id)->session.connection_mode, mode);
    EXPECT_EQ(viewer_entry(id)->session.connection_mode, mode);
    EXPECT_TRUE(eventually([&] { return status_of(id) == "active"; }));

    // And back: the viewer's input, sent on its entry's slot, reaches the host.
    const std::string move = R"({"type":"mousemove","x":0.5,"y":0.5})";
    transport::RelayHandle slot = viewer_entry(id)->bridge_slot;
    const std::vector<std::uint8_t> move_bytes(move.begin(), move.end());
    auto sent = runtime->block_on(
        transport::send_relay_frame(slot, transport::FRAME_INPUT, move_bytes, transport::kInputEventTooLarge));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(eventually([&] { return !host_input->seen().empty(); }));
  }

  static std::optional<std::string> active_mode(const ListenedEvents& events) {
    for (const nlohmann::json& payload : events.named("parallel-transport-active")) {
      if (payload.contains("mode") && payload["mode"].is_string()) return payload["mode"].get<std::string>();
    }
    return std::nullopt;
  }

  std::unique_ptr<ProcessInstance<transport::BridgeJoiner>> joiner;
  std::shared_ptr<ListenedEvents> viewer_side = std::make_shared<ListenedEvents>();
  std::shared_ptr<ListenedEvents> host_side = std::make_shared<ListenedEvents>();
  std::shared_ptr<test::CountingDecoder> decoder = std::make_shared<test::CountingDecoder>(kWidth, kHeight);
  std::shared_ptr<test::RecordingInput> host_input = std::make_shared<test::RecordingInput>();
  std::shared_ptr<app_state::AppState> host_state;
  std::shared_ptr<sessions::SessionEnvironment> host_sessions;
  std::shared_ptr<acceptance::AcceptanceEnvironment> accept_env;
  std::shared_ptr<acceptance::AcceptanceEnvironment> viewer_accept;
  std::shared_ptr<const pt::ParallelContext> viewer_context;
  std::shared_ptr<const pt::ParallelContext> host_context;
  video::testing::FakeScreen screen{kWidth, kHeight};
  std::shared_ptr<host_capture::HostCapture> capture;
};

TEST_F(ParallelTwoAgents, BothSidesAgreeOnOneTransportInstallItAndTheViewerSeesTheHostsScreen) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  expect_one_running_transport(id, std::nullopt);

  // A relay start of the page replaces the setup: it is removed on the viewer.
  EXPECT_TRUE(viewer_context->registry->find(id));
  env->viewer_transport.remove_parallel_setup(id);
  EXPECT_FALSE(viewer_context->registry->find(id));
}

TEST_F(ParallelTwoAgents, AHostWithoutALanAddressEndsUpOnTheRelay) {
  host_context.reset();
  accept_env->host.advertised_addresses = std::vector<std::string>{};
  pt::ParallelLimits limits;
  limits.driver_period = 50ms;
  limits.probe_tick = 100ms;
  host_context = make_parallel_context(*runtime, host_side, accept_env, {}, limits);
  install_parallel_hooks(*host_sessions, host_context, accept_env);
  host_side->listen(program_listeners(host_sessions, host_context));

  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  expect_one_running_transport(id, std::string("relay"));
}

}  // namespace
}  // namespace kavlud::parallel_sessions
