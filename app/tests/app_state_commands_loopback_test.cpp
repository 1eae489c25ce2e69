// The application-state commands through the dispatcher, against the local
// test service: bootstrap and refresh, settings (including a save that fails
// half-way and changes nothing), language, device and rotation commands.

#include "acceptance/acceptance.hpp"
#include "account/tests/registration_fixture.hpp"
#include "app/app_state_commands.hpp"
#include "app/dispatch.hpp"
#include "common/tests/temp_dir.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "unattended/unattended.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace kavlud::app {
namespace {

using account::testing::RegistrationLoopback;
using Json = nlohmann::json;

class RecordingEvents final : public AppEvents {
 public:
  std::expected<void, std::string> emit_all(std::string_view event, const Json& payload) override {
    return emit_to("*", event, payload);
  }
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const Json& payload) override {
    std::lock_guard lock(mutex);
    sent.push_back({std::string(window), std::string(event), payload});
    return {};
  }
  int count(std::string_view event) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::ranges::count_if(sent, [&](const auto& e) { return e.event == event; }));
  }
  struct Sent {
    std::string window;
    std::string event;
    Json payload;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
};

class CommandsLoopback : public RegistrationLoopback {
 protected:
  void SetUp() override {
    RegistrationLoopback::SetUp();
    context.executor = runtime->executor();
    context.events = &events;
    context.state = state;
    context.agent->registration = deps();
    context.agent->autostart.emplace(dir / "autostart", "kavlud-agent", "/usr/bin/kavlud-agent",
                                     std::vector<std::string>{"--background"});
  }

  CommandResult call(std::string_view name, const std::string& args = "{}") {
    auto value = kavlud::json::parse(args, 1 << 20);
    EXPECT_TRUE(value);
    std::promise<CommandResult> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(dispatch_command(context, name, *value, false,
                                 [&promise](CommandResult result) { promise.set_value(std::move(result)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> lines;
    for (const auto& r : service->requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }

  RecordingEvents events;
  DispatchContext context;
};

TEST_F(CommandsLoopback, BootstrapRegistersRefreshesAndShowsTheDevice) {
  auto view = call("bootstrap");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["online"], true);
  ASSERT_TRUE((*view)["device"].is_object());
  const std::string kavlud_id = (*view)["device"]["kavlud_id"];
  EXPECT_EQ(kavlud_id.size(), 9u);
  EXPECT_TRUE((*view)["pairing_code"].is_string());
  EXPECT_FALSE(view->contains("connection_error"));
  EXPECT_GE(events.count("device-updated"), 2);
  EXPECT_EQ(events.sent.back().window, "main");
  EXPECT_EQ(events.sent.back().payload, *view);

  // Saved; the start-up recovery ran once, and not again.
  EXPECT_TRUE(store().load("en")->token);
  EXPECT_EQ(std::ranges::count(paths(), "POST /api/sessions/recover"), 0) << "no registration at the first look";
  ASSERT_TRUE(call("bootstrap"));
  EXPECT_EQ(std::ranges::count(paths(), "POST /api/sessions/recover"), 0);

  // get_app_state answers the cached view with the current online flag.
  auto current = call("get_app_state");
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["device"]["kavlud_id"], kavlud_id);
  EXPECT_EQ((*current)["online"], true);
  auto refreshed = call("refresh_device");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["device"]["kavlud_id"], kavlud_id);
}

TEST_F(CommandsLoopback, RefreshFailureOfARegisteredDeviceStillAnswersTheOfflineView) {
  ASSERT_TRUE(call("bootstrap"));
  service->script("POST", "/api/devices/heartbeat", test_service::Answer{500, {}, R"({"message":"down"})", {}, {}});
  auto view = call("refresh_device");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["online"], false);
  EXPECT_TRUE((*view)["connection_error"].is_string());
  auto current = call("get_app_state");
  EXPECT_EQ((*current)["online"], false);
}

TEST_F(CommandsLoopback, SettingsArgumentRules) {
  ASSERT_TRUE(call("bootstrap"));
  service->clear_requests();
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"unattendedEnabled":true})", "Enter an unattended access password."},
      {R"({"unattendedEnabled":true,"unattendedPassword":"   "})", "Enter an unattended access password."},
      {R"({"unattendedEnabled":true,"unattendedPassword":" abc "})", "The password must contain at least 4 characters."},
      {R"({"unattendedEnabled":false,"unattendedPassword":"abc"})", "The password must contain at least 4 characters."},
      {R"({"unattendedEnabled":"yes"})", "invalid args `unattendedEnabled` for command `save_settings`"},
  };
  for (const Case& c : cases) {
    auto result = call("save_settings", c.args);
    ASSERT_FALSE(result) << c.args;
    EXPECT_THAT(result.error(), ::testing::StartsWith(c.error)) << c.args;
  }
  EXPECT_TRUE(service->requests().empty()) << "refused before any request";
  EXPECT_FALSE(std::filesystem::exists(context.agent->autostart->file()));
}

TEST_F(CommandsLoopback, UnattendedOnAndOff) {
  ASSERT_TRUE(call("bootstrap"));
  service->clear_requests();
  auto on = call("save_settings", R"({"unattendedEnabled":true,"unattendedPassword":"  open sesame "})");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["unattended_password_configured"], true);
  EXPECT_EQ((*on)["device"]["unattended_enabled"], true);
  EXPECT_EQ(service->requests().back().body, R"({"unattended_enabled":true})");
  EXPECT_TRUE(std::filesystem::exists(context.agent->autostart->file()));
  EXPECT_EQ(store().load("en")->linux_unattended_password_hash,
            unattended::hash_unattended_password("open sesame"));
  EXPECT_EQ(context.agent->unattended->cached_hash(), unattended::hash_unattended_password("open sesame"));

  // Not while a host session is registered: nothing changes.
  run([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<void> {
    auto hosts = co_await s->sessions.host.lock();
    hosts->try_emplace("s-1");
  }(state));
  auto refused = call("save_settings", R"({"unattendedEnabled":false})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "End active connections before disabling unattended access.");
  EXPECT_TRUE(std::filesystem::exists(context.agent->autostart->file()));
  EXPECT_TRUE(store().load("en")->linux_unattended_password_hash);
  run([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<void> {
    auto hosts = co_await s->sessions.host.lock();
    hosts->clear();
  }(state));

  auto off = call("save_settings", R"({"unattendedEnabled":false,"debugReportSharingEnabled":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["unattended_password_configured"], false);
  EXPECT_FALSE(std::filesystem::exists(context.agent->autostart->file()));
  EXPECT_FALSE(store().load("en")->linux_unattended_password_hash);
  EXPECT_FALSE(context.agent->unattended->cached_hash());
  EXPECT_EQ(kavlud::testing::read_file(dir / "debug-reports.json"), "[]");
}

TEST_F(CommandsLoopback, DisablingUnattendedAccessShutsThePortalCaptureDownFirst) {
  // The host side with a retained portal session whose shutdown the test
  // counts and can make fail.
  int shutdowns = 0;
  std::string shutdown_error;
  host_capture::CaptureBackends backends;
  backends.await_pipewire_shutdown = [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    ++shutdowns;
    if (!shutdown_error.empty()) co_return std::unexpected(shutdown_error);
    co_return std::expected<void, std::string>{};
  };
  context.acceptance = std::make_shared<acceptance::AcceptanceEnvironment>();
  context.acceptance->host.capture = std::make_shared<host_capture::HostCapture>(*runtime, std::move(backends));
  ASSERT_TRUE(call("bootstrap"));
  ASSERT_TRUE(call("save_settings", R"({"unattendedEnabled":true,"unattendedPassword":"open sesame"})"));
  EXPECT_EQ(shutdowns, 0) << "only disabling takes it down";

  // A shutdown that fails fails the command, and the access stays on.
  shutdown_error = "portal session did not close";
  auto refused = call("save_settings", R"({"unattendedEnabled":false})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shutdown_error);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(store().load("en")->linux_unattended_password_hash);
  EXPECT_TRUE(std::filesystem::exists(context.agent->autostart->file()));

  shutdown_error.clear();
  auto off = call("save_settings", R"({"unattendedEnabled":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(shutdowns, 2);
  EXPECT_FALSE(store().load("en")->linux_unattended_password_hash);
}

TEST_F(CommandsLoopback, ASaveThatFailsHalfWayChangesNothing) {
  ASSERT_TRUE(call("bootstrap"));
  service->clear_requests();
  // The configuration folder becomes unwritable: a file takes its place.
  const std::filesystem::path moved = dir.string() + ".away";
  std::filesystem::rename(dir, moved);
  { std::ofstream(dir) << "x"; }
  context.agent->autostart.emplace(moved / "autostart", "kavlud-agent", "/usr/bin/kavlud-agent",
                                   std::vector<std::string>{"--background"});
  auto result = call("save_settings", R"({"unattendedEnabled":true,"unattendedPassword":"open sesame"})");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::StartsWith("failed to write config: "));
  EXPECT_FALSE(std::filesystem::exists(context.agent->autostart->file())) << "autostart put back";
  EXPECT_FALSE(context.agent->unattended->cached_hash());
  EXPECT_FALSE(config().linux_unattended_password_hash);
  EXPECT_TRUE(service->requests().empty());
  std::filesystem::remove(dir);
  std::filesystem::rename(moved, dir);
}

TEST_F(CommandsLoopback, LanguageIsConfirmedByTheService) {
  EXPECT_EQ(call("set_language", R"({"language":"EN"})").error(), "Unsupported language");
  EXPECT_EQ(call("set_language", R"({"language":" en"})").error(), "Unsupported language");
  auto set = call("set_language", R"({"language":"sr"})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, nullptr);
  EXPECT_EQ(*call("get_language"), "sr");
  EXPECT_EQ(store().load("en")->language, "sr");
  EXPECT_EQ(state->language_revision.load(), 1u);
  EXPECT_EQ(shell->applied_languages.back(), "sr");

  // An answer in another language changes nothing.
  auto entry = service_entry();
  nlohmann::ordered_json other = entry.record;
  other["language"] = "en";
  service->script("PATCH", "/api/devices/me", test_service::Answer{200, {}, other.dump(), {}, {}});
  auto refused = call("set_language", R"({"language":"th"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The server did not confirm the selected language.");
  EXPECT_EQ(*call("get_language"), "sr");
}

TEST_F(CommandsLoopback, DeviceCommands) {
  ASSERT_TRUE(call("bootstrap"));
  const std::string own = config().device->kavlud_id;
  service->clear_requests();
  auto none = call("get_device_statuses", R"({"kavludIds":["12345", "abc"]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array());
  EXPECT_TRUE(service->requests().empty());

  const std::string spaced = own.substr(0, 3) + " " + own.substr(3, 3) + " " + own.substr(6);
  auto statuses = call("get_device_statuses", R"({"kavludIds":[")" + spaced + R"(",")" + own + R"(","12345"]})");
  ASSERT_TRUE(statuses) << statuses.error();
  EXPECT_EQ(service->requests().back().body, R"({"kavlud_ids":[")" + own + R"("]})");
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0]["kavludId"], own);
  EXPECT_TRUE((*statuses)[0].contains("wakeOnLanAvailable"));

  EXPECT_EQ(call("wake_device", R"({"kavludId":"1234-5678"})").error(), "The Kavlud ID must contain 9 digits.");
  EXPECT_EQ(call("wake_device", R"({"kavludId":"12345678901"})").error(), "The Kavlud ID must contain 9 digits.");
  auto woken = call("wake_device", R"({"kavludId":")" + own.substr(0, 3) + "-" + own.substr(3) + R"("})");
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_EQ((*woken)["target_kavlud_id"], own);
  EXPECT_TRUE(woken->contains("request_id"));

  // A new pairing code; a failed rotation leaves none.
  const int before = events.count("device-updated");
  auto rotated = call("rotate_pairing_code");
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ((*rotated)["pairing_code"], store().load("en")->pairing_code.value());
  EXPECT_EQ(events.count("device-updated"), before + 2);
  service->script("POST", "/api/devices/pairing-code/rotate", test_service::Answer{500, {}, "{}", {}, {}});
  EXPECT_FALSE(call("rotate_pairing_code"));
  EXPECT_FALSE(store().load("en")->pairing_code);
  EXPECT_FALSE(events.sent.back().payload.contains("pairing_code"));
}

TEST_F(CommandsLoopback, IdentityRotationOnDemand) {
  EXPECT_EQ(call("rotate_device_identity").error(), "Device is not ready for key rotation");
  EXPECT_FALSE(config().pending_identity_private_key);
  ASSERT_TRUE(call("bootstrap"));
  const std::string key = config().identity_private_key.value();
  auto rotated = call("rotate_device_identity");
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ((*rotated)["device"]["identity_key_version"], 2);
  EXPECT_NE(config().identity_private_key, key);
  EXPECT_FALSE(store().load("en")->pending_identity_private_key);
  EXPECT_EQ(service_entry().public_key, core::identity_public_key(*config().identity_private_key).value());
}

TEST(DigitsOnly, KeepsAsciiDigitsInOrder) {
  EXPECT_EQ(digits_only("12a3-4 5"), "12345");
  EXPECT_EQ(digits_only("\xd9\xa1\xd9\xa2"), "");  // Arabic-Indic digits
  EXPECT_EQ(digits_only(""), "");
}

TEST_F(CommandsLoopback, ARefreshThatFindsOneRunningWaitsAndAnswersItsViewWithoutAskingTheService) {
  ASSERT_TRUE(call("bootstrap"));
  service->clear_requests();
  context.agent->refresh_limits.wait_tries = 3;
  context.agent->refresh_limits.wait_period = std::chrono::milliseconds(5);
  {
    auto running = context.agent->refresh_gate->try_begin();
    ASSERT_TRUE(running);
    auto view = call("refresh_device");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["online"], true);
    EXPECT_TRUE(paths().empty()) << paths().front();
  }
  // The guard gone, the next refresh runs again.
  ASSERT_TRUE(call("refresh_device"));
  EXPECT_EQ(std::ranges::count(paths(), "POST /api/devices/heartbeat"), 1);
}

TEST_F(CommandsLoopback, TheIncomingCheckFollowsASuccessfulRefreshOnlyWhileDeviceEventsAreDown) {
  std::atomic<int> checks{0};
  context.agent->incoming_check = [&checks]() -> boost::asio::awaitable<void> {
    checks.fetch_add(1);
    co_return;
  };
  ASSERT_TRUE(call("bootstrap"));
  EXPECT_EQ(checks.load(), 1);
  state->device_events_connected.store(true);
  ASSERT_TRUE(call("refresh_device"));
  EXPECT_EQ(checks.load(), 1);
  state->device_events_connected.store(false);
  service->script("POST", "/api/devices/heartbeat", test_service::Answer{500, {}, R"({"message":"down"})", {}, {}});
  ASSERT_TRUE(call("refresh_device"));
  EXPECT_EQ(checks.load(), 1) << "no check after a failed renewal";
  service->clear_scripts();
  ASSERT_TRUE(call("refresh_device"));
  EXPECT_EQ(checks.load(), 2);
}

TEST_F(CommandsLoopback, TheShortRefreshClearsAnEarlierErrorFromTheStoredView) {
  ASSERT_TRUE(call("bootstrap"));
  service->script("POST", "/api/devices/heartbeat", test_service::Answer{500, {}, R"({"message":"down"})", {}, {}});
  auto offline = call("refresh_device");
  ASSERT_TRUE(offline);
  EXPECT_TRUE((*offline)["connection_error"].is_string());
  service->clear_scripts();
  const int updates = events.count("device-updated");
  auto renewed = runtime->block_on(refresh_device_record(context));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(events.count("device-updated"), updates + 1);
  auto current = call("get_app_state");
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["online"], true);
  EXPECT_FALSE(current->contains("connection_error"));
}

}  // namespace
}  // namespace kavlud::app
