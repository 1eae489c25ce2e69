// The agent as a user starts it, under the test's Xvfb and a private
// session bus: a
// later launch reaches the first instance and ends with status 0; a
// background launch leaves a hidden window hidden, a plain one shows it. The
// agent talks to a local test service only: its configuration points there.

#include "gui_fixture.hpp"
#include "process_runner.hpp"
#include "service.hpp"

#include <fstream>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

namespace kavlud::app {
namespace {

using namespace testing;

bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// Whether the screen's centre shows a window (the root is black).
bool window_drawn() {
  Screenshot shot;
  const Rgb centre = shot.at(512, 384);
  return shot.valid() && !near(centre, {0, 0, 0}, 8);
}

TEST(Launch, SecondLaunchReachesTheFirstInstance) {
  use_private_display();
  use_private_session_bus();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string dir = scratch_dir("launch");
  auto service = test_service::TestService::start(test_service::ServiceOptions{.port = 0, .tls = false});
  ASSERT_TRUE(service) << service.error();
  std::filesystem::create_directories(std::filesystem::path(dir) / "kavlud");
  std::ofstream(std::filesystem::path(dir) / "kavlud" / "config.json")
      << R"({"api_url": ")" << (*service)->base_url() << R"("})";
  const std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"KAVLUD_HOST_SESSION", ""}, {"KAVLUD_HOST_VISIBLE", ""}};

  AgentProcess first({"--background"}, env);
  ASSERT_TRUE(pump_until([&] { return bus_name_owned("com.kavlud.agent.linux") || !first.running(); }, 30s));
  ASSERT_TRUE(first.running());
  pump_for(1500ms);
  EXPECT_FALSE(window_drawn()) << "a background start keeps the window hidden";

  AgentProcess background({"--background"}, env);
  const auto quiet = background.wait(20s);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  pump_for(1000ms);
  EXPECT_FALSE(window_drawn()) << "a background launch changes nothing";

  AgentProcess plain({}, env);
  const auto shown = plain.wait(20s);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(pump_until([] { return window_drawn(); }, 20s)) << "a plain launch shows the window";
  Screenshot shot;
  shot.save(::testing::TempDir() + "kavlud-launch.png");
  EXPECT_TRUE(first.running());

  // The page's start-up asked the service for this device: registered,
  // heartbeat sent, the record saved.
  const auto registered = [&] {
    for (const auto& r : (*service)->requests()) {
      if (r.method == "POST" && r.path == "/api/devices/heartbeat") return true;
    }
    return false;
  };
  EXPECT_TRUE(pump_until(registered, 20s));
  std::ifstream saved(std::filesystem::path(dir) / "kavlud" / "config.json");
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"kavlud_id\""), std::string::npos) << text;
  (*service)->stop();
}

}  // namespace
}  // namespace kavlud::app
