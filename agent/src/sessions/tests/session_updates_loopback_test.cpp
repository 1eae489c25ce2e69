// The status patch and the host's control permission against the local test
// service, with the service's answers scripted where a failure is wanted.

#include "sessions/session_updates.hpp"

#include "sessions/tests/two_agents_fixture.hpp"

namespace kavlud::sessions {
namespace {

class SessionUpdatesLoopback : public TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    if (HasFatalFailure()) return;
    env->release_all_inputs = [this](input::InputSession* session, bool allowed) {
      releases.push_back(allowed);
      session->control()->store(allowed);
    };
    env->limits.control_report_retry = 10ms;
    id = request(host_device.kavlud_id);
  }

  // Stands the session up as a host entry of this agent, as the target
  // commit would.
  void host_entry(bool can_control) {
    records::RemoteSession record = runtime->block_on(api::get_session(host_client, id)).value();
    record.can_control = can_control;
    runtime->block_on([](SessionRegistry& r, records::RemoteSession s) -> asio::awaitable<void> {
      {
        auto hosts = co_await r.host.lock();
        build_target_session_state(*hosts, prepare_target_session_runtime(s));
      }
      *(co_await r.active_session.lock()) = s;
      *(co_await r.active_session_id.lock()) = s.id;
    }(env->state->sessions, record));
  }

  bool cell() {
    auto hosts = env->state->sessions.host.try_lock();
    return (*hosts)->at(id).can_control->load();
  }

  std::size_t control_posts() {
    std::size_t n = 0;
    for (const auto& r : service->requests()) {
      if (r.path.ends_with("/control")) ++n;
    }
    return n;
  }

  std::string id;
  std::vector<bool> releases;
};

TEST_F(SessionUpdatesLoopback, PatchSendsTheModeAndStoresItLocally) {
  host_entry(true);
  auto patched = runtime->block_on(patch_session_status(env, id, "connecting", std::string("relay")));
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(status_of(id), "connecting");
  EXPECT_EQ(env->state->sessions.host.try_lock().value()->at(id).session.connection_mode, "relay");
  EXPECT_EQ(env->state->sessions.active_session.try_lock().value()->value().connection_mode, "relay");

  // Without a mode only the status goes out, and nothing local changes.
  service->clear_requests();
  ASSERT_TRUE(runtime->block_on(patch_session_status(env, std::nullopt, "active", std::nullopt)));
  ASSERT_EQ(service->requests().size(), 1u);
  EXPECT_EQ(service->requests().front().body, R"({"status":"active"})");
  EXPECT_EQ(env->state->sessions.host.try_lock().value()->at(id).session.connection_mode, "relay");

  *env->state->sessions.active_session_id.try_lock().value() = std::nullopt;
  EXPECT_EQ(runtime->block_on(patch_session_status(env, std::nullopt, "active", std::nullopt)).error(),
            "No active session");
}

TEST_F(SessionUpdatesLoopback, GrantAndRevokeReachTheServiceAndTheCell) {
  host_entry(false);
  auto granted = runtime->block_on(set_session_control(env, id, true));
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_TRUE(cell());
  EXPECT_TRUE((*granted)["can_control"].get<bool>());
  EXPECT_TRUE(service->with_state([&](test_service::ServiceState& s) { return s.sessions.at(id)["can_control"].get<bool>(); }));

  // The same value again still releases and still reports.
  service->clear_requests();
  ASSERT_TRUE(runtime->block_on(set_session_control(env, id, true)));
  EXPECT_EQ(control_posts(), 1u);
  EXPECT_EQ(releases, (std::vector<bool>{true, true}));

  EXPECT_EQ(runtime->block_on(set_session_control(env, "not-hosted", false)).error(),
            "Session is not among the connected sessions.");
}

TEST_F(SessionUpdatesLoopback, FailedGrantRollsBackButFailedRevokeStaysAndIsRetried) {
  host_entry(false);
  service->script("POST", "/api/sessions/*/control", test_service::Answer{503, {}, R"({"message":"down"})", {}, {}}, 1);
  auto granted = runtime->block_on(set_session_control(env, id, true));
  EXPECT_EQ(granted.error(), "down");
  EXPECT_FALSE(cell()) << "a refused grant goes back";
  EXPECT_FALSE(env->state->sessions.active_session.try_lock().value()->value().can_control);

  ASSERT_TRUE(runtime->block_on(set_session_control(env, id, true)));
  service->clear_requests();
  service->script("POST", "/api/sessions/*/control", test_service::Answer{503, {}, R"({"message":"down"})", {}, {}}, 2);
  auto revoked = runtime->block_on(set_session_control(env, id, false));
  EXPECT_EQ(revoked.error(), "down");
  EXPECT_FALSE(cell()) << "a revoke holds even though the service did not take it";
  EXPECT_FALSE(releases.back());
  // The report is sent again until the service takes it.
  EXPECT_TRUE(eventually([&] {
    return !service->with_state([&](test_service::ServiceState& s) { return s.sessions.at(id)["can_control"].get<bool>(); });
  }));
  EXPECT_GE(control_posts(), 3u);
  EXPECT_FALSE(cell());
}

}  // namespace
}  // namespace kavlud::sessions
