#pragma once
// The host's pointer shape on the viewer, in a running session: a text field
// on the host's screen (the test client's --text-cursor mode) shows the text
// cursor; with the viewer's pointer over that place of the remote picture
// the viewer's own pointer shows the text cursor too, and away from it what
// it showed before.

#include "harness.hpp"
#include "session_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::e2e {

// The name of the cursor the pointer shows on `display_name` now (the name
// toolkits give a theme's cursor); empty for an unnamed one.
inline std::string shown_cursor_name(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return {};
  std::string name;
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(display, &event_base, &error_base) != 0) {
    if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
      if (image->name != nullptr) name = image->name;
      XFree(image);
    }
  }
  XCloseDisplay(display);
  return name;
}

inline bool is_text_cursor(const std::string& name) { return name == "text" || name == "xterm"; }

inline void host_cursor_shows_on_the_viewer(Desk& host, Desk& viewer, const fs::path& events,
                                            const fs::path& artefacts) {
  // Two tiles the host's main window leaves uncovered, far apart: the text
  // field's and one beside none.
  const auto host_main = host.window_titled(kMainWindowTitle);
  const Rect covered = host_main ? Rect{host_main->area.x - 40, host_main->area.y - 60, host_main->area.width + 80,
                                        host_main->area.height + 100}
                                 : Rect{};
  const int tile_w = kScreenWidth / kColumns, tile_h = kScreenHeight / kRows;
  const auto uncovered = [&](int i, int j) {
    const int x0 = i * tile_w, y0 = j * tile_h;
    return x0 + tile_w < covered.x || x0 > covered.x + covered.width || y0 + tile_h < covered.y ||
           y0 > covered.y + covered.height;
  };
  std::vector<std::pair<int, int>> free;
  for (int j = 1; j < kRows - 1; ++j)
    for (int i = 1; i < kColumns - 1; ++i)
      if (uncovered(i, j)) free.emplace_back(i, j);
  ASSERT_GE(free.size(), 2U) << "the host's main window covers the host's screen";
  const auto [text_i, text_j] = free.front();
  const auto [away_i, away_j] = free.back();
  ASSERT_TRUE(std::abs(text_i - away_i) + std::abs(text_j - away_j) >= 3)
      << "no two uncovered tiles of the host's screen lie apart";

  Program field({KAVLUD_E2E_TEST_CLIENT, "--text-cursor", std::to_string(text_i * tile_w),
                 std::to_string(text_j * tile_h), std::to_string(tile_w), std::to_string(tile_h)},
                {{"DISPLAY", host.display_name()}}, artefacts / "host-text-field.log");
  ASSERT_TRUE(wait_until([&] { return field.log_text().find("shown") != std::string::npos; }, 10s))
      << "the text field did not show on the host: " << field.log_text();

  // Where the two tiles show on the viewer's screen: both read from one
  // look at a picture of one phase (a picture part old, part new phase can
  // show a tile's colour elsewhere), and placed as the picture's scale
  // places them.
  TileSpot text_spot, away_spot;
  const auto placed = [&](const TileSpot& a, const TileSpot& b) {
    if (a.pixels < tile_w * tile_h / 4 || b.pixels < tile_w * tile_h / 4) return false;
    const double scale_x = static_cast<double>(b.x - a.x) / ((away_i - text_i) * tile_w);
    const double scale_y = static_cast<double>(b.y - a.y) / ((away_j - text_j) * tile_h);
    const bool x_known = away_i != text_i, y_known = away_j != text_j;
    if (x_known && (scale_x < 0.4 || scale_x > 1.1)) return false;
    if (y_known && (scale_y < 0.4 || scale_y > 1.1)) return false;
    return !x_known || !y_known || std::abs(scale_x - scale_y) < 0.1;
  };
  const bool located = wait_until(
      [&] {
        const Image now = viewer.screenshot();
        const int phase = latest_phase(client_events(events));
        for (int p : {phase, phase - 1}) {
          if (tiles_seen(now, p) < kColumns * kRows * 3 / 4) continue;
          text_spot = tile_on_screen(now, text_i, text_j, p);
          away_spot = tile_on_screen(now, away_i, away_j, p);
          if (placed(text_spot, away_spot)) return true;
        }
        return false;
      },
      20s, 200ms);
  ASSERT_TRUE(located) << "tiles (" << text_i << ", " << text_j << ") and (" << away_i << ", " << away_j
                       << ") are not where the viewer's picture places them (last look: " << text_spot.x << ","
                       << text_spot.y << " and " << away_spot.x << "," << away_spot.y << ")";

  // Away from the field: what the viewer's pointer shows there.
  viewer.move(away_spot.x, away_spot.y);
  std::string before;
  EXPECT_TRUE(wait_until(
      [&] {
        viewer.move(away_spot.x + 1, away_spot.y);
        viewer.move(away_spot.x, away_spot.y);
        before = shown_cursor_name(viewer.display_name());
        return !is_text_cursor(before) && !is_text_cursor(shown_cursor_name(host.display_name()));
      },
      15s, 300ms))
      << "away from the field the viewer shows the cursor \"" << before << "\"";

  // Over the field: the host's pointer shows the text cursor, and so does
  // the viewer's.
  std::string over;
  const bool followed = wait_until(
      [&] {
        viewer.move(text_spot.x + 1, text_spot.y);
        viewer.move(text_spot.x, text_spot.y);
        over = shown_cursor_name(viewer.display_name());
        return is_text_cursor(over);
      },
      15s, 300ms);
  viewer.snapshot("text-cursor");
  EXPECT_TRUE(followed) << "over the host's text field the viewer shows the cursor \"" << over
                        << "\"; the host's pointer shows \"" << shown_cursor_name(host.display_name()) << "\"";

  // Away again: back to what it showed before.
  std::string after;
  EXPECT_TRUE(wait_until(
      [&] {
        viewer.move(away_spot.x + 1, away_spot.y);
        viewer.move(away_spot.x, away_spot.y);
        after = shown_cursor_name(viewer.display_name());
        return after == before;
      },
      15s, 300ms))
      << "away from the field again the viewer shows the cursor \"" << after << "\", not \"" << before << "\"";
  field.stop();
}

}  // namespace kavlud::e2e
