// The shell in a real window: the embedded page drawn, calls through the
// real bridge, allow table and dispatcher, and events to one window or all.

#include "gui_fixture.hpp"

#include <gtest/gtest.h>

namespace kavlud::testing_assets {
const ::kavlud::shell::EmbeddedAssetTable& embedded_assets();
}

namespace kavlud::app {
namespace {

using namespace testing;

class ShellGui : public WindowTest {
 protected:
  // Runs `body` inside a started shell with the three windows, then ends it.
  void run(const std::function<void(shell::Shell&)>& body) {
    ShellRun run;
    run.assets = std::make_shared<shell::AssetStore>(testing_assets::embedded_assets());
    run.user_scripts = {read_text(KAVLUD_TEST_PAGES "/recorder.js")};
    shell::WindowOptions main{.label = "main", .page = "index.html", .size = {760, 440}, .centered = true};
    shell::WindowOptions files{.label = "file-transfer", .page = "file-transfer.html?session=1", .size = {300, 200}};
    shell::WindowOptions remote{.label = "remote-view", .page = "remote.html", .size = {300, 200}};
    run.windows = {main, files, remote};
    run_shell(run, [&](shell::Shell& shell) {
      for (const char* label : {"main", "file-transfer", "remote-view"}) {
        EXPECT_TRUE(wait_for_value(shell, label, "window.__listening === true ? true : null")) << label;
      }
      body(shell);
    });
  }

  // Calls `command` from the window's page; {"ok": value} or {"err": text}.
  static std::string call(shell::Shell& shell, std::string_view label, const std::string& command,
                          const std::string& args) {
    static int counter = 0;
    const std::string slot = "window.__call" + std::to_string(++counter);
    evaluate(shell, label,
             "KavludShell.invoke(" + command + ", " + args + ").then(v => " + slot + " = {ok: v === undefined ? null : v}, e => " +
                 slot + " = {err: e}); true");
    return wait_for_value(shell, label, slot + " || null").value_or("no answer");
  }
};

TEST_F(ShellGui, ShowsTheEmbeddedPageWithTheDeviceIdFromTheBridge) {
  run([](shell::Shell& shell) {
    const auto id = wait_for_value(shell, "main",
                                   "document.body.getAttribute('data-state') === 'ready' ? "
                                   "document.getElementById('device-id').textContent : null");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "\"123 456 789\"");
    ASSERT_TRUE(shell.hide("file-transfer"));
    ASSERT_TRUE(shell.hide("remote-view"));
    ASSERT_TRUE(shell.present("main"));
    pump_for(700ms);
    const auto position = shell.outer_position("main");
    ASSERT_TRUE(position);
    Screenshot shot;
    ASSERT_TRUE(shot.valid());
    shot.save(::testing::TempDir() + "kavlud-shell-main.png");
    const Rgb banner = shot.at(position->x + 400, position->y + 20);
    const Rgb page = shot.at(position->x + 600, position->y + 400);
    const Rgb outside = shot.at(5, 5);
    EXPECT_TRUE(near(banner, {0x2f, 0x5b, 0xea})) << banner.r << "," << banner.g << "," << banner.b;
    EXPECT_TRUE(near(page, {0xf4, 0xf6, 0xfb})) << page.r << "," << page.g << "," << page.b;
    EXPECT_TRUE(near(outside, {0, 0, 0})) << "the root around the window stays black";
    // Text was drawn: the device ID's row holds dark pixels.
    int dark = 0;
    for (int x = position->x + 20; x < position->x + 500; ++x) {
      const Rgb p = shot.at(x, position->y + 150);
      if (p.r < 100 && p.g < 100 && p.b < 120) ++dark;
    }
    EXPECT_GT(dark, 10);
  });
}

TEST_F(ShellGui, CallsRoundTripAndTheAllowTableRefusesBeforeDispatch) {
  run([](shell::Shell& shell) {
    EXPECT_EQ(call(shell, "main", "'get_language'", "{}"), R"({"ok":"sr"})");
    EXPECT_EQ(call(shell, "file-transfer", "'get_language'", "{}"), R"({"ok":"sr"})");
    EXPECT_EQ(call(shell, "file-transfer", "'get_app_state'", "{}"),
              R"({"err":"Command get_app_state not allowed by ACL"})");
    EXPECT_EQ(call(shell, "remote-view", "'open_external_url'", "{url: 'https://kavlud.com'}"),
              R"({"err":"Command open_external_url not allowed by ACL"})");
    EXPECT_EQ(call(shell, "main", "'Get_language'", "{}"), R"({"err":"Command Get_language not allowed by ACL"})");
    EXPECT_EQ(call(shell, "main", "'rotate_device_identity'", "{}"),
              R"({"err":"Command rotate_device_identity not allowed by ACL"})");
    EXPECT_EQ(call(shell, "main", "'set_language'", "{}"),
              R"({"err":"invalid args `language` for command `set_language`: command set_language missing required key language"})");
    EXPECT_EQ(call(shell, "main", "'set_language'", "new Uint8Array([1])"),
              R"({"err":"invalid args `language` for command `set_language`: command set_language expected a value for key language but the IPC call used a bytes payload"})");
    // A body reached through the allow table: this shell runs no remote view,
    // which a body answers as every command without its services does.
    EXPECT_EQ(call(shell, "main", "'close_remote_view_window'", "{}"),
              R"({"err":"The command close_remote_view_window is not available yet: its body is not built"})");
    EXPECT_EQ(nlohmann::json::parse(call(shell, "main", "'get_system_permissions'", "{}")),
              nlohmann::json::parse(R"({"ok":{"supported":false,"items":[]}})"));
    EXPECT_EQ(call(shell, "main", "'open_external_url'", "{url: 'file:///etc/passwd'}"),
              R"({"err":"Only http and https addresses can be opened."})");
    // The page's own window operations, as its capability allows them.
    EXPECT_EQ(call(shell, "main", "'window|is_visible'", "{}"), R"({"ok":true})");
    EXPECT_EQ(call(shell, "main", "'window|set_fullscreen'", "{value: true}"),
              R"({"err":"Command window|set_fullscreen not allowed by ACL"})");
    EXPECT_EQ(call(shell, "file-transfer", "'window|set_title'", "{value: 'Files'}"), R"({"ok":null})");
    EXPECT_EQ(call(shell, "file-transfer", "'window|title'", "{}"), R"({"ok":"Files"})");
    // The page's policy: the inline script never ran, the asset script did.
    EXPECT_EQ(evaluate(shell, "file-transfer", "[window.__inline === true, window.__external === true]"),
              "[false,true]");
    const auto view = evaluate(shell, "main", "typeof window.KavludShell.invoke");
    EXPECT_EQ(view, "\"function\"");
  });
}

TEST_F(ShellGui, EventsReachOneWindowOrAllAndPagesCannotReachBackEndListeners) {
  run([](shell::Shell& shell) {
    std::vector<std::string> heard;
    shell.listen("session-crypto-ready", [&](const nlohmann::json& payload) { heard.push_back(payload.dump()); });

    ASSERT_TRUE(shell.emit_to("file-transfer", "ping", nlohmann::json{{"n", 1}}));
    EXPECT_EQ(wait_for_value(shell, "file-transfer", "window.__events.length ? window.__events : null"),
              R"(["ping:{\"n\":1}"])");
    pump_for(300ms);
    EXPECT_EQ(evaluate(shell, "main", "window.__events"), "[]") << "the other window heard nothing";
    EXPECT_FALSE(shell.emit_to("nowhere", "ping", nullptr));

    // A page's emit reaches the pages, never the back end's listener.
    EXPECT_EQ(call(shell, "remote-view", "'event|emit'", "{event: 'session-crypto-ready', payload: 'fake'}"),
              R"({"ok":null})");
    EXPECT_TRUE(wait_for_value(shell, "main", "window.__events.length ? true : null"));
    pump_for(200ms);
    EXPECT_TRUE(heard.empty());

    ASSERT_TRUE(shell.emit_all("session-crypto-ready", "real"));
    EXPECT_TRUE(pump_until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, std::vector<std::string>{"\"real\""});
    EXPECT_EQ(wait_for_value(shell, "main", "window.__events.length == 2 ? window.__events : null"),
              R"(["session-crypto-ready:\"fake\"","session-crypto-ready:\"real\""])");
    EXPECT_FALSE(shell.emit_all("bad name", nullptr));
  });
}

}  // namespace
}  // namespace kavlud::app
