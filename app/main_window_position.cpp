#include "app/main_window_position.hpp"

#include <gtk/gtk.h>

namespace kavlud::app {
namespace {

using remote_view::ScreenPoint;
using remote_view::ScreenRect;

ScreenRect rect_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

}  // namespace

GtkWindow* shell_toplevel(shell::Shell& shell, std::string_view label) {
  GtkWidget* base = shell.base_widget(label);
  if (base == nullptr) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(base);
  return top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

remote_view::WindowPositionState& main_window_position() {
  static remote_view::WindowPositionState state;
  return state;
}

std::expected<ScreenPoint, std::string> ShellWindowGeometry::outer_position() {
  auto position = shell_.outer_position(label_);
  if (!position) return std::unexpected(position.error());
  return ScreenPoint{position->x, position->y};
}

std::expected<ScreenPoint, std::string> ShellWindowGeometry::outer_size() {
  GtkWindow* window = shell_toplevel(shell_, label_);
  if (window == nullptr) return std::unexpected(std::string(shell::kWindowUnavailable));
  // With a window on the screen its frame counts; before that, its size.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    if (frame.width > 0 && frame.height > 0) return ScreenPoint{frame.width, frame.height};
  }
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return ScreenPoint{width, height};
}

std::expected<std::vector<ScreenRect>, std::string> ShellWindowGeometry::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("No display"));
  std::vector<ScreenRect> list;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != nullptr) list.push_back(rect_of(monitor));
  }
  return list;
}

std::expected<std::optional<ScreenRect>, std::string> ShellWindowGeometry::current_monitor() {
  GtkWindow* window = shell_toplevel(shell_, label_);
  if (window == nullptr) return std::unexpected(std::string(shell::kWindowUnavailable));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_display_get_default();
  if (gdk == nullptr || display == nullptr) return std::optional<ScreenRect>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) return std::optional<ScreenRect>{};
  return std::optional<ScreenRect>(rect_of(monitor));
}

std::expected<void, std::string> ShellWindowGeometry::set_position(ScreenPoint position) {
  return shell_.set_position(label_, {position.x, position.y});
}

void restore_main_window_position(shell::Shell& shell, std::optional<std::int32_t> x, std::optional<std::int32_t> y) {
  ShellWindowGeometry window(shell, "main");
  main_window_position().restore_window_position(window, x, y);
}

}  // namespace kavlud::app
