// What the viewer gets of the host's desktop beyond its picture: on a host
// whose display has two monitors, the list of both, a switch to the second
// and back, and the choice kept for the next session to that host; and the
// host's wallpaper as the thumbnail of the viewer's recent connection.

#include "session_fixture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::e2e {
namespace {

// The title of the viewer's remote-view window, or empty while it has none.
std::string remote_view_title(Desk& viewer) {
  for (const ShownWindow& window : viewer.windows())
    if (window.title.starts_with("Remote desktop")) return window.title;
  return {};
}

nlohmann::json read_json(const fs::path& file) {
  std::ifstream in(file);
  nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

// The viewer's user disconnects in the remote view; both sides leave the
// session.
void disconnect_on_viewer(Desk& viewer, Desk& host, const Shown& host_shown, const std::string& step) {
  const auto disconnect = viewer.wait_for_word("Disconnect", 10s);
  ASSERT_TRUE(disconnect) << step << ": no Disconnect in the remote view: " << describe(viewer.read());
  viewer.click(disconnect->box.centre_x(), disconnect->box.centre_y());
  EXPECT_TRUE(wait_until([&] { return remote_view_title(viewer).empty(); }, 20s, 500ms))
      << step << ": the remote view is still open";
  EXPECT_TRUE(wait_until([&] { return !find_phrase(host.read(host_shown.window), "Active session"); }, 20s))
      << step << ": the host still shows the session: " << describe(host.read(host_shown.window));
}

// The host's test client covers both monitors: columns 0 to 7 of its
// pattern are on the first, 8 to 15 on the second. Which monitor the
// viewer's picture shows: the one whose corner tiles show there (of the
// latest phase or the one before) while none of the other's do; -1 while
// it is neither (or both). Corners, as the host's own window may cover the
// middle of either.
constexpr int kHalf = kColumns / 2;
int monitor_shown(const Image& shot, int phase, long* first = nullptr, long* second = nullptr) {
  long best[2] = {0, 0};
  for (int m = 0; m < 2; ++m)
    for (const int i : {m * kHalf, m * kHalf + kHalf - 1})
      for (const int j : {0, kRows - 1})
        for (const int p : {phase, phase - 1}) best[m] = std::max(best[m], tile_on_screen(shot, i, j, p).pixels);
  if (first != nullptr) *first = best[0];
  if (second != nullptr) *second = best[1];
  // A tile is 160 x 80 on the host and a little smaller on the viewer.
  constexpr long kShows = 2500, kAbsent = 300;
  if (best[0] >= kShows && best[1] < kAbsent) return 0;
  if (best[1] >= kShows && best[0] < kAbsent) return 1;
  return -1;
}

class HostWithTwoMonitors : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    // The host's desk: one display of two 1280 x 800 monitors side by side.
    host_.reset();
    auto desk = Desk::open_with_monitors("host", kScreenWidth, kScreenHeight, 2, artefacts_);
    ASSERT_TRUE(desk) << desk.error();
    host_ = std::move(*desk);
  }

  // Waits until the viewer's picture shows `monitor` of the host.
  bool shows_monitor(int monitor, const fs::path& events, const std::string& step) {
    long first = 0, second = 0;
    int phase = -1;
    const bool shown = wait_until(
        [&] {
          phase = latest_phase(client_events(events));
          return monitor_shown(viewer_->screenshot(), phase, &first, &second) == monitor;
        },
        45s, 500ms);
    viewer_->snapshot(step);
    EXPECT_TRUE(shown) << step << ": the viewer does not show monitor " << monitor + 1 << " of the host (corner tiles "
                       << first << " pixels of the first, " << second << " of the second, phase " << phase
                       << "): " << why_no_picture(*viewer_, viewer_->screenshot());
    return shown;
  }

  // The remote view's display buttons: one per monitor in its toolbar,
  // left of "Disconnect", each a monitor icon and its number. The "2" reads
  // well; the "1" beside the icon reads as "1", "l" or "Ol" and the like, so
  // it is the short word ending so just left of the "2".
  std::vector<Word> display_buttons() {
    std::vector<Word> buttons;
    const auto disconnect = viewer_->wait_for_word("Disconnect", 10s);
    if (!disconnect) return buttons;
    const Rect toolbar{0, std::max(0, disconnect->box.y - 14), disconnect->box.x, disconnect->box.height + 28};
    wait_until(
        [&] {
          buttons.clear();
          const std::vector<Word> words = viewer_->read(toolbar, 3);
          std::optional<Word> two, one;
          for (const Word& w : words)
            if (w.text == "2") two = w;
          if (!two) return false;
          for (const Word& w : words) {
            const bool ends_in_one = !w.text.empty() && w.text.size() <= 3 &&
                                     std::string_view("1lI|").find(w.text.back()) != std::string_view::npos;
            const int gap = two->box.x - (w.box.x + w.box.width);
            const bool beside = gap >= 0 && gap <= 60 && std::abs(w.box.centre_y() - two->box.centre_y()) <= 8;
            if (ends_in_one && beside) one = w;
          }
          if (!one) return false;
          buttons = {*one, *two};
          return true;
        },
        20s, 500ms);
    return buttons;
  }

  // The display index the viewer keeps for its one remote device, and the
  // one the host keeps as its last choice; -1 while there is none.
  int viewer_kept_choice() {
    const nlohmann::json store = read_json(viewer_agent_->config_file().parent_path() / "viewer-displays.json");
    const nlohmann::json by_target = store.is_object() ? store.value("by_target", nlohmann::json::object()) : nullptr;
    if (!by_target.is_object() || by_target.size() != 1) return -1;
    return by_target.begin()->is_number_unsigned() ? by_target.begin()->get<int>() : -1;
  }
  int host_kept_choice() {
    const nlohmann::json store = read_json(host_agent_->config_file().parent_path() / "host-display.json");
    return store.is_object() && store.contains("active") && store["active"].is_number_unsigned()
               ? store["active"].get<int>()
               : -1;
  }

  // The viewer's user picks display `number` (1 or 2) in the toolbar: the
  // picture follows, and both sides keep the choice.
  void pick_display(int number, const fs::path& events) {
    const std::vector<Word> buttons = display_buttons();
    ASSERT_EQ(buttons.size(), 2U) << "the remote view does not list both monitors: "
                                  << describe(viewer_->read(Rect{0, 0, kScreenWidth, 60}));
    const Word& button = buttons[static_cast<std::size_t>(number - 1)];
    viewer_->click(button.box.centre_x(), button.box.centre_y());
    ASSERT_TRUE(shows_monitor(number - 1, events, "display-" + std::to_string(number)));
    EXPECT_TRUE(wait_until([&] { return viewer_kept_choice() == number - 1; }, 10s))
        << "the viewer keeps display " << viewer_kept_choice() + 1 << " for the host";
    EXPECT_TRUE(wait_until([&] { return host_kept_choice() == number - 1; }, 10s))
        << "the host keeps display " << host_kept_choice() + 1;
  }

};

TEST_F(HostWithTwoMonitors, TheViewerListsBothMonitorsSwitchesBetweenThemAndKeepsTheChoiceForTheHost) {
  const fs::path events = artefacts_ / "host-client-events.jsonl";
  // Now and then the window manager on this server leaves the first window
  // mapped right after its start unmanaged (never shown); the client then
  // waits for ever for its first exposure, and a second one shows.
  std::unique_ptr<Program> client;
  bool painting = false;
  for (int attempt = 0; attempt < 3 && !painting; ++attempt) {
    client = std::make_unique<Program>(std::vector<std::string>{KAVLUD_E2E_TEST_CLIENT, events.string()},
                                       std::map<std::string, std::string>{{"DISPLAY", host_->display_name()}},
                                       artefacts_ / "host-client.log");
    painting = wait_until([&] { return latest_phase(client_events(events)) >= 0; }, 15s);
    if (!painting) {
      Program tree({"bash", "-c", "xwininfo -root -tree; xrandr --listmonitors; xprop -root"},
                   {{"DISPLAY", host_->display_name()}}, artefacts_ / "host-windows.txt");
      tree.wait(20s);
      client.reset();
    }
  }
  ASSERT_TRUE(painting) << "the test client shows nothing: " << client->log_text();
  host_->snapshot("two-monitors");

  const Shown host = start_agent(*host_, host_agent_);
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);
  ASSERT_TRUE(connect_and_accept(host, viewer));

  // The session opens on the first monitor; the toolbar lists both.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto main = viewer_->window_titled(kMainWindowTitle);
        return main && !main->visible;
      },
      40s, 500ms))
      << "the viewer's main window still shows over the remote view";
  ASSERT_TRUE(shows_monitor(0, events, "opened-on-display-1"));

  // The second, then back to the first.
  pick_display(2, events);
  if (HasFatalFailure()) return;
  pick_display(1, events);
  if (HasFatalFailure()) return;

  // The second once more; the next session to this host opens on it
  // without a pick.
  pick_display(2, events);
  if (HasFatalFailure()) return;
  disconnect_on_viewer(*viewer_, *host_, host, "first-session");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(connect_again(host, viewer));
  ASSERT_TRUE(accept_on_host(host));
  EXPECT_TRUE(shows_monitor(1, events, "reopened-on-display-2"));
  EXPECT_EQ(viewer_kept_choice(), 1);
  EXPECT_EQ(host_kept_choice(), 1);
  disconnect_on_viewer(*viewer_, *host_, host, "second-session");
}

// The host's wallpaper, as its desktop's settings name it (GNOME's, here
// through GSettings' keyfile back end in the host agent's own configuration
// folder), comes to the viewer as a thumbnail: it is kept with the recent
// connection and shows on its tile in the viewer's main window.
TEST_F(EndToEnd, TheHostsWallpaperShowsOnTheViewersRecentConnection) {
  const fs::path events = artefacts_ / "host-client-events.jsonl";
  Program client({KAVLUD_E2E_TEST_CLIENT, events.string()}, {{"DISPLAY", host_->display_name()}},
                 artefacts_ / "host-client.log");
  ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(events)) >= 0; }, 30s)) << client.log_text();

  // An orange picture, unlike anything the pages show.
  const Rgb orange{240, 140, 20};
  Image wallpaper;
  wallpaper.width = 640;
  wallpaper.height = 400;
  for (int k = 0; k < wallpaper.width * wallpaper.height; ++k)
    wallpaper.rgb.insert(wallpaper.rgb.end(), {static_cast<std::uint8_t>(orange.r),
                                               static_cast<std::uint8_t>(orange.g),
                                               static_cast<std::uint8_t>(orange.b)});
  const fs::path picture = artefacts_ / "wallpaper.png";
  ASSERT_TRUE(wallpaper.save_png(picture));

  const Shown host =
      start_agent(*host_, host_agent_, {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);
  // The host's user sets the wallpaper (the agent's configuration folder
  // is its XDG_CONFIG_HOME, where the keyfile back end keeps its settings).
  const fs::path host_config = host_agent_->config_file().parent_path().parent_path();
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    Program set({"gsettings", "set", "org.gnome.desktop.background", key, "'file://" + picture.string() + "'"},
                {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", host_config.string()},
                 {"DBUS_SESSION_BUS_ADDRESS", ""}},
                artefacts_ / "gsettings.log");
    ASSERT_EQ(set.wait(20s), 0) << set.log_text();
  }

  ASSERT_TRUE(connect_and_accept(host, viewer));
  Image shown;
  int phase = -1;
  ASSERT_TRUE(pattern_shows(*viewer_, events, shown, phase))
      << "the viewer never showed the host's pattern: " << why_no_picture(*viewer_, shown);

  // The thumbnail the viewer keeps for the host: the wallpaper, shrunk.
  const fs::path thumbnails = viewer_agent_->config_file().parent_path() / "recent-thumbnails";
  fs::path kept;
  EXPECT_TRUE(wait_until(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(thumbnails, error))
          if (entry.path().extension() == ".jpg") kept = entry.path();
        return !kept.empty();
      },
      30s, 500ms))
      << "the viewer keeps no thumbnail of the host in " << thumbnails;
  if (!kept.empty()) {
    GError* error = nullptr;
    GdkPixbuf* jpeg = gdk_pixbuf_new_from_file(kept.c_str(), &error);
    ASSERT_NE(jpeg, nullptr) << kept << ": " << (error != nullptr ? error->message : "");
    const int width = gdk_pixbuf_get_width(jpeg), height = gdk_pixbuf_get_height(jpeg);
    const guchar* pixels = gdk_pixbuf_get_pixels(jpeg);
    const guchar* middle = pixels + (height / 2) * gdk_pixbuf_get_rowstride(jpeg) +
                           (width / 2) * gdk_pixbuf_get_n_channels(jpeg);
    const Rgb got{middle[0], middle[1], middle[2]};
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 100);
    EXPECT_TRUE(near(got, orange, 12)) << "the thumbnail's middle is " << got.r << "," << got.g << "," << got.b;
    g_object_unref(jpeg);
  }

  // Back in the main window, the recent connection's tile shows it (under
  // the tile's own darkening gradient).
  disconnect_on_viewer(*viewer_, *host_, host, "ended");
  if (HasFatalFailure()) return;
  std::optional<ShownWindow> main;
  ASSERT_TRUE(wait_until(
      [&] {
        main = viewer_->window_titled(kMainWindowTitle);
        return main && main->visible;
      },
      20s, 500ms))
      << "the viewer's main window does not come back";
  const auto recents = viewer_->wait_for_word("Recent", 10s, main->area);
  ASSERT_TRUE(recents) << "no \"Recent connections\" in the viewer's main window: "
                       << describe(viewer_->read(main->area));
  viewer_->click(recents->box.centre_x(), recents->box.centre_y());
  // Orange under a dark gradient: red well above green, green well above
  // blue.
  const auto orange_pixels = [&](const Image& shot) {
    long count = 0;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) {
        const Rgb p = shot.at(x, y);
        if (p.r >= 100 && p.r * 10 >= p.g * 14 && p.g >= p.b * 2 + 20) ++count;
      }
    return count;
  };
  long seen = 0;
  const bool tile = wait_until(
      [&] {
        seen = orange_pixels(viewer_->screenshot().crop(main->area));
        return seen >= 3000;
      },
      15s, 500ms);
  viewer_->snapshot("recent-connections");
  EXPECT_TRUE(tile) << "the recent connection's tile does not show the host's wallpaper (" << seen
                    << " orange pixels): " << describe(viewer_->read(main->area));
}

}  // namespace
}  // namespace kavlud::e2e
