// A host whose capture cannot start: the relay host task reports the failure
// with its class (the stage the viewer's user reads), and the session keeps
// that end at the service when both sides then end it, where the ends used
// to overwrite it with "user_closed".

#include "supervision/teardown.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"
#include "supervision/tests/ends_fixture.hpp"
#include "sessions/session_status.hpp"
#include "sessions/signaling_upkeep.hpp"

namespace kavlud::supervision {
namespace {

using namespace std::chrono_literals;
using sessions::eventually;

using testing::ends_for;

class CaptureFailure : public acceptance::testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    // The host worker's relay task starts the capture itself.
    accept_env->host_worker = true;
    capture->backends.stream_source = source;
    host_ends = ends_for(accept_env->sessions, host_events);
    std::shared_ptr<host_capture::HostCapture> shared = capture;
    sessions::SessionRegistry* registry = &host_state->sessions;
    host_ends->hooks.stop_session_capture = [shared] { return host_capture::stop_session_capture(shared); };
    host_ends->hooks.release_host_capture = [shared, registry] {
      return host_capture::release_host_capture(shared, *registry);
    };
    viewer_ends = ends_for(env, viewer_events);
  }

  void TearDown() override {
    host_ends.reset();
    viewer_ends.reset();
    HostAgent::TearDown();
  }

  nlohmann::json service_record(const std::string& id) {
    return service->with_state([&](test_service::ServiceState& s) { return nlohmann::json(s.sessions.at(id)); });
  }

  video::testing::FakeStream stream{screen};
  std::shared_ptr<video::testing::FakeStreamSource> source =
      std::make_shared<video::testing::FakeStreamSource>(stream);
  std::shared_ptr<SupervisionEnvironment> host_ends;
  std::shared_ptr<SupervisionEnvironment> viewer_ends;
};

TEST_F(CaptureFailure, TheSessionEndsAtTheServiceWithTheFailuresClassAndBothEndsKeepIt) {
  struct Case {
    std::string error;
    std::string reason;
    std::string viewer_text;
  };
  for (const Case& c : {Case{"PipeWire stream error: the stream went away", "host_capture_failed:pipewire",
                             "The remote computer could not share its screen. Stage: pipewire."},
                        Case{"ConnectToEIS did not respond", "host_capture_failed:input",
                             "The remote computer could not share its screen. Stage: input."}}) {
    SCOPED_TRACE(c.error);
    source->start_error = video::CaptureStartupError{c.error, false};
    const std::size_t failures_before = host_events->count("relay-host-failed");
    const std::string id = joined_session();
    ASSERT_FALSE(HasFailure());
    auto host_started = runtime->block_on(acceptance::begin_host_relay_start(accept_env, id));
    ASSERT_TRUE(host_started) << host_started.error();
    auto viewer_started = runtime->block_on(sessions::run_relay_viewer_start(env, id));
    ASSERT_TRUE(viewer_started) << viewer_started.error();
    ASSERT_TRUE(eventually([&] { return host_events->count("relay-host-failed") > failures_before; }, 10s))
        << "the host's window never heard of the failure";

    ASSERT_TRUE(eventually([&] { return service_record(id).value("status", "") == "failed"; }, 10s))
        << service_record(id).dump();
    EXPECT_EQ(service_record(id).value("end_reason", ""), c.reason);

    // What the viewer reads of the session, as its window does.
    auto read = runtime->block_on(sessions::check_session_terminal(env, id, std::string(sessions::kRoleInitiator)));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string("KAVLUD_SESSION_TERMINAL:") + c.viewer_text);

    // Both windows then end the session, as they do after a failure.
    runtime->block_on(end_host_session(host_ends, id, false));
    runtime->block_on(end_viewer_session(viewer_ends, id, false));
    const nlohmann::json after = service_record(id);
    EXPECT_EQ(after.value("status", ""), "failed");
    EXPECT_EQ(after.value("end_reason", ""), c.reason) << "an end overwrote the reason";
    const std::size_t overwrites = service->with_state([&](test_service::ServiceState& s) {
      return static_cast<std::size_t>(std::count_if(s.session_ends.begin(), s.session_ends.end(),
                                                    [&](const nlohmann::json& e) { return e["session_id"] == id; }));
    });
    EXPECT_EQ(overwrites, 0U) << "a side ended the finished session again";
  }
}

}  // namespace
}  // namespace kavlud::supervision
