#pragma once
// The main window's saved position: moves are saved debounced by 300 ms
// (X11 only), moves the program makes itself fall inside a suppression
// deadline and are not saved, and a restore pulls the saved position onto a
// monitor so that the window can still be grabbed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::remote_view {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// What the restore needs of the main window (main thread, physical pixels).
class MainWindowGeometry {
 public:
  virtual ~MainWindowGeometry() = default;
  virtual std::expected<ScreenPoint, std::string> outer_position() = 0;
  virtual std::expected<ScreenPoint, std::string> outer_size() = 0;  // width, height
  virtual std::expected<std::vector<ScreenRect>, std::string> monitors() = 0;
  // The monitor the window is on now; none when there is none.
  virtual std::expected<std::optional<ScreenRect>, std::string> current_monitor() = 0;
  virtual std::expected<void, std::string> set_position(ScreenPoint position) = 0;
};

// Where a window of `size` saved at `saved` goes: onto the monitor it
// overlaps most (the later one on a tie), else the one it is on, clamped so
// that 48 px stay on the monitor sideways and its top edge stays on it at
// least 48 px above the bottom. A clamp range that is empty (a monitor under
// 48 px high, or widths adding up to under 96 px) centres the window on the
// monitor in that direction, or puts its top edge at the monitor's.
[[nodiscard]] ScreenPoint clamp_to_monitor(ScreenPoint saved, ScreenPoint size, const ScreenRect& monitor);
[[nodiscard]] std::optional<ScreenRect> best_monitor(ScreenPoint saved, ScreenPoint size,
                                                     const std::vector<ScreenRect>& monitors);

struct WindowPositionTimings {
  std::chrono::milliseconds save_delay{300};
  std::chrono::milliseconds restore_suppression{500};
  std::chrono::milliseconds show_suppression{1200};
};

class WindowPositionState {
 public:
  // `now_ms`: milliseconds since the Unix epoch; tests pass their own.
  explicit WindowPositionState(std::function<std::uint64_t()> now_ms = {}, WindowPositionTimings timings = {});

  [[nodiscard]] bool window_position_saves_allowed() const;
  // Raises the suppression deadline to now + `span` (saturating); never lowers it.
  void suppress_saves_for(std::chrono::milliseconds span);
  [[nodiscard]] std::uint64_t deadline() const { return deadline_.load(); }
  [[nodiscard]] const WindowPositionTimings& timings() const { return timings_; }

  // A move of the main window: unless suppressed or not on X11, starts the
  // delayed save on `executor`. `read_position` reads the window's outer
  // position on the main thread; `persist` stores it (persist_window_position).
  void schedule_window_position_save(
      const boost::asio::any_io_executor& executor, std::function<bool()> uses_x11,
      std::function<boost::asio::awaitable<std::optional<ScreenPoint>>()> read_position,
      std::function<void(ScreenPoint)> persist);

  // Applies a saved position (main thread); nothing unless both are stored.
  void restore_window_position(MainWindowGeometry& window, std::optional<std::int32_t> x,
                               std::optional<std::int32_t> y);

 private:
  std::uint64_t now() const;

  // The clock: tests pass their own; the program leaves the system clock.
  std::function<std::uint64_t()> now_ms_;
  WindowPositionTimings timings_;
  std::atomic<std::uint64_t> deadline_{0};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kavlud::remote_view
