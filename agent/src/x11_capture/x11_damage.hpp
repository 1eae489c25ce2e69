#pragma once
// The X server's own reports of a changed screen (the DAMAGE extension), so
// the capture looks as soon as something is drawn instead of at its next
// tick. One watch holds a connection and a thread of its own: the thread
// waits for the damage events of one screen's root window, clears the
// damage on the server (and waits until the server has done so), and only
// then calls the report when the damage touches the watched area. An image
// requested after a report therefore holds every drawing that report
// covers, and whatever is drawn later is reported again. The watch also
// keeps which rows of the area the reports named, until the capture takes
// them for its next look.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/named_thread.hpp"
#include "x11_capture/x11_grabber.hpp"
#include "x11_capture/xcb_connection.hpp"

namespace kavlud::x11_capture {

class X11DamageWatch {
 public:
  // Connects to `display_name` (empty: $DISPLAY) and watches the root of
  // `area`'s screen for drawing from now on (call it before the first grab). Fails naming the call ("xcb_damage_query_version: the
  // X server has no DAMAGE extension", "xcb_damage_create: …", "eventfd: …").
  [[nodiscard]] static std::expected<std::unique_ptr<X11DamageWatch>, std::string> start(
      const std::string& display_name, const X11Display& area, std::function<void()> report);

  X11DamageWatch(const X11DamageWatch&) = delete;
  X11DamageWatch& operator=(const X11DamageWatch&) = delete;
  // Stops the thread; no report runs after this returns.
  ~X11DamageWatch();

  // The part of the screen whose damage is reported, after a layout change.
  // The rows kept so far are forgotten: the next take cannot name them.
  void set_area(const X11Display& area);

  // The area's rows named by the reports made since the last call, as
  // video::ScreenCapturer::take_reported_rows gives them: false when the
  // watch cannot say (more separate places than it keeps, a new area, or
  // the watch ended).
  [[nodiscard]] bool take_rows(std::vector<video::RowSpan>& rows);

 private:
  // The most separate row spans kept between two takes; more than that and
  // the next take says it cannot name them.
  static constexpr std::size_t kMostSpans = 16;
  struct KeptRows {
    std::array<video::RowSpan, kMostSpans> spans{};
    std::size_t count = 0;
    bool unknown = false;
    // Adds `span`, merged with the spans it overlaps or touches.
    void add(video::RowSpan span);
  };

  X11DamageWatch(XcbConnection connection, std::uint32_t damage, std::uint8_t first_event, int wake_fd,
                 const X11Display& area, std::function<void()> report);

  void run();
  // The rows of the watched area a damage rectangle in root coordinates
  // covers; none when it does not touch the area.
  [[nodiscard]] std::optional<video::RowSpan> rows_in_area(std::int32_t x, std::int32_t y, std::uint32_t w,
                                                           std::uint32_t h);

  XcbConnection connection_;
  std::uint32_t damage_ = 0;
  std::uint8_t first_event_ = 0;
  int wake_fd_ = -1;  // an eventfd that ends the thread's wait
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};  // the thread returned: reports have stopped
  std::mutex area_mutex_;
  X11Display area_;  // guarded by area_mutex_
  KeptRows kept_;    // guarded by area_mutex_
  std::function<void()> report_;
  NamedThread thread_;
};

}  // namespace kavlud::x11_capture
