// The host answering a viewer's request through the local test service: the
// viewer side is the session flow's own two-agent fixture, the host side
// runs the acceptance commands with the join steps recorded.

#include "acceptance/acceptance.hpp"
#include "unattended/unattended.hpp"

#include "../../sessions/tests/two_agents_fixture.hpp"

#include <mutex>

namespace kavlud::acceptance {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;

test_service::Answer failing(std::uint16_t status, std::string body = {}) {
  test_service::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// A credential store that holds one password.
class KeptPassword final : public app_state::ShellServices {
 public:
  explicit KeptPassword(std::string password) : password_(std::move(password)) {}
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override { return password_; }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool) override { return {}; }

 private:
  std::string password_;
};

class Acceptance : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    auto host_sessions = std::make_shared<sessions::SessionEnvironment>(*env);
    host_sessions->state = host_state(nullptr);
    accept_env = std::make_shared<AcceptanceEnvironment>();
    accept_env->sessions = host_sessions;
    accept_env->events = events;
    accept_env->limits.accept_read_back = 5ms;
    accept_env->limits.accept_retry = 5ms;
    accept_env->commit_target_session = [this](records::RemoteSession s) -> StepResult {
      std::lock_guard lock(mutex);
      committed.push_back(s.id);
      co_return std::expected<void, std::string>{};
    };
    accept_env->emit_target_session_ready = [this](records::RemoteSession s) -> StepResult {
      std::lock_guard lock(mutex);
      ready.push_back(s.id);
      co_return std::expected<void, std::string>{};
    };
  }

  // The host's state, registered, with `services` as its shell.
  std::shared_ptr<app_state::AppState> host_state(std::shared_ptr<app_state::ShellServices> services) {
    config::AppConfig config;
    config.api_url = service->base_url();
    config.token = host_device.token;
    records::Device stored;
    stored.id = host_device.id;
    stored.kavlud_id = host_device.kavlud_id;
    config.device = stored;
    return std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt),
                                                 std::move(services));
  }

  std::expected<nlohmann::json, std::string> accept(const std::string& id) {
    return runtime->block_on(accept_pending_session(accept_env, id));
  }
  std::expected<nlohmann::json, std::string> respond(const std::string& id, bool yes) {
    return runtime->block_on(respond_session(accept_env, id, yes));
  }
  std::size_t posts_to(const std::string& path) {
    std::size_t n = 0;
    for (auto& r : service->requests()) n += (r.method == "POST" && r.path == path) ? 1U : 0U;
    return n;
  }
  std::vector<std::string> committed_ids() {
    std::lock_guard lock(mutex);
    return committed;
  }
  std::vector<std::string> ready_ids() {
    std::lock_guard lock(mutex);
    return ready;
  }

  std::shared_ptr<kavlud::testing::RecordingEvents> events = std::make_shared<kavlud::testing::RecordingEvents>();
  std::shared_ptr<AcceptanceEnvironment> accept_env;
  std::mutex mutex;
  std::vector<std::string> committed;
  std::vector<std::string> ready;
};

TEST_F(Acceptance, PromptedAcceptClearsThePromptAndJoinsInTheBackground) {
  const auto id = request(host_device.kavlud_id);
  auto answer = accept(id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(status_of(id), "active");
  EXPECT_TRUE(service->with_state([&](test_service::ServiceState& s) { return s.sessions.at(id)["target_accepted"] == true; }));
  auto cleared = events->events_to(kMainWindow);
  ASSERT_EQ(cleared.size(), 1U);
  EXPECT_EQ(cleared[0].first, "incoming-session-cleared");
  EXPECT_EQ(cleared[0].second, (nlohmann::json{{"session_id", id}}));
  ASSERT_TRUE(eventually([&] { return ready_ids().size() == 1; }));
  EXPECT_EQ(committed_ids(), std::vector<std::string>{id});
}

TEST_F(Acceptance, RetriesOnceOnServerErrorsOnly) {
  struct Case {
    std::uint16_t status;
    int failures;
    bool succeeds;
    std::size_t posts;
  };
  const Case cases[] = {{503, 1, true, 2}, {503, 2, false, 2}, {408, 1, true, 2}, {404, 1, false, 1},
                        {403, 1, false, 1}};
  for (const auto& c : cases) {
    const auto id = request(host_device.kavlud_id);
    service->clear_requests();
    service->script("POST", "/api/sessions/*/accept",
                    failing(c.status, R"({"message":"scripted failure"})"), c.failures);
    auto answer = accept(id);
    EXPECT_EQ(answer.has_value(), c.succeeds) << c.status << " x" << c.failures;
    if (!answer) {
      EXPECT_EQ(answer.error(), "scripted failure");
    }
    EXPECT_EQ(posts_to("/api/sessions/" + id + "/accept"), c.posts) << c.status << " x" << c.failures;
    service->clear_scripts();
  }
}

TEST_F(Acceptance, LostAnswerOfACommittedAcceptCountsAsAccepted) {
  const auto id = request(host_device.kavlud_id);
  service->with_state([&](test_service::ServiceState& s) {
    s.sessions.at(id)["target_accepted"] = true;
    s.sessions.at(id)["status"] = "signaling";
    return 0;
  });
  service->script("POST", "/api/sessions/*/accept", failing(504), -1);
  auto answer = accept(id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(posts_to("/api/sessions/" + id + "/accept"), 1U);
  ASSERT_TRUE(eventually([&] { return ready_ids().size() == 1; }));
}

TEST_F(Acceptance, AlreadyActiveOrViewingIsNotJoinedAgain) {
  const auto id = request(host_device.kavlud_id);
  auto& registry = accept_env->sessions->state->sessions;
  runtime->block_on([](sessions::SessionRegistry& r, std::string s) -> asio::awaitable<void> {
    *co_await r.active_session_id.lock() = s;
  }(registry, id));
  auto answer = accept(id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(events->total(), 0U);
  EXPECT_TRUE(committed_ids().empty());

  runtime->block_on([](sessions::SessionRegistry& r) -> asio::awaitable<void> {
    *co_await r.active_role.lock() = "initiator";
  }(registry));
  auto refused = accept(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An outgoing session is already active.");
}

TEST_F(Acceptance, SessionIdIsOnePathSegment) {
  (void)accept("../devices/x?y");
  bool seen = false;
  for (auto& r : service->requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.target, "/api/sessions/..%2Fdevices%2Fx%3Fy/accept");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(Acceptance, RespondAcceptOnAPendingSessionDoesNothing) {
  const auto id = request(host_device.kavlud_id);
  auto answer = respond(id, true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(committed_ids().empty());
  EXPECT_EQ(status_of(id), "pending");
}

TEST_F(Acceptance, DeclineMarksTheSessionRejected) {
  const auto id = request(host_device.kavlud_id);
  auto answer = respond(id, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(status_of(id), "rejected");
  EXPECT_EQ(service->with_state([&](test_service::ServiceState& s) { return s.sessions.at(id).value("end_reason", std::string()); }),
            "user_declined");
  EXPECT_TRUE(committed_ids().empty());
}

TEST_F(Acceptance, RespondWithoutADeviceIsRefused) {
  runtime->block_on([](app_state::AppState& s) -> asio::awaitable<void> {
    (co_await s.config.lock())->device.reset();
  }(*accept_env->sessions->state));
  auto answer = respond("any", false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Device is not registered");
}


TEST_F(Acceptance, UnattendedAcceptWithTheRightAndTheWrongPassword) {
  // A pause far longer than the test, so "right away" holds on a slow machine;
  // its length and growth are the unit table's business.
  accept_env->unattended_throttle = std::make_shared<UnattendedThrottle>(60s, 60s);
  auto pending = [&](const std::string& id) {
    return runtime->block_on(api::get_session(host_client, id)).value();
  };
  auto run = [&](const std::string& id, std::string hash) {
    runtime->block_on(accept_unattended(accept_env, pending(id), std::move(hash)));
  };

  // Nothing stored on this computer: never accepted, left pending.
  const auto first = request(host_device.kavlud_id);
  run(first, "");
  run(first, "anything");
  EXPECT_EQ(status_of(first), "pending");

  runtime->block_on([](app_state::AppState& s) -> asio::awaitable<void> {
    (co_await s.config.lock())->linux_unattended_password_hash = "Digest-1";
  }(*accept_env->sessions->state));

  run(first, "digest-2");
  EXPECT_EQ(status_of(first), "rejected");
  EXPECT_EQ(service->with_state([&](test_service::ServiceState& s) {
              return s.sessions.at(first).value("end_reason", std::string());
            }),
            "wrong_password");
  auto cleared = events->events_to(kMainWindow);
  ASSERT_EQ(cleared.size(), 1U);
  EXPECT_TRUE(cleared[0].second.is_null());

  // Right away after a wrong answer even the right one waits.
  const auto second = request(host_device.kavlud_id);
  run(second, " digest-1 ");
  EXPECT_EQ(status_of(second), "pending");
  EXPECT_TRUE(committed_ids().empty());

  // Once the pause is over (a throttle with no failure behind it stands for
  // that), the right password is accepted.
  accept_env->unattended_throttle = std::make_shared<UnattendedThrottle>(60s, 60s);
  run(second, " digest-1 ");
  EXPECT_EQ(status_of(second), "active");
  EXPECT_EQ(committed_ids(), std::vector<std::string>{second});
  EXPECT_EQ(ready_ids(), std::vector<std::string>{second});
}

// The credential store keeps the password itself; the service hands over the
// digest of what the viewer typed, so the two meet only through the digest.
TEST_F(Acceptance, AKeptPasswordIsComparedByItsDigest) {
  accept_env->sessions->state = host_state(std::make_shared<KeptPassword>("correct horse"));
  // No pause after a wrong answer: each request here is checked.
  accept_env->unattended_throttle = std::make_shared<UnattendedThrottle>(0ms, 0ms);
  auto run = [&](const std::string& id, std::string hash) {
    runtime->block_on(accept_unattended(accept_env, runtime->block_on(api::get_session(host_client, id)).value(),
                                        std::move(hash)));
  };

  // The password in the clear is not its digest.
  const auto clear = request(host_device.kavlud_id);
  run(clear, "correct horse");
  EXPECT_EQ(status_of(clear), "rejected");
  EXPECT_TRUE(committed_ids().empty());

  const auto right = request(host_device.kavlud_id);
  run(right, unattended::hash_unattended_password("correct horse"));
  EXPECT_EQ(status_of(right), "active");
  EXPECT_EQ(committed_ids(), std::vector<std::string>{right});
}

}  // namespace
}  // namespace kavlud::acceptance
