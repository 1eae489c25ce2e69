// Two agents through the local test service and its relay node, with the
// parallel transport over each agent's session registry as the program
// wires it: the key exchange agrees on it, the back end's own listener of
// "session-crypto-ready" begins a setup on both sides, the setups race a LAN
// lane (the host's listener on 127.0.0.1) against the relay, agree on one,
// and the chosen transport is installed in both registries and carries the
// host's capture to the viewer's decoder.

#include "parallel_sessions/parallel_sessions.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"
#include "sessions/peer_replaced.hpp"
#include "transport/frame.hpp"
#include "transport/session_bridge.hpp"

#include <future>
#include <mutex>
#include <thread>

namespace kavlud::parallel_sessions {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
namespace pt = parallel_transport;
using namespace std::chrono_literals;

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

class ParallelTwoAgents : public acceptance::testing::HostAgent {
 protected:
  // Both agents' events reach their program listeners.
  ParallelTwoAgents() {
    viewer_events = viewer_side;
    host_events = host_side;
  }

  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;

    // The viewer: its transport events go to its listeners too.
    env->viewer_transport.events = viewer_side;
    viewer_accept = std::make_shared<acceptance::AcceptanceEnvironment>();
    viewer_accept->sessions = env;
    viewer_accept->events = viewer_side;
    viewer_accept->host.lane_limits.tick = 100ms;

    // The host: no viewer transport of its own, its LAN listener
    // advertising 127.0.0.1.
    host_sessions->viewer_transport = {};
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
    stop_host();
    viewer_context.reset();
    host_context.reset();
    viewer_accept.reset();
    HostAgent::TearDown();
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

  std::shared_ptr<ListenedEvents> viewer_side = std::make_shared<ListenedEvents>();
  std::shared_ptr<ListenedEvents> host_side = std::make_shared<ListenedEvents>();
  std::shared_ptr<acceptance::AcceptanceEnvironment> viewer_accept;
  std::shared_ptr<const pt::ParallelContext> viewer_context;
  std::shared_ptr<const pt::ParallelContext> host_context;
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

// A host capture whose every start fails with the text it is given.
class FailingStarts final : public video::StreamCaptureSource {
 public:
  bool use_for_this_session() override { return true; }
  std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> start(std::uint32_t,
                                                                                          StopReceiver) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    return std::unexpected(video::CaptureStartupError{error_, false});
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::mutex mutex_;
  std::string error_;
  int attempts_ = 0;
};

// The setups start the host's capture themselves. One that cannot start (its
// user refused the desktop's sharing dialog) ends the session at the service
// with the failure's class and tells the host's window why; a start that was
// only stopped ends nothing.
class FailingCapture : public ParallelTwoAgents {
 protected:
  void SetUp() override {
    ParallelTwoAgents::SetUp();
    if (HasFatalFailure()) return;
    capture->backends.stream_source = source;
  }
  nlohmann::json record(const std::string& id) {
    return service->with_state([&](test_service::ServiceState& s) { return nlohmann::json(s.sessions.at(id)); });
  }
  std::shared_ptr<FailingStarts> source = std::make_shared<FailingStarts>();
};

TEST_F(FailingCapture, ACaptureThatCannotStartEndsTheSessionWithItsReasonAndTellsTheHostsWindow) {
  const std::string error = "The user denied remote desktop access: Portal request didn't succeed: Cancelled";
  source->fail_with(error);
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return host_side->count("relay-capture-stopped") > 0; }, 20s))
      << "the host's window never heard why; the service holds " << record(id).dump();
  ASSERT_TRUE(eventually([&] { return record(id).value("status", "") == "failed"; }, 20s)) << record(id).dump();
  EXPECT_EQ(record(id).value("end_reason", ""), "host_capture_failed") << record(id).dump();
  const auto told = host_side->named("relay-capture-stopped");
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told.back().value("session_id", ""), id);
  EXPECT_EQ(told.back().value("error", ""), error);
}

TEST_F(FailingCapture, AStartThatWasStoppedEndsNothing) {
  source->fail_with("Capture startup was canceled");
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  // The setup's start failed and what follows from it was settled.
  ASSERT_TRUE(eventually(
      [&] {
        const pt::SetupPtr setup = host_context->registry->find(id);
        return source->attempts() > 0 && setup && !setup->capture_started.load();
      },
      20s));
  EXPECT_NE(record(id).value("status", ""), "failed") << record(id).dump();
  EXPECT_EQ(host_side->count("relay-capture-stopped"), 0U);
}

}  // namespace
}  // namespace kavlud::parallel_sessions
