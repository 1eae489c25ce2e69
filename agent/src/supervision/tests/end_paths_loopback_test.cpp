// Ending sessions with two agents against the local test service: a viewer
// agent that connected with the unattended password and a host agent whose
// host entry holds the target's signaling connection. In every case both
// sides reach idle and the service sees the right calls.

#include "supervision/reports.hpp"
#include "supervision/teardown.hpp"

#include "common/tests/process_counts.hpp"
#include "sessions/tests/two_agents_fixture.hpp"

namespace kavlud::supervision {
namespace {

using namespace std::chrono_literals;
using sessions::eventually;
using sessions::HostSessionEntry;

using kavlud::testing::open_sockets;

// Threads of this process, leaving out the HTTP transfer pool's, which
// grows with the requests that overlap and stays for the next ones.
std::size_t threads_now() { return kavlud::testing::threads_except({"kavlud-http-"}); }

// What the hooks saw.
struct HookLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> exit_code{-1};
  std::vector<bool> input_releases;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::size_t count(const std::string& call) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

std::shared_ptr<SupervisionEnvironment> supervision_for(std::shared_ptr<sessions::SessionEnvironment> sessions_env,
                                                        std::shared_ptr<AppEvents> events,
                                                        std::shared_ptr<HookLog> log,
                                                        std::filesystem::path reports) {
  auto env = std::make_shared<SupervisionEnvironment>();
  env->sessions = std::move(sessions_env);
  env->sessions->release_all_inputs = [log](input::InputSession*, bool allowed) {
    std::lock_guard lock(log->mutex);
    log->input_releases.push_back(allowed);
  };
  env->events = std::move(events);
  env->hooks.show_main_window = [log] { log->note("show_main"); };
  env->hooks.hide_remote_view_after_session = [log]() -> boost::asio::awaitable<void> {
    log->note("hide_remote_view");
    co_return;
  };
  env->hooks.stop_session_capture = [log]() -> boost::asio::awaitable<void> {
    log->note("stop_capture");
    co_return;
  };
  env->hooks.release_host_capture = [log]() -> boost::asio::awaitable<void> {
    log->note("release_capture");
    co_return;
  };
  env->hooks.release_all_sleep_inhibitors = [log] { log->note("release_all_inhibitors"); };
  env->hooks.release_session_sleep_inhibitor = [log](const std::string& id) { log->note("release_inhibitor " + id); };
  env->hooks.exit_app = [log](int code) { log->exit_code = code; };
  env->limits.quit_limit = 600ms;
  env->limits.hangup_flush = 20ms;
  env->limits.remote_view_withdraw_delay = 5ms;
  env->debug_reports_path = [reports] { return std::optional<std::filesystem::path>(reports); };
  return env;
}

class EndPaths : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    reports_dir = lock_dir / "config";
    viewer = supervision_for(env, viewer_events, viewer_log, reports_dir / "viewer-debug-reports.json");

    config::AppConfig config;
    config.api_url = service->base_url();
    config.token = host_device.token;
    config.identity_private_key = host_keys.private_key;
    config.debug_report_sharing_enabled = true;
    records::Device stored;
    stored.id = host_device.id;
    stored.kavlud_id = host_device.kavlud_id;
    stored.identity_key_version = 1;
    config.device = stored;
    auto host_state =
        std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
    auto host_sessions_env = std::make_shared<sessions::SessionEnvironment>();
    host_sessions_env->state = host_state;
    host_sessions_env->signaling = host_env;
    host_sessions_env->profile = env->profile;
    host = supervision_for(host_sessions_env, host_events, host_log, reports_dir / "host-debug-reports.json");
  }

  void TearDown() override {
    // Whatever a test left registered stops with the host state.
    if (host) runtime->block_on(teardown_local_session(host));
    host.reset();
    viewer.reset();
    TwoAgents::TearDown();
  }

  // The viewer connects with the unattended password; the host joins and
  // keeps the target connection in its host entry, as the active session.
  std::string connect_both() {
    const std::string id = request(host_device.kavlud_id);
    std::jthread joiner([&] {
      ASSERT_TRUE(eventually([&] { return status_of(id) == "active"; }));
      auto record = runtime->block_on(api::get_session(host_client, id));
      ASSERT_TRUE(record);
      join_as_target(*record);
    });
    auto answer = connect(id, sessions::kUnattended);
    joiner.join();
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    EXPECT_TRUE(keys_agreed(id));
    auto record = runtime->block_on(api::get_session(host_client, id));
    EXPECT_TRUE(record);
    HostSessionEntry entry = sessions::prepare_target_session_runtime(*record);
    entry.key_state = host_keys_state;
    entry.signaling = std::move(*host_connection);
    host_connection.reset();
    sessions::SessionRegistry& registry = host->sessions->state->sessions;
    runtime->block_on([](sessions::SessionRegistry& r, HostSessionEntry e, std::string sid) -> boost::asio::awaitable<void> {
      {
        auto hosts = co_await r.host.lock();
        sessions::build_target_session_state(*hosts, std::move(e));
      }
      {
        auto active = co_await r.active_session_id.lock();
        *active = sid;
      }
      auto role = co_await r.active_role.lock();
      *role = "target";
    }(registry, std::move(entry), id));
    return id;
  }

  std::size_t host_entries() {
    return runtime->block_on([](sessions::SessionRegistry& r) -> boost::asio::awaitable<std::size_t> {
      auto hosts = co_await r.host.lock();
      co_return hosts->size();
    }(host->sessions->state->sessions));
  }
  std::size_t viewer_entries() {
    return runtime->block_on([](sessions::SessionRegistry& r) -> boost::asio::awaitable<std::size_t> {
      auto viewers = co_await r.viewer.lock();
      co_return viewers->sessions.size();
    }(env->state->sessions));
  }
  static std::optional<std::string> active_of(Runtime& rt, const std::shared_ptr<SupervisionEnvironment>& side) {
    return rt.block_on([](sessions::SessionRegistry& r) -> boost::asio::awaitable<std::optional<std::string>> {
      auto id = co_await r.active_session_id.lock();
      co_return *id;
    }(side->sessions->state->sessions));
  }

  // The hangups a side's signaling handed to its page.
  static std::size_t hangups_heard(const kavlud::testing::RecordingEvents& events, const std::string& id) {
    std::size_t count = 0;
    for (const auto& payload : events.named("signaling-message"))
      if (payload.value("event_type", "") == "hangup" && payload.value("session_id", "") == id) ++count;
    return count;
  }

  // Requests of `method` whose path ends with `suffix`, and their bodies.
  std::vector<std::string> bodies_of(const std::string& method, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& r : service->requests())
      if (r.method == method && r.path.ends_with(suffix)) out.push_back(r.body);
    return out;
  }

  std::filesystem::path reports_dir;
  std::shared_ptr<HookLog> viewer_log = std::make_shared<HookLog>();
  std::shared_ptr<HookLog> host_log = std::make_shared<HookLog>();
  std::shared_ptr<SupervisionEnvironment> viewer;
  std::shared_ptr<SupervisionEnvironment> host;
};

TEST_F(EndPaths, ViewerEndsThenHostFollowsTheHangup) {
  // Warm both clients up, so kept-alive connections count in the baseline.
  (void)runtime->block_on(api::get_session(host_client, "none"));
  const std::size_t sockets_before = open_sockets();
  const std::size_t threads_before = threads_now();
  const std::string id = connect_both();
  service->clear_requests();

  auto ended = runtime->block_on(end_active_session(viewer, std::nullopt, std::nullopt));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(viewer_entries(), 0u);
  EXPECT_FALSE(active_of(*runtime, viewer));
  EXPECT_FALSE(env->remote_view_active->load());
  EXPECT_EQ(viewer_events->events_to("main").back().second, nlohmann::json({{"session_id", id}}));
  EXPECT_GE(viewer_log->count("show_main"), 1u);
  EXPECT_TRUE(eventually([&] { return viewer_log->count("hide_remote_view") == 1; }));
  EXPECT_EQ(bodies_of("DELETE", "/api/sessions/" + id), (std::vector<std::string>{R"({"reason":"user_closed"})"}));
  ASSERT_EQ(bodies_of("POST", "/traffic").size(), 1u);
  EXPECT_EQ(status_of(id), "ended");

  // The host hears the hangup and ends its side without another hangup.
  ASSERT_TRUE(eventually([&] { return hangups_heard(*host_events, id) == 1; }));
  runtime->block_on(end_host_session(host, id, false));
  EXPECT_EQ(host_entries(), 0u);
  EXPECT_FALSE(active_of(*runtime, host));
  EXPECT_EQ(host_log->count("release_capture"), 1u);
  {
    std::lock_guard lock(host_log->mutex);
    EXPECT_EQ(host_log->input_releases, std::vector<bool>{false}) << "keys and buttons released on the host";
  }
  EXPECT_EQ(hangups_heard(*viewer_events, id), 0u);
  EXPECT_EQ(bodies_of("DELETE", "/api/sessions/" + id).size(), 2u);
  // The host shares debug reports: one queued and delivered at once.
  EXPECT_TRUE(eventually([&] {
    return service->with_state([](test_service::ServiceState& s) { return s.debug_reports.size(); }) == 1;
  }));
  const auto report = service->with_state([](test_service::ServiceState& s) { return s.debug_reports.front(); });
  EXPECT_TRUE(report["fallback"].get<bool>());
  EXPECT_EQ(report["protocol"]["entries"][0]["step"], "session_end");
  EXPECT_EQ(report["metrics"]["runtime"].size(), 28u);

  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets_before; })) << open_sockets() << " > " << sockets_before;
  EXPECT_TRUE(eventually([&] { return threads_now() <= threads_before; })) << threads_now() << " > " << threads_before;
}

TEST_F(EndPaths, HostEndsAndTheViewerHearsIt) {
  const std::string id = connect_both();
  service->clear_requests();
  runtime->block_on(end_host_session(host, id, true));
  EXPECT_EQ(host_entries(), 0u);
  EXPECT_TRUE(eventually([&] { return hangups_heard(*viewer_events, id) == 1; }));
  EXPECT_EQ(host_events->events_to("main").back().first, "session-ended");
  EXPECT_EQ(bodies_of("DELETE", "/api/sessions/" + id).size(), 1u);
  EXPECT_EQ(bodies_of("POST", "/api/sessions/" + id + "/traffic").size(), 1u);

  // The viewer's page ends its side on the hangup, without one of its own.
  auto ended = runtime->block_on(end_session(viewer, id, false, std::string("peer_hangup")));
  ASSERT_TRUE(ended);
  EXPECT_EQ(viewer_entries(), 0u);
  EXPECT_FALSE(active_of(*runtime, viewer));
  const auto deletes = bodies_of("DELETE", "/api/sessions/" + id);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1], R"({"reason":"user_closed"})") << "the reason argument is not sent";
}

TEST_F(EndPaths, TheServiceEndsTheSession) {
  const std::string id = connect_both();
  service->with_state([&](test_service::ServiceState& s) {
    s.sessions.at(id)["status"] = "ended";
    return 0;
  });
  service->clear_requests();
  const api::ApiClient viewer_client = api::new_api_client(service->base_url(), viewer_device.token);
  runtime->block_on(reconcile_local_sessions(viewer, viewer_client));
  runtime->block_on(reconcile_local_sessions(host, host_client));
  EXPECT_EQ(viewer_entries(), 0u);
  EXPECT_EQ(host_entries(), 0u);
  EXPECT_FALSE(active_of(*runtime, viewer));
  EXPECT_FALSE(active_of(*runtime, host));
  EXPECT_EQ(host_log->count("release_capture"), 1u);
  for (const auto& r : service->requests()) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
  EXPECT_EQ(viewer_events->count("session-ended"), 0u);
}

TEST_F(EndPaths, ReconciliationKeepsLiveAndUnreadableSessions) {
  const std::string id = connect_both();
  service->script("GET", "/api/sessions/*", test_service::Answer{503, {}, R"({"message":"busy"})"}, 1);
  const api::ApiClient viewer_client = api::new_api_client(service->base_url(), viewer_device.token);
  runtime->block_on(reconcile_local_sessions(viewer, viewer_client));
  runtime->block_on(reconcile_local_sessions(host, host_client));
  EXPECT_EQ(viewer_entries(), 1u);
  EXPECT_EQ(host_entries(), 1u);
  EXPECT_EQ(active_of(*runtime, host), id);
}

TEST_F(EndPaths, QuitEndsEverySessionOfBothRoles) {
  const std::string id = connect_both();
  // The viewer agent also hosts a second session, held without signaling.
  records::RemoteSession other;
  other.id = "other-hosted";
  runtime->block_on([](sessions::SessionRegistry& r, records::RemoteSession s) -> boost::asio::awaitable<void> {
    auto hosts = co_await r.host.lock();
    sessions::build_target_session_state(*hosts, sessions::prepare_target_session_runtime(s));
  }(env->state->sessions, other));
  service->clear_requests();
  // The product's limit: a loaded test machine needs it.
  viewer->limits.quit_limit = 2000ms;
  const auto started = std::chrono::steady_clock::now();
  runtime->block_on(shutdown_app(viewer));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  EXPECT_EQ(viewer_log->exit_code.load(), 0);
  EXPECT_EQ(viewer_entries(), 0u);
  EXPECT_FALSE(active_of(*runtime, viewer));
  EXPECT_EQ(viewer_events->count("session-ended"), 0u) << "quitting tells no window";
  EXPECT_EQ(viewer_log->count("hide_remote_view"), 1u);
  EXPECT_TRUE(eventually([&] { return hangups_heard(*host_events, id) == 1; }));
  EXPECT_EQ(bodies_of("DELETE", "/api/sessions/" + id).size(), 1u);
  EXPECT_EQ(bodies_of("DELETE", "/api/sessions/other-hosted").size(), 1u);
}

TEST_F(EndPaths, QuitGivesUpOnAHangingServiceAndStillExits) {
  connect_both();
  service->script("DELETE", "/api/sessions/*", test_service::Answer{200, {}, "{}", 3000ms}, -1);
  const auto started = std::chrono::steady_clock::now();
  runtime->block_on(shutdown_app(viewer));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(viewer_log->exit_code.load(), 0);
  service->clear_scripts();
}

TEST_F(EndPaths, QuitWithoutSessionsSendsNothing) {
  service->clear_requests();
  runtime->block_on(shutdown_app(viewer));
  EXPECT_EQ(viewer_log->exit_code.load(), 0);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(viewer_log->count("hide_remote_view"), 0u);
}

TEST_F(EndPaths, EndingAnUnknownSessionSendsNothing) {
  service->clear_requests();
  auto ended = runtime->block_on(end_session(viewer, "../../api/devices/me", std::nullopt, std::nullopt));
  ASSERT_TRUE(ended);
  auto active = runtime->block_on(end_active_session(viewer, true, std::string("someone-elses")));
  ASSERT_TRUE(active);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(viewer_log->count("release_inhibitor someone-elses"), 1u);
  // Without a session id and without an active session: nothing at all.
  auto idle = runtime->block_on(end_active_session(viewer, std::nullopt, std::nullopt));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(EndPaths, RecoverStaleSessions) {
  const std::string first = request(host_device.kavlud_id);
  ASSERT_FALSE(first.empty());
  service->clear_requests();
  auto recovered = runtime->block_on(recover_stale_sessions_cmd(viewer));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, 1u);
  EXPECT_EQ(bodies_of("POST", "/api/sessions/recover"), std::vector<std::string>{"{}"});
  EXPECT_EQ(status_of(first), "ended");

  runtime->block_on([](app_state::AppState& s) -> boost::asio::awaitable<void> {
    auto config = co_await s.config.lock();
    config->token = "   ";
  }(*env->state));
  service->clear_requests();
  auto unregistered = runtime->block_on(recover_stale_sessions_cmd(viewer));
  ASSERT_TRUE(unregistered);
  EXPECT_EQ(*unregistered, 0u);
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace kavlud::supervision
