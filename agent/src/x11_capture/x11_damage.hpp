#pragma once
// The X server's own reports of a changed screen (the DAMAGE extension), so
// the capture looks as soon as something is drawn instead of at its next
// tick. One watch holds a connection and a thread of its own: the thread
// waits for the damage events of one screen's root window, clears the
// damage on the server (and waits until the server has done so), and only
// then calls the report when the damage touches the watched area. An image
// requested after a report therefore holds every drawing that report
// covers, and whatever is drawn later is reported again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  void set_area(const X11Display& area);

 private:
  X11DamageWatch(XcbConnection connection, std::uint32_t damage, std::uint8_t first_event, int wake_fd,
                 const X11Display& area, std::function<void()> report);

  void run();
  // Whether a damage rectangle in root coordinates touches the watched area.
  [[nodiscard]] bool touches_area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);

  XcbConnection connection_;
  std::uint32_t damage_ = 0;
  std::uint8_t first_event_ = 0;
  int wake_fd_ = -1;  // an eventfd that ends the thread's wait
  std::atomic<bool> stopping_{false};
  std::mutex area_mutex_;
  X11Display area_;  // guarded by area_mutex_
  std::function<void()> report_;
  NamedThread thread_;
};

}  // namespace kavlud::x11_capture
