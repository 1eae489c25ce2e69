#include "remote_view/window_position.hpp"

#include "common/runtime.hpp"
#include "common/tests/test_time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavlud::remote_view {
namespace {

using namespace std::chrono_literals;

class FakeMainWindow : public MainWindowGeometry {
 public:
  std::expected<ScreenPoint, std::string> outer_position() override { return position; }
  std::expected<ScreenPoint, std::string> outer_size() override {
    if (!size) return std::unexpected("no size");
    return *size;
  }
  std::expected<std::vector<ScreenRect>, std::string> monitors() override {
    if (!monitor_list) return std::unexpected("no monitors");
    return *monitor_list;
  }
  std::expected<std::optional<ScreenRect>, std::string> current_monitor() override { return current; }
  std::expected<void, std::string> set_position(ScreenPoint p) override {
    position = p;
    ++moves;
    return {};
  }

  ScreenPoint position;
  std::optional<ScreenPoint> size = ScreenPoint{800, 600};
  std::optional<std::vector<ScreenRect>> monitor_list = std::vector<ScreenRect>(1, ScreenRect{0, 0, 1920, 1080});
  std::optional<ScreenRect> current;
  int moves = 0;
};

TEST(WindowPosition, RestoreClampsOntoTheBestMonitor) {
  struct Case {
    const char* name;
    ScreenPoint saved;
    std::vector<ScreenRect> monitors;
    std::optional<ScreenRect> current;
    ScreenPoint want;
  };
  const ScreenRect left{0, 0, 1920, 1080};
  const ScreenRect right{1920, 0, 1920, 1080};
  const Case cases[] = {
      {"overlapping, pulled in", {1900, -30}, {left}, {}, {1872, 0}},
      {"inside stays", {100, 100}, {left}, {}, {100, 100}},
      {"half on each: the later monitor", {1520, 100}, {left, right}, {}, {1520, 100}},
      {"gone monitor: the current one", {5000, 3000}, {left}, right, {3792, 1032}},
      {"nothing to clamp to", {5000, 3000}, {left}, {}, {5000, 3000}},
      {"a monitor under 48 px high", {10, 10}, {{0, 0, 1920, 40}}, {}, {10, 0}},
  };
  for (const auto& c : cases) {
    FakeMainWindow window;
    window.monitor_list = c.monitors;
    window.current = c.current;
    WindowPositionState state([] { return std::uint64_t{1'000'000}; });
    state.restore_window_position(window, c.saved.x, c.saved.y);
    EXPECT_EQ(window.position, c.want) << c.name;
    // The restore's own moves are never saved.
    EXPECT_FALSE(state.window_position_saves_allowed()) << c.name;
    EXPECT_EQ(state.deadline(), 1'000'500U);
  }
  // Only one member stored: nothing.
  FakeMainWindow window;
  WindowPositionState state;
  state.restore_window_position(window, 5, std::nullopt);
  EXPECT_EQ(window.moves, 0);
  // No size: the saved position unchanged.
  window.size.reset();
  state.restore_window_position(window, 5000, -5000);
  EXPECT_EQ(window.position, (ScreenPoint{5000, -5000}));
}

TEST(WindowPosition, EmptyClampRangesAreGuarded) {
  // A window and monitor 80 px wide together: centred instead of an empty clamp.
  EXPECT_EQ(clamp_to_monitor({500, 10}, {40, 30}, {0, 0, 40, 1000}), (ScreenPoint{0, 10}));
  EXPECT_EQ(clamp_to_monitor({500, 10}, {20, 30}, {100, 0, 60, 20}), (ScreenPoint{120, 0}));
}

TEST(WindowPosition, SuppressionDeadlineOnlyRises) {
  std::uint64_t now = 10'000;
  WindowPositionState state([&] { return now; });
  EXPECT_TRUE(state.window_position_saves_allowed());
  state.suppress_saves_for(1200ms);
  state.suppress_saves_for(500ms);
  EXPECT_EQ(state.deadline(), 11'200U);
  now += 200;
  EXPECT_FALSE(state.window_position_saves_allowed());  // a move 200 ms after showing
  now += 1100;
  EXPECT_TRUE(state.window_position_saves_allowed());  // 1,300 ms after
}

TEST(WindowPosition, MovesAreSavedOnceWithTheLastPositionAndOnlyOnX11) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  WindowPositionState state({}, WindowPositionTimings{.save_delay = 30ms});
  std::mutex mutex;
  std::vector<ScreenPoint> saved;
  std::atomic<std::int32_t> x{0};
  auto read = [&]() -> boost::asio::awaitable<std::optional<ScreenPoint>> { co_return ScreenPoint{x.load(), 7}; };
  auto persist = [&](ScreenPoint p) {
    std::lock_guard lock(mutex);
    saved.push_back(p);
  };
  for (int i = 1; i <= 5; ++i) {
    x = i * 10;
    state.schedule_window_position_save(runtime.executor(), [] { return true; }, read, persist);
  }
  const auto saved_count = [&] {
    std::lock_guard lock(mutex);
    return saved.size();
  };
  ASSERT_TRUE(kavlud::testing::eventually_within([&] { return saved_count() >= 1; }));
  std::this_thread::sleep_for(100ms);  // time for saves that should not come
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0], (ScreenPoint{50, 7}));
  }
  // A delay that a busy machine cannot let pass between the two calls below.
  WindowPositionState slower({}, WindowPositionTimings{.save_delay = 300ms});
  // Wayland: never saved.
  slower.schedule_window_position_save(runtime.executor(), [] { return false; }, read, persist);
  // A suppression that starts during the delay cancels the save.
  slower.schedule_window_position_save(runtime.executor(), [] { return true; }, read, persist);
  slower.suppress_saves_for(1000ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(saved_count(), 1U);
}

}  // namespace
}  // namespace kavlud::remote_view
