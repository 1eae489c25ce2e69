// The stream task against the test service's device event channel over TLS.

#include "loopback_fixture.hpp"

#include "device_events/messages.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <ctime>

namespace kavlud::device_events::testing {
namespace {

using test_service::DeviceEventBehaviour;
using test_service::DeviceEventCommand;

class StreamLoopback : public DeviceEventsLoopback {
 protected:
  void start(DeviceEventOptions options = short_options()) {
    auto [sender, receiver] = make_watch<std::uint64_t>(0);
    notices = receiver;
    task = spawn_task(runtime->executor(), "kavlud-test",
                      run_device_event_stream(target(), connected, sender, std::move(options)));
  }
  void TearDown() override {
    if (runtime) {
      task.abort();
      runtime->block_on(task.join());
    }
    DeviceEventsLoopback::TearDown();
  }
  [[nodiscard]] std::uint64_t notice_count() const { return notices.get(); }

  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  NoticeReceiver notices;
  TaskHandle task;
};

TEST_F(StreamLoopback, AuthenticatesGoesLivePingsAndPassesStateChangesOn) {
  // A silence limit that a pong late on a busy machine does not reach,
  // eight ping periods long.
  auto options = short_options();
  options.limits.ping_period = 200ms;
  options.limits.silence_limit = 1600ms;
  start(options);
  ASSERT_TRUE(eventually([&] { return connected->load(); }));
  EXPECT_GE(notice_count(), 1u) << "going live asks for a check at once";
  const auto first = service->device_events().connections().at(0);
  EXPECT_EQ(first.target, "/api/devices/events/ws?device_id=" + device.id);
  for (const char* header : {"authorization", "cookie", "sec-websocket-protocol", "user-agent"})
    EXPECT_EQ(std::count(first.header_names.begin(), first.header_names.end(), header), 0) << header;
  ASSERT_TRUE(first.auth_frame);
  std::string issued;
  service->with_state([&](test_service::ServiceState& s) {
    for (const auto& [token, id] : s.device_event_tokens) issued = token;
  });
  EXPECT_EQ(*first.auth_frame, R"({"token":")" + issued + R"(","type":"auth"})");

  // Pings go out every period; the pongs keep the connection past the
  // silence limit.
  ASSERT_TRUE(eventually([&] { return service->device_events().connections().at(0).pings >= 10; }));
  EXPECT_TRUE(connected->load());
  EXPECT_EQ(connections(), 1u);

  const std::uint64_t before = notice_count();
  EXPECT_EQ(service->device_events().notify(device.id), 1u);
  EXPECT_TRUE(eventually([&] { return notice_count() == before + 1; }));
  EXPECT_EQ(connections(), 1u);
}

TEST_F(StreamLoopback, RenewsBeforeTheCredentialsExpireAndPausesTheShortestTime) {
  auto options = short_options();
  const std::int64_t now = 2'000'000'000;
  options.wall_seconds = [now] { return now; };
  // 20 s of validity less a margin of 19.7 s: live for 300 ms.
  options.limits.renewal_margin = 19'700ms;
  options.limits.min_live = 50ms;
  // A unit long enough that a busy machine's delays (fresh credentials and
  // a new connection over TLS come within the measured span) stay well
  // inside it: one unit is told from two with room.
  options.limits.backoff_unit = 1000ms;
  options.limits.backoff_cap = 6s;
  service->with_state([&](test_service::ServiceState& s) { s.device_event_credentials.expires_at = now + 20; });
  start(options);
  // The connected flag as the stream sets it: up at "ready", down when the
  // connection ends.
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<bool, Clock::time_point>> changes;
  bool last = false;
  const auto until = Clock::now() + kavlud::testing::scaled(15s);
  while (changes.size() < 5 && Clock::now() < until) {
    const bool now_connected = connected->load();
    if (now_connected != last) changes.emplace_back(now_connected, Clock::now());
    last = now_connected;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(changes.size(), 5u);
  for (std::size_t i = 0; i + 1 < changes.size(); ++i) {
    const auto span = changes[i + 1].second - changes[i].second;
    if (changes[i].first) {
      // Renewed 300 ms into the 20 s of validity, not at their end (the
      // flag is looked at every millisecond: an edge may be seen late).
      EXPECT_GE(span, 250ms) << i;
      EXPECT_LT(span, 3s) << i;
    } else {
      // A clean renewal always pauses one unit (1 s), never more; then
      // fresh credentials and a new connection.
      EXPECT_GE(span, 950ms) << i;
      EXPECT_LT(span, 1900ms) << i;
    }
  }
  EXPECT_GE(credential_requests(), 3u) << "every connection uses fresh credentials";
}

TEST_F(StreamLoopback, DroppedConnectionsBackOffInADoublingSeries) {
  auto options = short_options();
  // Units long enough that a busy machine's delays (a few hundred ms, a new
  // connection over TLS within each gap) stay below the step to the next
  // term of the series.
  options.limits.backoff_unit = 500ms;
  options.limits.backoff_cap = 5s;
  DeviceEventBehaviour behaviour;
  behaviour.drop_after_greeting = 1ms;
  service->device_events().set_behaviour(behaviour);
  start(options);
  ASSERT_TRUE(eventually([&] { return connections() >= 4; }, 20s));
  const auto list = service->device_events().connections();
  for (std::size_t i = 0; i + 1 < 4; ++i) {
    ASSERT_TRUE(list[i].closed_at);
    const auto gap = list[i + 1].opened_at - *list[i].closed_at;
    const auto base = 500ms * (1 << i);
    EXPECT_GE(gap, base) << i;
    EXPECT_LT(gap, base + 450ms) << i;
  }
}

TEST_F(StreamLoopback, UnexpectedMessagesEndTheConnectionAndTheStreamComesBack) {
  struct Case {
    const char* name;
    DeviceEventCommand command;
  };
  const std::string too_long = R"({"v":1,"type":"pong","pad":")" + std::string(4097, ' ') + "\"}";
  const Case cases[] = {
      {"ping text", {DeviceEventCommand::Kind::text, R"({"v":1,"type":"ping"})", {}}},
      {"second ready", {DeviceEventCommand::Kind::text, R"({"v":1,"type":"ready"})", {}}},
      {"other version", {DeviceEventCommand::Kind::text, R"({"v":2,"type":"pong"})", {}}},
      {"not json", {DeviceEventCommand::Kind::text, "{", {}}},
      {"binary", {DeviceEventCommand::Kind::binary, R"({"v":1,"type":"pong"})", {}}},
      {"close", {DeviceEventCommand::Kind::close, {}, {}}},
      {"4097 bytes and more", {DeviceEventCommand::Kind::text, too_long, {}}},
  };
  start();
  std::size_t expected_connections = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(eventually([&] { return connections() == expected_connections && service->device_events().live() == 1; }))
        << c.name;
    ASSERT_TRUE(eventually([&] { return connected->load(); })) << c.name;
    EXPECT_EQ(service->device_events().send_to_all(c.command), 1u) << c.name;
    ++expected_connections;
    EXPECT_TRUE(eventually([&] { return connections() == expected_connections; })) << c.name;
  }
}

TEST_F(StreamLoopback, SurvivesWhatItMayIgnoreAndLetsSilenceEndTheConnection) {
  DeviceEventBehaviour behaviour;
  behaviour.answer_pings = false;
  service->device_events().set_behaviour(behaviour);
  start();
  ASSERT_TRUE(eventually([&] { return connected->load(); }));
  // A pong of exactly 4096 bytes, and protocol-level pings and pongs: the
  // connection stays, but only the pong counts as activity.
  std::string padded = R"({"v":1,"type":"pong","pad":")";
  padded += std::string(4096 - padded.size() - 2, ' ') + "\"}";
  ASSERT_EQ(padded.size(), 4096u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service->device_events().send_to_all({DeviceEventCommand::Kind::text, padded, {}}), 1u);
  for (int i = 0; i < 8; ++i) {
    (void)service->device_events().send_to_all({DeviceEventCommand::Kind::ping, "p", {}});
    (void)service->device_events().send_to_all({DeviceEventCommand::Kind::pong, "q", {}});
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(connections(), 1u);
  ASSERT_TRUE(eventually([&] { return service->device_events().connections().at(0).closed_at.has_value(); }));
  const auto lived = *service->device_events().connections().at(0).closed_at - started;
  EXPECT_GE(lived, 380ms) << "the silence limit counts from the last pong";
  EXPECT_LT(lived, 900ms);
  EXPECT_FALSE(service->device_events().connections().at(0).other_texts.size());
}

TEST_F(StreamLoopback, WaitsForReadyOnlyAsLongAsAllowed) {
  auto options = short_options();
  options.limits.ready_timeout = 150ms;
  DeviceEventBehaviour behaviour;
  behaviour.greeting = DeviceEventBehaviour::Greeting::silent;
  service->device_events().set_behaviour(behaviour);
  start(options);
  ASSERT_TRUE(eventually([&] { return connections() >= 2; }));
  const auto first = service->device_events().connections().at(0);
  ASSERT_TRUE(first.closed_at);
  EXPECT_GE(*first.closed_at - first.opened_at, 140ms);
  EXPECT_FALSE(connected->load());
  EXPECT_EQ(notice_count(), 0u);

  behaviour.greeting = DeviceEventBehaviour::Greeting::custom;
  behaviour.custom_greeting = R"({"v":1,"type":"state_changed"})";
  service->device_events().set_behaviour(behaviour);
  const std::size_t seen = connections();
  ASSERT_TRUE(eventually([&] { return connections() >= seen + 2; }));
  EXPECT_FALSE(connected->load()) << "only \"ready\" opens the connection";
  EXPECT_EQ(notice_count(), 0u);
}

TEST_F(StreamLoopback, CredentialsForAnotherVersionOrDeviceOrWithoutAChannelWaitLong) {
  struct Case {
    const char* name;
    std::function<void(test_service::TestService&)> script;
  };
  const Case cases[] = {
      {"version 2", [](auto& s) { s.with_state([](auto& st) { st.device_event_credentials.version = 2; }); }},
      {"other device", [](auto& s) { s.with_state([](auto& st) { st.device_event_credentials.device_id = "other"; }); }},
      {"404", [](auto& s) { s.script("GET", "/api/devices/events", test_service::Answer{404, {}, "{}", {}, {}}, -1); }},
      {"405", [](auto& s) { s.script("GET", "/api/devices/events", test_service::Answer{405, {}, "{}", {}, {}}, -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    service->clear_scripts();
    service->with_state([](auto& st) { st.device_event_credentials = {}; });
    c.script(*service);
    start();
    ASSERT_TRUE(eventually([&] { return credential_requests() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(credential_requests(), 1u);
    EXPECT_EQ(connections(), 0u);
    task.abort();
    runtime->block_on(task.join());
  }
}

TEST_F(StreamLoopback, UnusableCredentialsRetryWithTheOrdinaryBackOff) {
  struct Case {
    const char* name;
    std::function<void(test_service::ServiceState&)> script;
  };
  const std::string base = service->base_url().substr(std::string("https://").size());
  const Case cases[] = {
      // Both ends count whole seconds, so a second that ticks over between the
      // service's answer and the check makes 901 s read as 900: leave room.
      {"905 s ahead", [](auto& st) { st.device_event_credentials.lifetime_seconds = 905; }},
      {"5 s ahead", [](auto& st) { st.device_event_credentials.lifetime_seconds = 5; }},
      {"https scheme", [&](auto& st) { st.device_event_credentials.url = "https://" + base + "/api/devices/events/ws"; }},
      {"user name", [&](auto& st) { st.device_event_credentials.url = "wss://me@" + base + "/api/devices/events/ws"; }},
      {"no host", [](auto& st) { st.device_event_credentials.url = "wss:///api/devices/events/ws"; }},
      {"IPv6 only", [](auto& st) { st.device_event_credentials.url = "wss://[::1]:1/api/devices/events/ws"; }},
      {"not JSON", [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    service->clear_scripts();
    service->with_state([&](auto& st) {
      st.device_event_credentials = {};
      c.script(st);
    });
    if (std::string(c.name) == "not JSON")
      service->script("GET", "/api/devices/events", test_service::Answer{200, {}, "{", {}, {}}, -1);
    start();
    // 10 + 20 + 40 ms of back-off: four requests come quickly.
    EXPECT_TRUE(eventually([&] { return credential_requests() >= 4; }, 2s));
    EXPECT_EQ(connections(), 0u);
    task.abort();
    runtime->block_on(task.join());
  }
  // The same credentials with 900 s of validity are used.
  service->clear_scripts();
  service->with_state([](auto& st) { st.device_event_credentials = {}; });
  start();
  EXPECT_TRUE(eventually([&] { return connected->load(); }));
}

TEST_F(StreamLoopback, RefusedUpgradesAndWrongTokensNeverGoLive) {
  DeviceEventBehaviour behaviour;
  behaviour.accept_upgrades = false;
  service->device_events().set_behaviour(behaviour);
  start();
  EXPECT_TRUE(eventually([&] { return credential_requests() >= 3; }));
  EXPECT_FALSE(connected->load());
  task.abort();
  runtime->block_on(task.join());

  // A channel token the service never handed out is turned away after the
  // auth frame, and the stream keeps trying.
  service->device_events().set_behaviour({});
  const std::string body = R"({"version":1,"device_id":")" + device.id + R"(","url":"wss://127.0.0.1:)" +
                           std::to_string(service->port()) + R"(/api/devices/events/ws","token":"made-up","expires_at":)" +
                           std::to_string(std::time(nullptr) + 600) + "}";
  service->script("GET", "/api/devices/events", test_service::Answer{200, {}, body, {}, {}}, -1);
  start();
  ASSERT_TRUE(eventually([&] { return connections() >= 3; }));
  EXPECT_FALSE(connected->load());
  EXPECT_EQ(notice_count(), 0u);
  for (const auto& c : service->device_events().connections()) {
    if (!c.closed_at) continue;  // the newest may not have sent its frame yet
    EXPECT_EQ(c.auth_frame, std::optional<std::string>(R"({"token":"made-up","type":"auth"})"));
    EXPECT_FALSE(c.authenticated);
  }
}

TEST_F(StreamLoopback, AbortingALiveStreamClearsTheFlagAndSendsANotice) {
  start();
  ASSERT_TRUE(eventually([&] { return connected->load(); }));
  const std::uint64_t before = notice_count();
  task.abort();
  runtime->block_on(task.join());
  EXPECT_FALSE(connected->load());
  EXPECT_EQ(notice_count(), before + 1);
  EXPECT_TRUE(eventually([&] { return service->device_events().live() == 0; }));
}

TEST_F(StreamLoopback, ConnectReachesOnlyIpv4Addresses) {
  const std::string url = "wss://127.0.0.1:" + std::to_string(service->port()) + "/api/devices/events/ws";
  auto run_connect = [&](std::string u, HostLookup lookup) {
    return runtime->block_on(
        [](std::string u2, HostLookup l) -> boost::asio::awaitable<bool> {
          auto ws = co_await connect_device_events(u2, WebSocketSettings{}, l);
          co_return ws.has_value();
        }(std::move(u), std::move(lookup)));
  };
  EXPECT_TRUE(run_connect(url, {}));
  const std::uint16_t port = service->port();
  HostLookup ipv6_only = [port](std::string, std::uint16_t) -> boost::asio::awaitable<
                                                                  std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> {
    co_return std::vector<boost::asio::ip::tcp::endpoint>{{boost::asio::ip::address_v6::loopback(), port}};
  };
  EXPECT_FALSE(run_connect("wss://channel.test:" + std::to_string(port) + "/api/devices/events/ws", ipv6_only));
  HostLookup mixed = [port](std::string, std::uint16_t) -> boost::asio::awaitable<
                                                              std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> {
    co_return std::vector<boost::asio::ip::tcp::endpoint>{{boost::asio::ip::address_v6::loopback(), port},
                                                          {boost::asio::ip::make_address_v4("127.0.0.1"), port}};
  };
  // The IPv4 address is reached, but the certificate names 127.0.0.1, not
  // the looked-up name: the handshake refuses it.
  EXPECT_FALSE(run_connect("wss://channel.test:" + std::to_string(port) + "/api/devices/events/ws", mixed));
  EXPECT_FALSE(run_connect("wss://[::1]:" + std::to_string(port) + "/api/devices/events/ws", {}));
}

}  // namespace
}  // namespace kavlud::device_events::testing
