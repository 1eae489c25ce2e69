// A device registering and keeping its heartbeat against the local test
// service over TLS.

#include "registration_fixture.hpp"

#include "common/tests/test_time.hpp"
#include "kavlud/core/crypto/identity.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace kavlud::account {
namespace {

using nlohmann::json;
using test_service::Answer;
using testing::RegistrationLoopback;

json body_of(const std::string& method, const std::string& path, const std::vector<test_service::RecordedRequest>& rs) {
  for (const auto& r : rs) {
    if (r.method == method && r.path == path) return json::parse(r.body);
  }
  ADD_FAILURE() << "no " << method << " " << path;
  return nullptr;
}

TEST_F(RegistrationLoopback, FreshDeviceRegistersThenHeartbeats) {
  change_config([](config::AppConfig& c) { c.device_name = "My Desk"; });
  ASSERT_TRUE(refresh());
  const auto requests = service->requests();
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/devices", "POST /api/devices/heartbeat"}));

  const config::AppConfig c = config();
  ASSERT_TRUE(c.identity_private_key);
  const std::string public_key = core::identity_public_key(*c.identity_private_key).value();

  const json registration = body_of("POST", "/api/devices", requests);
  EXPECT_EQ(registration, json::parse(R"({"name":"My Desk","platform":"linux","hostname":"box.local",)"
                                      R"("agent_version":"0.1.0","public_key":")" +
                                      public_key + R"(","language":"en"})"));
  // The heartbeat always sends the machine's name, the relay measurements
  // and the hardware addresses.
  const json beat = body_of("POST", "/api/devices/heartbeat", requests);
  EXPECT_EQ(beat["name"], "box");
  EXPECT_EQ(beat["hostname"], "box.local");
  EXPECT_EQ(beat["public_key"], public_key);
  EXPECT_EQ(beat["wake_on_lan_macs"], json::array({"02:00:00:00:00:01"}));
  ASSERT_EQ(beat["relay_rtt_measurements"].size(), 1u);
  EXPECT_EQ(beat["relay_rtt_measurements"][0]["relay_node_id"], "r1");
  EXPECT_TRUE(beat["relay_rtt_measurements"][0]["rtt_ms"].is_number_unsigned());
  EXPECT_EQ(*requests.back().header("authorization"), "Bearer " + c.token.value());

  // Stored: the token, the device without its pairing code, the code in the
  // configuration's own fields; and the file says the same.
  const test_service::DeviceEntry entry = service_entry();
  EXPECT_EQ(c.token, entry.token);
  ASSERT_TRUE(c.device);
  EXPECT_FALSE(c.device->pairing_code);
  EXPECT_EQ(c.device->language, "en");
  EXPECT_EQ(c.device->relay_candidates.size(), 1u);
  EXPECT_EQ(c.pairing_code, entry.record["pairing_code"].get<std::string>());
  EXPECT_EQ(c.pairing_code_expires_at, entry.record["pairing_code_expires_at"].get<std::string>());
  EXPECT_EQ(store().load("en").value(), c);
  EXPECT_EQ(shell->applied_languages, std::vector<std::string>{"en"});
  EXPECT_EQ(shell->inhibitor_calls, std::vector<bool>{false});
  auto view =
      run([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<std::optional<app_state::AppView>> {
        co_return *co_await s->cached_view.lock();
      }(state));
  EXPECT_EQ(view.value().language, "en");

  // Registered now: the next refresh only heartbeats.
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices/heartbeat"});
}

TEST_F(RegistrationLoopback, RefusedHeartbeatRegistersOnceMore) {
  ASSERT_TRUE(refresh());
  const struct {
    std::uint16_t status;
    int times;
    bool host_session;
    std::optional<std::string> error;
    std::vector<std::string> lines;
  } cases[] = {
      {401,
       1,
       false,
       std::nullopt,
       {"POST /api/devices/heartbeat", "POST /api/devices", "POST /api/devices/heartbeat"}},
      {403,
       1,
       false,
       std::nullopt,
       {"POST /api/devices/heartbeat", "POST /api/devices", "POST /api/devices/heartbeat"}},
      {401,
       2,
       false,
       "Access denied.",
       {"POST /api/devices/heartbeat", "POST /api/devices", "POST /api/devices/heartbeat"}},
      {404, 1, false, "Resource not found.", {"POST /api/devices/heartbeat"}},
      {403, 1, true, "Host session device authorization error: Access denied.", {"POST /api/devices/heartbeat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service->clear_requests();
    service->clear_scripts();
    service->script("POST", "/api/devices/heartbeat", test_service::Answer{c.status, {}, "", {}, {}}, c.times);
    host_session = c.host_session;
    const std::string token_before = config().token.value();
    auto result = refresh();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
    }
    EXPECT_EQ(request_lines(), c.lines);
    const config::AppConfig after = config();
    const bool registered_again = c.lines.size() > 1;
    ASSERT_TRUE(after.token);
    EXPECT_EQ(*after.token != token_before, registered_again);
    EXPECT_EQ(store().load("en").value(), after);
  }
}

TEST_F(RegistrationLoopback, UnusableRegistrationInAHostSessionFailsWithoutRequests) {
  host_session = true;
  for (auto change : std::vector<void (*)(config::AppConfig&)>{[](config::AppConfig& c) {
                                                                 c.token = "   ";
                                                                 c.device = records::Device{};
                                                               },
                                                               [](config::AppConfig& c) {
                                                                 c.token = "t";
                                                                 c.device.reset();
                                                               },
                                                               [](config::AppConfig& c) {
                                                                 c.token.reset();
                                                                 c.device = records::Device{};
                                                               }}) {
    change_config(change);
    auto result = refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No saved device identity. Host sessions cannot create a new Kavlud ID.");
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(RegistrationLoopback, RefusedRegistrationLeavesNoRegistration) {
  change_config([](config::AppConfig& c) {
    c.token = "  ";
    c.device = records::Device{};
  });
  service->script("POST", "/api/devices", test_service::Answer{401, {}, "", {}, {}});
  auto result = refresh();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Access denied.");
  const config::AppConfig after = store().load("en").value();
  EXPECT_FALSE(after.token);
  EXPECT_FALSE(after.device);
  EXPECT_TRUE(after.identity_private_key);
}

TEST_F(RegistrationLoopback, UnattendedFlagIsReconciled) {
  ASSERT_TRUE(refresh());
  // Set up here, not at the service: the service is told.
  change_config([](config::AppConfig& c) { c.linux_unattended_password_hash = std::string(64, 'a'); });
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/devices/heartbeat", "PATCH /api/devices/me"}));
  EXPECT_EQ(service->requests().back().body, R"({"unattended_enabled":true})");
  EXPECT_TRUE(config().device->unattended_enabled);
  EXPECT_EQ(shell->inhibitor_calls.back(), true);

  // A password in the credential store counts as well: no PATCH.
  change_config([](config::AppConfig& c) { c.linux_unattended_password_hash = " "; });
  shell->stored_password = std::optional<std::string>("secret");
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices/heartbeat"});

  // An unusable store counts as not set up; a failed PATCH is only logged
  // and the heartbeat's record is stored.
  shell->stored_password = std::unexpected(std::string("no secret service"));
  shell->inhibitor_error = "no logind";
  service->script("PATCH", "/api/devices/me", test_service::Answer{500, {}, "", {}, {}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(refresh());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kavlud-agent: failed to reconcile Linux unattended state: "), std::string::npos) << log;
  EXPECT_NE(log.find("kavlud-agent: unattended sleep inhibitor unavailable: no logind\n"), std::string::npos) << log;
  EXPECT_TRUE(config().device->unattended_enabled);
  EXPECT_EQ(shell->inhibitor_calls.back(), false);
}

TEST_F(RegistrationLoopback, LanguageFromTheServiceUnlessTheUserPickedOne) {
  ASSERT_TRUE(refresh());
  const std::string id = config().device->id;
  auto service_language = [&](std::string language) {
    service->with_state([&](test_service::ServiceState& s) { s.devices.at(id).record["language"] = language; });
  };
  change_config([](config::AppConfig& c) { c.language = "ms"; });
  service_language("sr-RS");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(config().language, "sr");
  service_language("de");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(config().language, "sr");
  EXPECT_EQ(config().device->language, "sr");

  // The user picks Thai while the heartbeat is under way.
  service_language("id");
  RegistrationDeps d = deps();
  d.measure_relays = [this, inner = d.measure_relays](std::vector<records::RelayCandidate> candidates)
      -> boost::asio::awaitable<std::vector<records::RelayRttMeasurement>> {
    {
      auto locked = co_await state->config.lock();
      locked->language = "th";
      state->language_revision.fetch_add(1);
    }
    co_return co_await inner(std::move(candidates));
  };
  ASSERT_TRUE(run(refresh_device_registration(*state, std::move(d))));
  EXPECT_EQ(config().language, "th");
  EXPECT_EQ(config().device->language, "th");
  EXPECT_EQ(shell->applied_languages.back(), "th");
}

TEST_F(RegistrationLoopback, DeviceWithoutRelaysIsNotProbed) {
  service->with_state([](test_service::ServiceState& s) { s.relay_candidates.clear(); });
  ASSERT_TRUE(refresh());
  EXPECT_EQ(measurements, 0);
  const json beat = body_of("POST", "/api/devices/heartbeat", service->requests());
  EXPECT_EQ(beat["relay_rtt_measurements"], json::array());
}

TEST_F(RegistrationLoopback, DroppedDuringRegistrationLeavesNoRegistration) {
  change_config([](config::AppConfig& c) {
    c.token = "stale";
    c.device.reset();
  });
  service->script("POST", "/api/devices", test_service::Answer{201, {}, "{}", std::chrono::milliseconds(3000), {}});
  // The caller drops the refresh once the registration request has reached
  // the service, while its answer is held back.
  run([](std::shared_ptr<app_state::AppState> s, RegistrationDeps d,
         test_service::TestService* svc) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto request_seen = [svc]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + kavlud::testing::scaled(std::chrono::seconds(10));
      while (svc->requests().empty() && std::chrono::steady_clock::now() < until) {
        poll.expires_after(std::chrono::milliseconds(2));
        co_await poll.async_wait(boost::asio::use_awaitable);
      }
    };
    auto wait = request_seen();
    (void)co_await (refresh_device_registration(*s, std::move(d)) || std::move(wait));
  }(state, deps(), service.get()));
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices"});
  const config::AppConfig saved = store().load("en").value();
  EXPECT_FALSE(saved.token);
  EXPECT_FALSE(saved.device);
  EXPECT_TRUE(saved.identity_private_key);
  EXPECT_FALSE(state->config.is_locked());

  // The next refresh registers again.
  service->clear_scripts();
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/devices", "POST /api/devices/heartbeat"}));
}

}  // namespace
}  // namespace kavlud::account
