#pragma once
// Window operations by window label ("main", "remote-view",
// "file-transfer"), behind an interface so that window rules and state
// machines are tested with a recording fake instead of a window manager.
// The shell implements it on its GTK windows. Every call belongs on the GTK
// main thread (post_to_main_thread from elsewhere).

#include <expected>
#include <string>
#include <string_view>

namespace kavlud::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

// The error of every operation on a label with no window.
inline constexpr std::string_view kWindowUnavailable = "The application window is unavailable";

class WindowOps {
 public:
  WindowOps() = default;
  WindowOps(const WindowOps&) = delete;
  WindowOps& operator=(const WindowOps&) = delete;
  virtual ~WindowOps() = default;

  using Result = std::expected<void, std::string>;

  [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
  virtual Result show(std::string_view label) = 0;
  virtual Result hide(std::string_view label) = 0;
  virtual Result minimize(std::string_view label) = 0;
  virtual Result unminimize(std::string_view label) = 0;
  virtual Result focus(std::string_view label) = 0;
  // Shows, de-iconifies and raises in one step (gtk_window_present).
  virtual Result present(std::string_view label) = 0;
  // Closes as the user would: the window-event handler may refuse it.
  virtual Result close(std::string_view label) = 0;
  virtual Result set_fullscreen(std::string_view label, bool fullscreen) = 0;
  virtual Result set_title(std::string_view label, std::string_view title) = 0;
  // Inner (content) size in logical pixels.
  virtual Result set_size(std::string_view label, WindowSize size) = 0;
  // Outer position on the screen.
  virtual Result set_position(std::string_view label, WindowPosition position) = 0;
  virtual Result set_always_on_top(std::string_view label, bool on_top) = 0;
  // Starts a move with the pointer as the user's drag would.
  virtual Result start_dragging(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<WindowPosition, std::string> outer_position(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<WindowSize, std::string> inner_size(std::string_view label) = 0;
};

}  // namespace kavlud::shell
