#include "app/capabilities.hpp"
#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "app/images.hpp"
#include "app/run_agent.hpp"
#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace kavlud::app {
namespace {

using kavlud::testing::FakeEnvironment;

// The program's front end: every page, script, style sheet, font and
// licence text of every platform's pages (those of the others are carried
// though no page here loads them), each one decompressing whole.
TEST(EmbeddedAssets, CarryEveryPlatformsFilesAndHashEveryScript) {
  const shell::AssetStore store(embedded_assets());
  const std::set<std::string_view> wanted = {
      "/index.html", "/kit/module.js", "/kit/clock.js", "/kit/bridge.js", "/kit/pairing.js", "/kit/text.js", "/kit/clipboard.js", "/boot.js", "/connection-trace.js",
      "/session-metrics.js", "/i18n.js", "/i18n-messages.js",
      "/session/common.js", "/session/manager.js",
      "/session/election.js", "/session/health.js", "/session/input.js", "/session/files.js", "/remote.html", "/remote-frame-canvas.js",
      "/remote-view/common.js", "/remote-view/tabs.js", "/remote-view/input.js", "/remote-view/displays.js",
      "/remote-view/view-transform.js", "/remote-view/page-video.js", "/remote-view/toolbar.js", "/remote-view/toasts.js", "/remote-view/page.js",
      "/main/common.js", "/main/recents-view.js", "/main/updates-view.js", "/main/session-views.js", "/main/views.js",
      "/main/runtime.js", "/main/state.js", "/main/status.js", "/main/permissions.js", "/main/layout.js",
      "/main/viewers.js", "/main/watch.js", "/main/managers.js", "/main/signaling.js", "/main/pending.js",
      "/main/answering.js", "/main/remote-desktop.js", "/main/device-card.js", "/main/recents.js",
      "/main/incoming.js", "/main/updates.js", "/main/connect.js", "/main/sas.js", "/main/settings.js",
      "/main/session-panel.js", "/main/transport-events.js", "/main/file-routing.js", "/main/startup.js",
      "/main/main.js",
      "/relay-video-decoder.js", "/scroll-wheel.js", "/remote-window.js", "/styles/remote-desktop.css",
      "/file-transfer.html", "/file-transfer.js", "/styles/file-transfer.css", "/styles/base.css",
      "/styles/chrome-linux.css", "/styles/kavlud.css", "/assets/fonts.css", "/assets/logo.svg",
      "/assets/fonts/dm-sans-latin.woff2", "/assets/fonts/dm-sans-latin-ext.woff2",
      "/assets/fonts/manrope-latin.woff2", "/assets/fonts/manrope-latin-ext.woff2",
      "/assets/fonts/noto-sans-thai.woff2", "/assets/fonts/DM-Sans-LICENSE.txt",
      "/assets/fonts/Manrope-LICENSE.txt", "/assets/fonts/Noto-Sans-Thai-LICENSE.txt",
      "/styles/chrome-macos.css", "/styles/chrome-windows.css",
      "/assets/fonts/ManropeV5-Regular.woff2", "/assets/fonts/ManropeV5-Medium.woff2",
      "/assets/fonts/ManropeV5-SemiBold.woff2", "/assets/fonts/ManropeV5-Bold.woff2",
      "/assets/fonts/ManropeV5-ExtraBold.woff2", "/assets/fonts/ManropeV5-LICENSE.txt",
      "/assets/fonts/manrope-latin-wght-normal.woff2", "/assets/fonts/manrope-latin-ext-wght-normal.woff2",
      "/assets/fonts/manrope-cyrillic-wght-normal.woff2"};
  ASSERT_EQ(wanted.size(), 89U);
  std::set<std::string_view> keys;
  std::size_t scripts = 0;
  for (const shell::EmbeddedAsset& asset : store.entries()) {
    keys.insert(asset.key);
    if (asset.key.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(keys, wanted);
  for (const std::string_view key : wanted) {
    const auto bytes = store.lookup(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_FALSE(bytes->empty()) << key;
    // A font is a font, not the main page answered in its place.
    if (key.ends_with(".woff2")) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "wOF2") << key;
    }
  }
  // The variable Latin Extended face under both of its names, stored once.
  const auto named_twice = [&](std::string_view key) {
    for (const shell::EmbeddedAsset& asset : store.entries())
      if (asset.key == key) return asset.stored.data();
    return static_cast<const std::uint8_t*>(nullptr);
  };
  EXPECT_EQ(store.lookup("/assets/fonts/manrope-latin-ext.woff2"),
            store.lookup("/assets/fonts/manrope-latin-ext-wght-normal.woff2"));
  EXPECT_EQ(named_twice("/assets/fonts/manrope-latin-ext.woff2"),
            named_twice("/assets/fonts/manrope-latin-ext-wght-normal.woff2"));
  // One script hash for every script, on each page's policy.
  EXPECT_EQ(scripts, 60U);
  for (const std::string_view page : {"/index.html", "/remote.html", "/file-transfer.html"})
    EXPECT_EQ(store.hash_sources(page).size(), scripts) << page;
}

TEST(Capabilities, ResolveToTheWindowsPermissions) {
  const shell::AllowTable table = resolve_allow_table();
  const auto allows = [&](std::string_view command, std::string_view window) {
    return table.allows(command, {window, window, true});
  };
  std::set<std::string_view> program;
  for (const Permission& p : program_permissions()) program.insert(p.commands.begin(), p.commands.end());
  EXPECT_EQ(program.size(), 102u);
  for (const std::string_view command : program) EXPECT_NE(find_command(command), nullptr) << command;

  EXPECT_FALSE(allows("get_app_state", "remote-view"));
  EXPECT_FALSE(allows("get_app_state", "file-transfer"));
  for (const char* window : {"main", "remote-view", "file-transfer"}) EXPECT_TRUE(allows("get_language", window));
  EXPECT_TRUE(allows("focus_main_window", "remote-view"));
  EXPECT_FALSE(allows("focus_main_window", "main"));
  EXPECT_FALSE(allows("emit_to_main_window", "main"));
  EXPECT_TRUE(allows("open_external_url", "main"));
  EXPECT_TRUE(allows("open_external_url", "file-transfer"));
  EXPECT_FALSE(allows("open_external_url", "remote-view"));
  EXPECT_TRUE(table.allows("file_transfer_pick", {"elsewhere", "file-transfer", true}));
  EXPECT_TRUE(allows("window|hide", "main"));
  EXPECT_TRUE(allows("window|minimize", "main"));
  EXPECT_TRUE(allows("window|start_dragging", "main"));
  EXPECT_FALSE(allows("window|set_fullscreen", "main"));
  EXPECT_TRUE(allows("window|set_fullscreen", "remote-view"));
  EXPECT_TRUE(allows("window|start_resize_dragging", "remote-view"));
  EXPECT_FALSE(allows("window|hide", "remote-view"));
  EXPECT_FALSE(allows("window|minimize", "remote-view"));
  for (const char* none : {"rotate_device_identity", "recover_stale_sessions_cmd", "set_remote_view_pan_active",
                           "focus_native_remote_view"}) {
    for (const char* window : {"main", "remote-view", "file-transfer"}) EXPECT_FALSE(allows(none, window)) << none;
  }
  EXPECT_FALSE(allows("get_language", "other-window"));
  // One grant per capability; the events set counts twice.
  EXPECT_EQ(table.grants("get_language").size(), 3u);
  EXPECT_EQ(table.grants("event|listen").size(), 6u);
}

TEST(Context, ConfigurationAndPolicy) {
  const shell::EmbeddedAssetTable none{};
  const GeneratedContext context = build_generated_context(none);
  EXPECT_EQ(context.product_name, "Kavlud");
  EXPECT_EQ(context.main_binary_name, "kavlud-agent");
  EXPECT_TRUE(context.identifier.ends_with(".linux"));
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.package.description, "Kavlud desktop agent");
  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowOptions& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.size, (shell::WindowSize{760, 440}));
  EXPECT_EQ(main.min_size, (shell::WindowSize{700, 420}));
  EXPECT_TRUE(main.centered);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'; img-src 'self' "
            "data:; connect-src 'self' ipc: " + std::string(kConnectOrigins));
  EXPECT_EQ(context.default_window_icon.size(), 4096u);
  EXPECT_EQ(context.capabilities, (std::vector<std::string>{"default", "remote-view", "file-transfer"}));
  EXPECT_FALSE(parse_semantic_version("0.1"));
  EXPECT_FALSE(parse_semantic_version("01.1.0"));
  EXPECT_FALSE(parse_semantic_version("0.1.0-x"));
}

TEST(TrayImage, WhiteGlyphOfTwoOutlines) {
  const auto image = context_tray_image();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->rgba.size(), 7744u);
  const auto alpha = [&](int x, int y) { return image->rgba[static_cast<std::size_t>((y * 44 + x) * 4 + 3)]; };
  EXPECT_EQ(image->rgba[0], 255);
  EXPECT_GT(alpha(3, 16), 200) << "the upper square's left edge";
  EXPECT_EQ(alpha(15, 10), 0) << "transparent inside";
  EXPECT_GT(alpha(40, 30), 200) << "the lower square's right edge";
  EXPECT_EQ(alpha(43, 0), 0) << "transparent around them";
}

TEST(StartFlags, BackgroundAndSecondLaunchRules) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(background_start(Args{"kavlud-agent", "--background"}));
  EXPECT_FALSE(background_start(Args{"kavlud-agent", "--background", "--after-update"}));
  EXPECT_FALSE(background_start(Args{"kavlud-agent", "--after-update", "--background"}));
  EXPECT_FALSE(background_start(Args{"kavlud-agent", "--background=1"}));
  EXPECT_FALSE(background_start(Args{"kavlud-agent"}));
  EXPECT_FALSE(second_instance_shows_window(Args{"kavlud-agent", "--background"}));
  EXPECT_TRUE(second_instance_shows_window(Args{"kavlud-agent", "--background", "--after-update"}));
  EXPECT_TRUE(second_instance_shows_window(Args{"kavlud-agent", "--backgroundx"}));
  EXPECT_TRUE(second_instance_shows_window(Args{}));

  FakeEnvironment env;
  EXPECT_FALSE(env_switch_set(env, "KAVLUD_HOST_VISIBLE"));
  env.vars_["KAVLUD_HOST_VISIBLE"] = " \t\u00a0";
  EXPECT_FALSE(env_switch_set(env, "KAVLUD_HOST_VISIBLE")) << "blanks count as unset";
  env.vars_["KAVLUD_HOST_VISIBLE"] = "0";
  EXPECT_TRUE(env_switch_set(env, "KAVLUD_HOST_VISIBLE"));
  env.vars_["KAVLUD_HOST_VISIBLE"] = "\xff";
  EXPECT_FALSE(env_switch_set(env, "KAVLUD_HOST_VISIBLE"));
}

}  // namespace
}  // namespace kavlud::app
