// The main window's saved position applied to a real window on a private
// 1024 x 768 screen: pulled onto the monitor by the 48 px rules, and the
// program's own moves kept from being saved.

#include "app/main_window_position.hpp"
#include "gui_fixture.hpp"

#include <gtest/gtest.h>

namespace kavlud::testing_assets {
const ::kavlud::shell::EmbeddedAssetTable& embedded_assets();
}

namespace kavlud::app {
namespace {

using namespace testing;

class MainWindowPositionGui : public WindowTest {};

TEST_F(MainWindowPositionGui, ASavedPositionIsPulledOntoTheMonitor) {
  ShellRun run;
  run.assets = std::make_shared<shell::AssetStore>(testing_assets::embedded_assets());
  run.windows = {shell::WindowOptions{.label = "main", .page = "index.html", .size = {800, 600}}};
  run_shell(run, [](shell::Shell& shell) {
    ASSERT_TRUE(shell.present("main"));
    ASSERT_TRUE(pump_until([&] { return shell.is_visible("main").value_or(false); }));
    pump_for(300ms);
    auto settles_at = [&](shell::WindowPosition want) {
      return pump_until([&] { return shell.outer_position("main") == want; }, 5s);
    };
    struct Case {
      const char* what;
      std::optional<std::int32_t> x, y;
      shell::WindowPosition want;
    };
    const Case cases[] = {
        {"on the screen: unchanged", 100, 50, {100, 50}},
        {"over the right and top edges", 1000, -30, {976, 0}},
        {"on no monitor: onto the one it is on", 5000, 5000, {976, 720}},
        {"over the left edge", -780, 300, {-752, 300}},
        {"only one member stored: nothing", 10, std::nullopt, {-752, 300}},
    };
    for (const Case& c : cases) {
      restore_main_window_position(shell, c.x, c.y);
      EXPECT_TRUE(settles_at(c.want)) << c.what << ": at " << shell.outer_position("main")->x << ","
                                      << shell.outer_position("main")->y;
    }
    EXPECT_FALSE(main_window_position().window_position_saves_allowed())
        << "the restore's own moves are not saved";
  });
}

}  // namespace
}  // namespace kavlud::app
