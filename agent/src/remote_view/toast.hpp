#pragma once
// The remote view's toasts: a small undecorated popup above the remote-view
// window that never takes focus or input, follows the window every 50 ms and
// goes after 3.2 s, when the window is hidden, withdrawn or minimised, or
// when a newer toast replaces it. At most one exists. The message is plain
// text (never markup).
//
// Main thread only, except set_remote_toast.

#include "remote_view/main_thread.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavlud::remote_view {

struct ToastTimings {
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds lifetime{3200};
};

class RemoteToast {
 public:
  // `remote_view_window` answers the remote-view window's GTK window, or
  // null when there is none.
  explicit RemoteToast(std::function<GtkWindow*()> remote_view_window, ToastTimings timings = {});
  RemoteToast(const RemoteToast&) = delete;
  RemoteToast& operator=(const RemoteToast&) = delete;
  ~RemoteToast();

  // Removes the current toast; shows `message` (none: only removes) while
  // the remote-view window is visible.
  void show_toast_popup(const std::optional<std::string>& message, bool screen_hint);
  [[nodiscard]] GtkWidget* current() const { return current_; }

 private:
  struct Follow;
  static gboolean tick(gpointer data);
  void remove();

  std::function<GtkWindow*()> remote_view_window_;
  ToastTimings timings_;
  GtkWidget* current_ = nullptr;  // the popup, held
};

// Where a popup of `popup_w` x `popup_h` goes over a window at (x0, y0) of
// `window_w` x `window_h`: centred, 18 px below the top for a screen hint,
// else 16 px above the bottom (or at the top when the window is too small).
struct ToastPlace {
  int x = 0;
  int y = 0;
  friend bool operator==(const ToastPlace&, const ToastPlace&) = default;
};
[[nodiscard]] ToastPlace toast_position(int x0, int y0, int window_w, int window_h, int popup_w, int popup_h,
                                        bool screen_hint);

// The command body: posts the toast to the main thread and answers null at
// once; fails when the post fails.
[[nodiscard]] std::expected<nlohmann::json, std::string> set_remote_toast(MainThreadPoster& poster,
                                                                          RemoteToast& toast,
                                                                          std::optional<std::string> message,
                                                                          bool screen_hint);

}  // namespace kavlud::remote_view
