#pragma once
// The window operations the remote-view window needs of the application
// shell, on windows found by label ("main", "remote-view"). Every call runs
// on the GTK main thread; the state machine carries its calls there and
// awaits them. The shell implements this over its own windows; tests use a
// fake that needs no window manager.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kavlud::remote_view {

inline constexpr std::string_view kMainWindow = "main";

struct WebWindowOptions {
  std::string label;
  std::string url;    // of an embedded page, "remote.html?..."
  std::string title;
  int width = 1280;   // inner size, logical pixels
  int height = 800;
  int min_width = 640;
  int min_height = 480;
  bool hidden = true;       // shown only by the presentation
  bool transparent = true;  // window and web view background
};

enum class WindowEvent { resized, moved, close_requested };

class WindowOps {
 public:
  // Called on the main thread for each event of a created window; answers
  // whether a close request is vetoed.
  using EventHandler = std::function<bool(WindowEvent)>;

  WindowOps() = default;
  WindowOps(const WindowOps&) = delete;
  WindowOps& operator=(const WindowOps&) = delete;
  virtual ~WindowOps() = default;

  [[nodiscard]] virtual bool exists(std::string_view label) = 0;
  // Fails with "<label> window already exists" when one exists.
  virtual std::expected<void, std::string> create(const WebWindowOptions& window_options, EventHandler handler) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_maximized(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) = 0;
  // Asks the window to close, as the desktop's close button does; the
  // window's handler may veto it. Errors are ignored.
  virtual void request_close(std::string_view label) = 0;
  // Evaluates a script in the window's web view; result and errors ignored.
  virtual void evaluate_script(std::string_view label, std::string_view script) = 0;
};

}  // namespace kavlud::remote_view
