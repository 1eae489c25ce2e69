// A peer that falls silent in a running relay session: a browser viewer's
// lanes stop carrying anything while staying open (the relay node freezes
// its pairs). The host's control loop times the silence out, its watchdog
// ends the session once the link has been down for the browser limit, and
// the viewer, finding the session over at the service, ends its side. Both
// agents are idle afterwards and no thread or socket of the session is left.

#include "supervision/teardown.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"
#include "supervision/tests/ends_fixture.hpp"
#include "common/tests/process_counts.hpp"
#include "relay_node.hpp"

#include <thread>

namespace kavlud::supervision {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sessions::eventually;

using kavlud::testing::open_sockets;

// Threads of this process, leaving out the pools that stay once started
// (blocking jobs, HTTP transfers).
std::size_t threads_outside_pools() { return kavlud::testing::threads_except({"kavlud-http-", "kavlud-block-"}); }

using testing::ends_for;

class SilentPeer : public acceptance::testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    // Keep-alives both ways often, silence noticed within a second.
    env->limits.viewer.writer.keepalive_interval = 100ms;
    env->limits.viewer.loop.tick = 100ms;
    env->limits.viewer.loop.silence = 1s;
    accept_env->host.control_limits.tick = 100ms;
    accept_env->host.control_limits.silence = 1s;
    accept_env->limits.watchdog_tick = 100ms;
    accept_env->limits.browser_link_loss = 1s;
    // Neither the transport recovery nor the frame-stall check gets its
    // turn: the browser rule ends the session first.
    accept_env->limits.transport_grace = 60s;
    accept_env->limits.frame_stall = 60s;

    host_ends = ends_for(accept_env->sessions, host_events);
    host_ends->sessions->release_all_inputs = [this](input::InputSession*, bool allowed) {
      std::lock_guard lock(releases_mutex);
      input_releases.push_back(allowed);
    };
    std::shared_ptr<host_capture::HostCapture> shared = capture;
    sessions::SessionRegistry* registry = &host_state->sessions;
    host_ends->hooks.stop_session_capture = [shared] { return host_capture::stop_session_capture(shared); };
    host_ends->hooks.release_host_capture = [shared, registry] {
      return host_capture::release_host_capture(shared, *registry);
    };
    host_ends->hooks.collect_live_transports = [shared, registry] {
      return host_capture::collect_live_transports(shared, *registry);
    };
    // The watchdog's end, as the program points it.
    std::weak_ptr<SupervisionEnvironment> weak = host_ends;
    accept_env->end_host_session = [weak](std::string id) -> acceptance::StepResult {
      if (auto ends = weak.lock()) co_await end_host_session(ends, std::move(id), false);
      co_return std::expected<void, std::string>{};
    };
    viewer_ends = ends_for(env, viewer_events);
  }

  void TearDown() override {
    if (service && service->relay()) service->relay()->freeze_pairs(false);
    host_ends.reset();
    viewer_ends.reset();
    HostAgent::TearDown();
  }

  std::size_t host_entries() {
    return runtime->block_on([](sessions::SessionRegistry& r) -> asio::awaitable<std::size_t> {
      co_return (co_await r.host.lock())->size();
    }(host_state->sessions));
  }
  std::size_t viewer_entries() {
    return runtime->block_on([](sessions::SessionRegistry& r) -> asio::awaitable<std::size_t> {
      co_return (co_await r.viewer.lock())->sessions.size();
    }(env->state->sessions));
  }
  std::optional<std::string> active_of(sessions::SessionRegistry& registry) {
    return runtime->block_on([](sessions::SessionRegistry& r) -> asio::awaitable<std::optional<std::string>> {
      co_return *co_await r.active_session_id.lock();
    }(registry));
  }
  // "session-ended" {session_id} reached the host's main window.
  bool host_ended(const std::string& id) {
    for (const auto& [name, payload] : host_events->events_to("main")) {
      if (name == "session-ended" && payload.value("session_id", "") == id) return true;
    }
    return false;
  }
  bool capture_running() {
    return runtime->block_on([](host_capture::HostCapture& c) -> asio::awaitable<bool> {
      co_return (co_await c.slot.lock())->has_value();
    }(*capture));
  }

  std::shared_ptr<SupervisionEnvironment> host_ends;
  std::shared_ptr<SupervisionEnvironment> viewer_ends;
  std::mutex releases_mutex;
  std::vector<bool> input_releases;
};

TEST_F(SilentPeer, ABrowserViewerThatFallsSilentIsEndedOnBothSides) {
  // Warm both clients up, so kept-alive connections count in the baseline.
  (void)runtime->block_on(api::get_session(host_client, "none"));
  const api::ApiClient viewer_client = api::new_api_client(service->base_url(), viewer_device.token);
  (void)runtime->block_on(api::get_session(viewer_client, "none"));
  // The frozen relay node (in this process too) keeps its ends of the lanes
  // the agents close; its sockets are left out of the counts.
  const std::uint16_t relay_port = service->relay()->port();
  const std::size_t sockets_before = open_sockets(relay_port);
  const std::size_t threads_before = threads_outside_pools();

  const std::string id = request(host_device.kavlud_id);
  service->with_state([&](test_service::ServiceState& s) {
    s.sessions.at(id)["initiator"]["platform"] = " Web ";
    return 0;
  });
  join(id, std::string(sessions::kHostCode));
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_relay_session(id));
  ASSERT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  // The host times out only a viewer it has heard a keep-alive from: the
  // viewer's writer sends its first one a period after it starts, which on
  // an idle machine can be after the first picture shows.
  std::this_thread::sleep_for(env->limits.viewer.writer.keepalive_interval * 5);

  // The lanes go quiet; nothing closes.
  service->relay()->freeze_pairs(true);
  ASSERT_TRUE(eventually([&] { return host_ended(id); }, 15s))
      << "the host watchdog ends the session";
  EXPECT_EQ(host_entries(), 0U);
  EXPECT_FALSE(active_of(host_state->sessions));
  EXPECT_FALSE(capture_running()) << "the last host session released the capture";
  {
    std::lock_guard lock(releases_mutex);
    EXPECT_EQ(input_releases, std::vector<bool>{false}) << "keys and buttons released on the host";
  }
  ASSERT_TRUE(eventually([&] { return status_of(id) == "ended"; }));

  // The viewer heard nothing over its lanes either; the service's record
  // ends its side.
  runtime->block_on(reconcile_local_sessions(viewer_ends, viewer_client));
  EXPECT_EQ(viewer_entries(), 0U);
  EXPECT_FALSE(active_of(env->state->sessions));

  // Nothing of the session is left on either agent.
  EXPECT_TRUE(eventually([&] { return threads_outside_pools() <= threads_before; }, 10s))
      << threads_outside_pools() << " > " << threads_before;
  EXPECT_TRUE(eventually([&] { return open_sockets(relay_port) <= sockets_before; }, 10s))
      << open_sockets(relay_port) << " > " << sockets_before;
}

}  // namespace
}  // namespace kavlud::supervision
