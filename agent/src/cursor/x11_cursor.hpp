#pragma once
// The host's pointer as the viewer draws it: a QueryPointer and the XFIXES
// name of the cursor being shown, on one X connection kept open for the
// whole process behind its own lock, relative to the capture area.

#include "input/capture_area.hpp"
#include "host_session/host_capture_threads.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavlud::cursor {

class X11CursorPoller {
 public:
  // `display_name` empty: $DISPLAY. `is_wayland` true: the portal captures,
  // and every poll answers "none", hidden, without touching X.
  explicit X11CursorPoller(std::string display_name = {}, std::function<bool()> is_wayland = {});
  X11CursorPoller(const X11CursorPoller&) = delete;
  X11CursorPoller& operator=(const X11CursorPoller&) = delete;
  ~X11CursorPoller();

  // The update for `area`, or nothing when the X server cannot be asked or
  // no area is set. Thread-safe (polls take turns on the connection).
  [[nodiscard]] std::optional<host_session::CursorUpdate> poll(const input::CaptureArea& area);

 private:
  struct Connection;
  std::string display_name_;
  std::function<bool()> is_wayland_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_; opened on first need
};

// The process-wide poller on the default display.
[[nodiscard]] X11CursorPoller& x11_cursor_poller();

// poll on the process-wide poller.
[[nodiscard]] std::optional<host_session::CursorUpdate> poll_x11_cursor(const input::CaptureArea& area);

// The relay cursor poll's source: the capture area of `store` and `poller`.
[[nodiscard]] std::shared_ptr<host_session::HostCursorSource> make_host_cursor_source(X11CursorPoller& poller,
                                                                        input::CaptureAreaStore& store);

}  // namespace kavlud::cursor
