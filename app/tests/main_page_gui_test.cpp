// The main page in the real view against the local test service: the
// embedded index.html loads from the asset scheme with no console error and
// no policy violation, its start-up registers the device through the real
// bootstrap and paints the ID and one-time password the service gave, a
// switch to Thai draws with the Thai font, and the page goes "Offline" once
// the service is gone. Each state is checked on a screenshot as well.

#include "gui_fixture.hpp"
#include "service.hpp"

#include "app/embedded_assets.hpp"
#include "platform/platform_profile.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace kavlud::app {
namespace {

using namespace testing;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The element's box on the screen (the window's client origin plus its
// client rectangle).
Box screen_box(shell::Shell& shell, const std::string& id) {
  const auto value = evaluate(shell, "main",
                              "(() => { const r = document.getElementById(" + nlohmann::json(id).dump() +
                                  ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
  if (!value) return {};
  const auto r = nlohmann::json::parse(*value);
  GtkWidget* base = shell.base_widget("main");
  GdkWindow* gdk = base == nullptr ? nullptr : gtk_widget_get_window(gtk_widget_get_toplevel(base));
  int ox = 0, oy = 0;
  if (gdk != nullptr) gdk_window_get_origin(gdk, &ox, &oy);
  return {ox + static_cast<int>(r[0].get<double>()), oy + static_cast<int>(r[1].get<double>()),
          static_cast<int>(r[2].get<double>()), static_cast<int>(r[3].get<double>())};
}

// Pixels of the box that differ clearly from its top-left corner: the ink
// of the text drawn in it.
int ink(const Screenshot& shot, const Box& box) {
  const Rgb background = shot.at(box.x + 1, box.y + 1);
  int count = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (!near(shot.at(x, y), background, 60)) ++count;
    }
  }
  return count;
}

std::string text_of(shell::Shell& shell, const std::string& id) {
  const auto value = evaluate(shell, "main", "document.getElementById(" + nlohmann::json(id).dump() + ").textContent");
  if (!value) return "";
  const auto parsed = nlohmann::json::parse(*value);
  return parsed.is_string() ? parsed.get<std::string>() : "";
}

TEST_F(WindowTest, MainPageRegistersAgainstTheServicePaintsItsIdAndPasswordSwitchesToThaiAndGoesOffline) {
  auto service = test_service::TestService::start(test_service::ServiceOptions{.port = 0, .tls = false});
  ASSERT_TRUE(service) << service.error();
  const auto dir = std::filesystem::path(::testing::TempDir()) / "kavlud-main-page";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  ShellRun run;
  run.assets = std::make_shared<shell::AssetStore>(embedded_assets());
  run.windows = {shell::WindowOptions{.label = "main", .page = "index.html", .size = {900, 640}, .centered = true}};
  run.user_scripts = {kPageProblemRecorder};
  run.application_id = "com.kavlud.agent.mainpagetest";
  run.language = "en";
  run.api_url = (*service)->base_url();
  run.registered = false;
  run.config_dir = dir;
  run.agent = [](AgentHooks& hooks) {
    hooks.registration.measure_relays = [](std::vector<records::RelayCandidate>)
        -> boost::asio::awaitable<std::vector<records::RelayRttMeasurement>> {
      co_return std::vector<records::RelayRttMeasurement>{};
    };
    hooks.registration.mac_addresses = [] { return std::vector<std::string>{"02:00:00:00:00:01"}; };
    hooks.registration.device_name = [] { return platform::DefaultDeviceName{"main page test", std::nullopt}; };
    hooks.registration.is_host_session = [] { return false; };
  };

  run_shell(run, [&](shell::Shell& shell) {
    // Bootstrap against the service: the ID the service gave, in groups of
    // three, and a one-time password.
    const auto id = wait_for_value(shell, "main",
                                   "/^\\d{3}\\s\\d{3}\\s\\d{3}$/.test(document.getElementById('kavlud-id').textContent)"
                                   " && /\\d/.test(document.querySelector('#pairing-code .pairing-value').textContent)"
                                   " ? document.getElementById('kavlud-id').textContent : null",
                                   30s);
    ASSERT_TRUE(id) << "no ID painted; status: " << text_of(shell, "status-label") << " id: " << text_of(shell, "kavlud-id")
                    << " code: " << text_of(shell, "pairing-code");
    std::string digits;
    for (const char c : nlohmann::json::parse(*id).get<std::string>()) {
      if (c >= '0' && c <= '9') digits += c;
    }
    const std::string config = read_text((dir / "config.json").string());
    EXPECT_NE(config.find("\"kavlud_id\": \"" + digits + "\""), std::string::npos) << config;
    EXPECT_EQ(text_of(shell, "status-label"), "Ready");
    bool registered = false;
    for (const auto& r : (*service)->requests()) registered = registered || (r.method == "POST" && r.path == "/api/devices");
    EXPECT_TRUE(registered);

    ASSERT_TRUE(shell.present("main"));
    pump_for(700ms);
    {
      Screenshot shot;
      shot.save(::testing::TempDir() + "kavlud-main-page-ready.png");
      EXPECT_GT(ink(shot, screen_box(shell, "kavlud-id")), 40) << "the ID is drawn";
      EXPECT_GT(ink(shot, screen_box(shell, "pairing-code")), 20) << "the password is drawn";
    }

    // Thai: the choice goes to the back end, the texts follow, and the Thai
    // face is loaded because the page draws with it.
    ASSERT_TRUE(evaluate(shell, "main",
                         "(() => { const s = document.getElementById('language-select'); s.value = 'th';"
                         " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"));
    const auto thai = wait_for_value(shell, "main",
                                     "document.documentElement.lang === 'th' &&"
                                     " /[\\u0E00-\\u0E7F]/.test(document.getElementById('status-label').textContent) &&"
                                     " [...document.fonts].some(f => f.family.includes('Noto Sans Thai') &&"
                                     " f.status === 'loaded') ? document.getElementById('status-label').textContent : null",
                                     20s);
    ASSERT_TRUE(thai) << "lang " << evaluate(shell, "main", "document.documentElement.lang").value_or("?");
    pump_for(500ms);
    {
      Screenshot shot;
      shot.save(::testing::TempDir() + "kavlud-main-page-thai.png");
      EXPECT_GT(ink(shot, screen_box(shell, "status-label")), 20) << "the Thai status text is drawn";
    }
    bool language_sent = false;
    for (const auto& r : (*service)->requests()) language_sent = language_sent || r.body.find("\"th\"") != std::string::npos;
    EXPECT_TRUE(language_sent) << "the language reached the service";

    // Back to English, then the service goes away: the next device refresh
    // the page asks for fails and the page shows "Offline".
    ASSERT_TRUE(evaluate(shell, "main",
                         "(() => { const s = document.getElementById('language-select'); s.value = 'en';"
                         " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"));
    ASSERT_TRUE(wait_for_value(shell, "main", "document.documentElement.lang === 'en' ? true : null"));
    (*service)->stop();
    ASSERT_TRUE(evaluate(shell, "main", "KavludShell.invoke('refresh_device', {}).catch(() => null); true"));
    EXPECT_TRUE(wait_for_value(shell, "main",
                               "document.getElementById('status-label').textContent === 'Offline' ? true : null", 30s))
        << "status: " << text_of(shell, "status-label");
    pump_for(500ms);
    {
      Screenshot shot;
      shot.save(::testing::TempDir() + "kavlud-main-page-offline.png");
      EXPECT_GT(ink(shot, screen_box(shell, "status-label")), 20) << "the Offline text is drawn";
    }
    EXPECT_EQ(evaluate(shell, "main", "JSON.stringify(window.__problems)"), "\"[]\"");
  });
}

}  // namespace
}  // namespace kavlud::app
