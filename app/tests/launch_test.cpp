// The agent as a user starts it, under the test's Xvfb and a private
// session bus: a
// later launch reaches the first instance and ends with status 0; a
// background launch leaves a hidden window hidden, a plain one shows it; the
// tray's quit ends the program with status 0 within its limit; the login
// entry follows the unattended setting. The agent talks to a local test
// service or a closed loopback port only: its configuration points there.

#include "gui_fixture.hpp"
#include "process_runner.hpp"
#include "service.hpp"

#include "app/agent_hooks.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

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

constexpr const char* kAgentBusName = "com.kavlud.agent.linux";
constexpr const char* kTrayMenuPath = "/org/ayatana/NotificationItem/kavlud/Menu";

// The tray menu's item labelled `label` in its exported layout, or none.
std::optional<std::int32_t> tray_item(const std::string& label) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus, kAgentBusName, kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::int32_t> found;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    std::int32_t id = 0;
    GVariant* props = nullptr;
    GVariant* nested = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &props, &nested);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && text != nullptr && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(nested);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return found;
}

// Chooses the tray item as a tray host does on a click.
bool click_tray_item(std::int32_t id) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kAgentBusName, kTrayMenuPath, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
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

TEST(Launch, TheTraysQuitEndsWithStatusZeroInTimeAndTheLoginEntryFollowsUnattendedAccess) {
  use_private_display();
  use_private_session_bus();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::filesystem::path dir = scratch_dir("quit");
  const std::filesystem::path entry = dir / "autostart" / "kavlud-agent.desktop";
  const std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", dir.string()}, {"XDG_RUNTIME_DIR", dir.string()}, {"KAVLUD_HOST_SESSION", ""},
      {"KAVLUD_HOST_VISIBLE", ""}};
  std::filesystem::create_directories(dir / "kavlud");
  const auto write_config = [&](bool unattended) {
    std::ofstream(dir / "kavlud" / "config.json")
        << R"({"api_url": "http://127.0.0.1:9")"
        << (unattended ? R"(, "linux_unattended_password_hash": "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8")"
                       : "")
        << "}";
  };

  // Runs the agent, checks the entry once it is up, quits from the tray and
  // answers how long the quit took.
  const auto run_and_quit = [&](bool entry_expected) {
    AgentProcess agent({}, env);
    std::optional<std::int32_t> quit;
    ASSERT_TRUE(pump_until([&] { return (quit = tray_item("Quit Kavlud")).has_value() || !agent.running(); }, 30s));
    ASSERT_TRUE(quit) << "no tray quit item";
    EXPECT_EQ(std::filesystem::exists(entry), entry_expected);
    if (entry_expected) {
      const std::string text = read_text(entry.string());
      EXPECT_NE(text.find("--background"), std::string::npos) << text;
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(click_tray_item(*quit));
    const auto ended = agent.wait(10s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ended.status, 0) << ended.err;
    // The session teardown may take its 2 s; the rest is the loop ending.
    EXPECT_LT(took, kQuitTeardownLimit + 2s);
    EXPECT_FALSE(bus_name_owned(kAgentBusName));
  };

  write_config(true);
  run_and_quit(true);
  // Unattended access switched off between two runs: the entry goes.
  write_config(false);
  run_and_quit(false);
}

}  // namespace
}  // namespace kavlud::app
