#include "remote_view/window_position.hpp"

#include "common/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace kavlud::remote_view {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kGrip = 48;

std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

std::uint64_t system_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

ScreenPoint clamp_to_monitor(ScreenPoint saved, ScreenPoint size, const ScreenRect& m) {
  const std::int64_t x_low = std::int64_t{m.x} - size.x + kGrip;
  const std::int64_t x_high = std::int64_t{m.x} + m.width - kGrip;
  const std::int64_t y_low = m.y;
  const std::int64_t y_high = std::int64_t{m.y} + m.height - kGrip;
  ScreenPoint out;
  out.x = x_low <= x_high ? to_i32(std::clamp<std::int64_t>(saved.x, x_low, x_high))
                          : to_i32(std::int64_t{m.x} + (std::int64_t{m.width} - size.x) / 2);
  out.y = y_low <= y_high ? to_i32(std::clamp<std::int64_t>(saved.y, y_low, y_high)) : m.y;
  return out;
}

std::optional<ScreenRect> best_monitor(ScreenPoint saved, ScreenPoint size, const std::vector<ScreenRect>& monitors) {
  std::optional<ScreenRect> best;
  std::int64_t best_area = 0;
  for (const ScreenRect& m : monitors) {
    const std::int64_t area = overlap(saved.x, std::int64_t{saved.x} + size.x, m.x, std::int64_t{m.x} + m.width) *
                              overlap(saved.y, std::int64_t{saved.y} + size.y, m.y, std::int64_t{m.y} + m.height);
    if (area > 0 && area >= best_area) {
      best = m;
      best_area = area;
    }
  }
  return best;
}

WindowPositionState::WindowPositionState(std::function<std::uint64_t()> now_ms, WindowPositionTimings timings)
    : now_ms_(now_ms ? std::move(now_ms) : std::function<std::uint64_t()>(&system_now_ms)), timings_(timings) {}

std::uint64_t WindowPositionState::now() const { return now_ms_(); }

bool WindowPositionState::window_position_saves_allowed() const { return now() >= deadline_.load(); }

void WindowPositionState::suppress_saves_for(std::chrono::milliseconds span) {
  const std::uint64_t now_ms = now();
  const auto add = static_cast<std::uint64_t>(std::max<std::int64_t>(0, span.count()));
  const std::uint64_t target =
      now_ms > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : now_ms + add;
  std::uint64_t current = deadline_.load();
  while (current < target && !deadline_.compare_exchange_weak(current, target)) {
  }
}

void WindowPositionState::schedule_window_position_save(
    const asio::any_io_executor& executor, std::function<bool()> uses_x11,
    std::function<asio::awaitable<std::optional<ScreenPoint>>()> read_position, std::function<void(ScreenPoint)> persist) {
  if (!window_position_saves_allowed() || !uses_x11()) return;
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  auto task = [](WindowPositionState* self, std::uint64_t g, std::function<bool()> x11,
                 std::function<asio::awaitable<std::optional<ScreenPoint>>()> read,
                 std::function<void(ScreenPoint)> store) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, self->timings_.save_delay);
    co_await timer.async_wait(asio::use_awaitable);
    // A later move, or a suppression that began meanwhile, wins.
    if (self->generation_.load() != g || !self->window_position_saves_allowed() || !x11()) co_return;
    const std::optional<ScreenPoint> position = co_await read();
    if (position) store(*position);
  };
  spawn(executor, "agent", task(this, generation, std::move(uses_x11), std::move(read_position), std::move(persist)));
}

void WindowPositionState::restore_window_position(MainWindowGeometry& window, std::optional<std::int32_t> x,
                                                  std::optional<std::int32_t> y) {
  if (!x || !y) return;
  suppress_saves_for(timings_.restore_suppression);
  const ScreenPoint saved{*x, *y};
  const auto size = window.outer_size();
  if (!size) {
    (void)window.set_position(saved);
    return;
  }
  auto monitors = window.monitors();
  std::optional<ScreenRect> monitor = best_monitor(saved, *size, monitors ? *monitors : std::vector<ScreenRect>{});
  if (!monitor) {
    auto current = window.current_monitor();
    if (!current || !*current) {
      (void)window.set_position(saved);
      return;
    }
    monitor = **current;
  }
  (void)window.set_position(clamp_to_monitor(saved, *size, *monitor));
}

}  // namespace kavlud::remote_view
