// The session hooks as the program wires them, in a session between two
// agents on 127.0.0.1: the host's capture waits for the code overlay from
// the moment the session keys exist; a hosted session keeps the machine
// awake through the desktop's inhibitor services (stand-ins on private
// buses) until it ends; and a host worker started for a desktop hand-off
// classifies its peer as such.

#include "app/session_wiring.hpp"
#include "app/supervision_wiring.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"
#include "platform/tests/fake_environment.hpp"
#include "power/sleep_inhibitor.hpp"
#include "power/tests/fake_inhibit_services.hpp"
#include "sessions/signaling_upkeep.hpp"
#include "supervision/teardown.hpp"
#include "video/privacy_mask.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavlud::app {
namespace {

using namespace std::chrono_literals;
using kavlud::testing::FakeEnvironment;
using power::testing::BusCall;
using power::testing::FakeInhibitService;
using power::testing::PrivateBus;
using sessions::eventually;

class SessionHooks : public acceptance::testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    (void)video::clear_sas_capture_mask();
    // The host's signaling is the program's.
    install_session_signaling(*host_sessions, host_events, *runtime, FakeEnvironment{});
  }

  void TearDown() override {
    (void)video::clear_sas_capture_mask();
    HostAgent::TearDown();
  }

  // The main window tells where the code overlay is, as it does once it
  // shows the code.
  static void overlay_reported() { (void)video::set_sas_mask_rect(0, 0, 16, 8); }
};

TEST_F(SessionHooks, TheHostsCaptureWaitsForTheCodeOverlayFromKeyAgreement) {
  EXPECT_FALSE(video::is_capture_held_for_mask());
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(video::is_capture_held_for_mask()) << "the host's key agreement did not hold its capture";
  EXPECT_FALSE(video::capture_allowed_by_mask().allowed);

  overlay_reported();
  EXPECT_FALSE(video::is_capture_held_for_mask());
  EXPECT_TRUE(video::capture_allowed_by_mask().allowed);
  ASSERT_TRUE(start_relay_session(id));
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s)) << "no picture reached the viewer";
}

// The desktop's inhibitor services where the program looks for them: the
// screen saver on the session bus, login1 on the system bus.
class SleepInhibition : public SessionHooks {
 protected:
  void SetUp() override {
    SessionHooks::SetUp();
    if (HasFatalFailure()) return;
    keep_variable("DBUS_SESSION_BUS_ADDRESS");
    keep_variable("DBUS_SYSTEM_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
    screen_saver = std::make_unique<FakeInhibitService>(FakeInhibitService::Kind::screen_saver, session_bus.address());
    login1 = std::make_unique<FakeInhibitService>(FakeInhibitService::Kind::login1, system_bus.address());
    // The program's inhibitor, on the buses of the environment.
    inhibitors = std::make_shared<power::SleepInhibitors>(power::make_dbus_inhibit_facility());
    ends = std::make_shared<supervision::SupervisionEnvironment>();
    ends->sessions = host_sessions;
    ends->events = host_events;
    ends->limits.hangup_flush = 5ms;
    ends->limits.remote_view_withdraw_delay = 5ms;
    install_capture_teardown_hooks(ends->hooks, accept_env);
    install_session_sleep_inhibitor(accept_env->host, ends->hooks, inhibitors);
  }

  void TearDown() override {
    ends.reset();
    SessionHooks::TearDown();
    inhibitors.reset();
    login1.reset();
    screen_saver.reset();
    for (const auto& [name, value] : kept) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void keep_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::size_t screen_saver_calls(std::string_view method) {
    std::size_t count = 0;
    for (const BusCall& call : screen_saver->calls()) if (call.method == method) ++count;
    return count;
  }

  PrivateBus session_bus;
  PrivateBus system_bus;
  std::unique_ptr<FakeInhibitService> screen_saver;
  std::unique_ptr<FakeInhibitService> login1;
  std::shared_ptr<power::SleepInhibitors> inhibitors;
  std::shared_ptr<supervision::SupervisionEnvironment> ends;
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
};

TEST_F(SleepInhibition, AHostedSessionKeepsTheMachineAwakeUntilItEnds) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(login1->locks_held(), 0) << "held before the session's transport was up";
  overlay_reported();
  ASSERT_TRUE(start_relay_session(id));

  // The screen stays on and the machine does not go idle while it runs.
  EXPECT_TRUE(eventually([&] { return login1->locks_held() == 1; }, 10s)) << "login1 holds no lock of the session";
  EXPECT_EQ(screen_saver_calls("Inhibit"), 1U);
  EXPECT_EQ(screen_saver_calls("UnInhibit"), 0U);
  EXPECT_TRUE(inhibitors->session_held());
  const std::vector<BusCall> locks = login1->calls();
  ASSERT_EQ(locks.size(), 1U);
  EXPECT_EQ(locks[0].method, "Inhibit");
  ASSERT_FALSE(locks[0].args.empty());
  EXPECT_EQ(locks[0].args[0], "'idle'");

  // Its end gives both back.
  runtime->block_on(supervision::end_host_session(ends, id, false));
  EXPECT_TRUE(eventually([&] { return login1->locks_held() == 0; }, 10s)) << "the lock outlived the session";
  EXPECT_TRUE(eventually([&] { return screen_saver_calls("UnInhibit") == 1; }, 10s));
  EXPECT_FALSE(inhibitors->session_held());
  EXPECT_EQ(inhibitors->session_count(), 0U);
}

// A host worker started for a desktop hand-off does not take its peer for a
// native desktop (so it offers no parallel transport); any other process
// does.
TEST(HostHandOff, TheSwitchDecidesHowTheHostClassifiesItsPeer) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool hand_off;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"blank", " \t", false},
      {"set", "1", true},
      {"set to 0", "0", true},
  };
  Runtime runtime(RuntimeOptions{1, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment environment;
    if (c.value) environment.vars_["KAVLUD_HOST_HANDOFF"] = *c.value;
    sessions::SessionEnvironment env;
    config::AppConfig config;
    config.identity_private_key = "local-key";
    config.device.emplace();
    config.device->identity_key_version = 1;
    env.state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
    install_session_signaling(env, nullptr, runtime, environment);
    EXPECT_EQ(env.host_handoff, c.hand_off);

    records::RemoteSession session;
    session.id = "handed-over";
    session.sas_required = true;
    session.initiator_device_id = "viewer-device";
    session.initiator.emplace();
    session.initiator->platform = "linux";
    session.initiator->identity_public_key = "peer-key";
    session.initiator->identity_key_version = 1;
    session.target.emplace();
    auto keys = runtime.block_on(sessions::check_session_identity_keys(env, session, "target"));
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_TRUE(keys->peer_class);
    EXPECT_EQ(keys->peer_class->local_capable, !c.hand_off);
  }
}

}  // namespace
}  // namespace kavlud::app
