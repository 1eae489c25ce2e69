// The viewer's connect flow against the local test service: the connect
// request, authorisation with the one-time code or the unattended password,
// the wait for the host, signaling as the initiator and the commit.

#include "device_events/supervisor.hpp"
#include "sessions/signaling_upkeep.hpp"
#include "sessions/tests/two_agents_fixture.hpp"

#include <future>

namespace kavlud::sessions {
namespace {

using ViewerConnectLoopback = TwoAgents;

TEST_F(ViewerConnectLoopback, OneTimeCodeThenHostAcceptsAndBothShowOneSas) {
  const std::string id = request(host_device.kavlud_id.substr(0, 3) + " " + host_device.kavlud_id.substr(3));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(status_of(id), "pending");

  // The viewer authorises with the code, then waits for the host.
  std::jthread host([&] {
    ASSERT_TRUE(eventually([&] {
      return service->with_state([&](test_service::ServiceState& s) { return !s.sessions.at(id)["pairing_code"].is_null(); });
    }));
    host_accepts(id);
  });
  auto answer = connect(id, std::string(" ") + kHostCode + " ");
  host.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["role"], "initiator");
  EXPECT_EQ((*answer)["session"]["id"], id);

  ASSERT_TRUE(keys_agreed(id));
  const auto viewer_sas = sas_of(viewer_entry(id)->key_state);
  ASSERT_TRUE(viewer_sas);
  EXPECT_EQ(viewer_sas, sas_of(host_keys_state));
  EXPECT_EQ(*env->state->sessions.active_role.try_lock().value(), std::optional<std::string>("initiator"));
  EXPECT_EQ(get_session_sas(env->state->sessions), viewer_sas);
  EXPECT_EQ(env->state->sessions.pending_connects.load(), 0u);

  // A second connect for the stored session activates it again: no second
  // authorisation, no second signaling connection.
  service->clear_requests();
  auto again = connect(id, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  for (const auto& r : service->requests()) EXPECT_EQ(r.path.find("/authorize"), std::string::npos);
  EXPECT_EQ(service->signaling().authorized("chan-" + id), 2u);

  // A request towards the same ID is refused before any service call.
  service->clear_requests();
  auto duplicate = runtime->block_on(request_connect(env, host_device.kavlud_id));
  EXPECT_EQ(duplicate.error(), "There is already an active connection to this Kavlud ID.");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ViewerConnectLoopback, UnattendedPasswordNeedsNoHostPrompt) {
  const std::string id = request(host_device.kavlud_id);
  std::jthread host([&] {
    ASSERT_TRUE(eventually([&] { return status_of(id) == "active"; }));
    auto record = runtime->block_on(api::get_session(host_client, id));
    ASSERT_TRUE(record);
    join_as_target(*record);
  });
  auto answer = connect(id, kUnattended);
  host.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["session"]["unattended"].get<bool>());
  ASSERT_TRUE(keys_agreed(id));
  // No code was used and the record holds none: no SAS, never this
  // device's own code.
  EXPECT_FALSE(sas_of(viewer_entry(id)->key_state));
}

TEST_F(ViewerConnectLoopback, RefusalsAndLimits) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    const char* error;
  };
  const Case cases[] = {
      {"blank password", "   ", "Enter a password."},
      {"too short to try", "abc", "Incorrect password."},
      {"wrong password", "not-the-password", "Invalid unattended password."},
      {"wrong code reported first", "111 111", "The pairing code is not valid."},
      {"host never answers", std::nullopt, "The remote computer has not confirmed the connection yet."},
  };
  env->limits.confirmation_wait = 100ms;
  for (const Case& c : cases) {
    const std::string id = request(host_device.kavlud_id);
    auto answer = connect(id, c.password);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(viewer_entry(id), nullptr) << c.name;
    EXPECT_EQ(env->state->sessions.pending_connects.load(), 0u);
    ASSERT_TRUE(runtime->block_on(cancel_connect_request(env, id))) << c.name;
  }
}

TEST_F(ViewerConnectLoopback, StatusCancelAndFinishedSessions) {
  const std::string id = request(host_device.kavlud_id);
  auto status = runtime->block_on(get_connect_status(env, id));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["status"], "pending");
  EXPECT_TRUE((*status)["target_acknowledged"].is_boolean());

  ASSERT_TRUE(runtime->block_on(cancel_connect_request(env, id)));
  status = runtime->block_on(get_connect_status(env, id));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "cancelled") << "a finished session is answered, not an error";
  EXPECT_EQ(connect(id, std::nullopt).error(), "The session cannot be resumed.");

  EXPECT_FALSE(runtime->block_on(cancel_connect_request(env, "no-such-session")));
  EXPECT_EQ(runtime->block_on(request_connect(env, "12345678")).error(), "The Kavlud ID must contain 9 digits.");
}

TEST_F(ViewerConnectLoopback, RejectedWhileWaiting) {
  const std::string id = request(host_device.kavlud_id);
  std::jthread host([&] {
    // Once the viewer is in its wait (it has read the session twice).
    ASSERT_TRUE(eventually([&] {
      std::size_t reads = 0;
      for (const auto& r : service->requests()) {
        if (r.method == "GET" && r.path == "/api/sessions/" + id) ++reads;
      }
      return reads >= 2;
    }));
    service->with_state([&](test_service::ServiceState& s) {
      s.sessions.at(id)["status"] = "rejected";
      s.sessions.at(id)["end_reason"] = "wrong_password";
      return 0;
    });
  });
  auto answer = connect(id, std::nullopt);
  host.join();
  EXPECT_EQ(answer.error(), "The remote computer's password is incorrect.");
}

// With the viewer's device event stream live, as in the program, the
// service's news of the acceptance ends the viewer's pause between two reads
// of the session: the connect goes on long before the next read was due.
TEST_F(ViewerConnectLoopback, TheServicesNewsEndsTheWaitForTheHost) {
  env->limits.confirmation_poll = 20s;
  env->limits.confirmation_wait = 60s;
  TaskHandle events = spawn_task(runtime->executor(), "test", device_events::supervise_device_events(env->state, {}));
  ASSERT_TRUE(eventually([&] { return env->state->device_events_connected.load(); }, 10s));
  const std::string id = request(host_device.kavlud_id);
  auto connected = std::async(std::launch::async, [&] { return connect(id, std::nullopt); });
  // Once the viewer pauses after its read in the wait (the connect's own
  // read of the session comes first).
  ASSERT_TRUE(eventually([&] {
    std::size_t reads = 0;
    for (const auto& r : service->requests()) {
      if (r.method == "GET" && r.path == "/api/sessions/" + id) ++reads;
    }
    return reads >= 2;
  }));
  host_accepts(id);
  const bool early = connected.wait_for(10s) == std::future_status::ready;
  auto answer = connected.get();
  events.abort();
  runtime->block_on(events.join());
  EXPECT_TRUE(early) << "the connect waited for its next read";
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["session"]["id"], id);
}

TEST_F(ViewerConnectLoopback, HostingRefusesTheViewerAfterSignaling) {
  const std::string id = request(host_device.kavlud_id);
  runtime->block_on([](SessionRegistry& r) -> asio::awaitable<void> {
    records::RemoteSession hosted;
    hosted.id = "hosted-elsewhere";
    auto hosts = co_await r.host.lock();
    build_target_session_state(*hosts, prepare_target_session_runtime(hosted));
  }(env->state->sessions));
  std::jthread host([&] {
    ASSERT_TRUE(eventually([&] { return status_of(id) == "active"; }));
  });
  auto answer = connect(id, kUnattended);
  host.join();
  EXPECT_EQ(answer.error(), "An incoming session is already active.");
  EXPECT_EQ(viewer_entry(id), nullptr);
  // Its signaling connection was stopped.
  EXPECT_TRUE(eventually([&] { return service->signaling().connections("chan-" + id) == 0; }));
}

TEST_F(ViewerConnectLoopback, SignalingDroppedAndResumedWithoutASecondRequest) {
  const std::string id = request(host_device.kavlud_id);
  std::jthread host([&] {
    ASSERT_TRUE(eventually([&] { return status_of(id) == "active"; }));
    join_as_target(runtime->block_on(api::get_session(host_client, id)).value());
  });
  ASSERT_TRUE(connect(id, kUnattended));
  host.join();
  ASSERT_TRUE(keys_agreed(id));
  const std::string channel = "chan-" + id;

  // A live connection only gets the probe.
  ASSERT_TRUE(runtime->block_on(reconnect_signaling(env, id)));
  EXPECT_EQ(service->signaling().authorized(channel), 2u);

  // The service drops the viewer's connection: the upkeep opens a resumed
  // one, which sends no second session request.
  service->signaling().clear_frames();
  ASSERT_EQ(service->signaling().fault(channel, viewer_device.id, test_service::SignalingFault::drop_without_close), 1u);
  ASSERT_TRUE(eventually([&] {
    auto* entry = viewer_entry(id);
    return entry != nullptr && entry->signaling && !entry->signaling->connected->load();
  }));
  auto resumed = runtime->block_on(reconnect_signaling(env, id));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(eventually([&] { return service->signaling().authorized(channel) == 2; }));
  for (const auto& frame : service->signaling().frames()) {
    if (frame.device_id == viewer_device.id) {
      EXPECT_EQ(frame.text.find("\"session_request\""), std::string::npos);
    }
  }

  // A session the service ended answers the terminal text.
  service->with_state([&](test_service::ServiceState& s) {
    s.sessions.at(id)["status"] = "ended";
    return 0;
  });
  auto ended = runtime->block_on(reconnect_signaling(env, id));
  EXPECT_TRUE(ended.error().starts_with("KAVLUD_SESSION_TERMINAL:")) << ended.error();
  EXPECT_EQ(runtime->block_on(reconnect_signaling(env, "unknown")).error(), "Session not found");
}

}  // namespace
}  // namespace kavlud::sessions
