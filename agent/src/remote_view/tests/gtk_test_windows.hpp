#pragma once
// Real GTK windows for the gui tests, standing in for the shell's web-view
// windows: each window's content is a GtkOverlay whose overlay child (a
// transparent drawing area) takes the web view's place, so the native video
// view goes beneath it as the shell will place it. Main thread only.

#include "remote_view/gtk_video_view.hpp"
#include "remote_view/window_ops.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kavlud::remote_view::testing {

class GtkTestWindows : public WindowOps, public NativeLayerHost {
 public:
  struct Entry {
    GtkWindow* window = nullptr;
    GtkWidget* overlay = nullptr;
    EventHandler handler;
    std::vector<std::string> scripts;
  };

  ~GtkTestWindows() override {
    auto copy = windows;
    for (auto& [label, entry] : copy) gtk_widget_destroy(GTK_WIDGET(entry.window));
  }

  // Called when a window is destroyed, with its label.
  std::function<void(const std::string&)> on_destroyed;

  bool exists(std::string_view label) override { return windows.contains(std::string(label)); }

  std::expected<void, std::string> create(const WebWindowOptions& window_options, EventHandler handler) override {
    if (exists(window_options.label)) return std::unexpected(window_options.label + " window already exists");
    ++creations;
    Entry entry;
    entry.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(entry.window, window_options.title.c_str());
    gtk_window_set_default_size(entry.window, window_options.width, window_options.height);
    GdkGeometry geometry{};
    geometry.min_width = window_options.min_width;
    geometry.min_height = window_options.min_height;
    gtk_window_set_geometry_hints(entry.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_move(entry.window, 0, 0);
    entry.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(entry.window), entry.overlay);
    GtkWidget* page = gtk_drawing_area_new();  // the transparent web page
    gtk_overlay_add_overlay(GTK_OVERLAY(entry.overlay), page);
    gtk_widget_show(page);
    gtk_widget_show(entry.overlay);
    entry.handler = std::move(handler);
    const std::string label = window_options.label;
    windows[label] = entry;
    // The desktop's close button: vetoed here, as the shell vetoes it for
    // this window; tests deliver close requests through request_close.
    g_signal_connect(entry.window, "delete-event", G_CALLBACK(&GtkTestWindows::on_delete), this);
    auto* data = new Destroyed{this, label};
    g_signal_connect_data(entry.window, "destroy", G_CALLBACK(&GtkTestWindows::on_destroy), data,
                          &GtkTestWindows::free_destroyed, GConnectFlags{});
    if (!window_options.hidden) gtk_widget_show(GTK_WIDGET(entry.window));
    return {};
  }

  std::expected<bool, std::string> is_visible(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return std::unexpected("no window");
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  }
  std::expected<bool, std::string> is_minimized(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return std::unexpected("no window");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  std::expected<bool, std::string> is_maximized(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return std::unexpected("no window");
    return static_cast<bool>(gtk_window_is_maximized(w));
  }
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    return with(label, [&](GtkWindow* w) { gtk_window_set_title(w, std::string(title).c_str()); });
  }
  std::expected<void, std::string> show(std::string_view label) override {
    return with(label, [](GtkWindow* w) {
      gtk_widget_show(GTK_WIDGET(w));
      gtk_window_move(w, 0, 0);
    });
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    return with(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    return with(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  std::expected<void, std::string> minimize(std::string_view label) override {
    return with(label, [](GtkWindow* w) { gtk_window_iconify(w); });
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    return with(label, [](GtkWindow* w) { gtk_window_present(w); });
  }
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
    return with(label, [on](GtkWindow* w) { on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); });
  }
  void request_close(std::string_view label) override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return;
    const bool veto = it->second.handler && it->second.handler(WindowEvent::close_requested);
    if (!veto) gtk_widget_destroy(GTK_WIDGET(it->second.window));
  }
  void evaluate_script(std::string_view label, std::string_view script) override {
    auto it = windows.find(std::string(label));
    if (it != windows.end()) it->second.scripts.emplace_back(script);
  }

  std::expected<GtkWindow*, std::string> remote_view_window() override {
    auto* w = find(kRemoteViewWindow);
    if (w == nullptr) return std::unexpected("remote-view window is missing");
    return w;
  }
  std::expected<void, std::string> place_beneath_web_view(GtkWindow* window, GtkWidget* widget) override {
    for (auto& [label, entry] : windows) {
      if (entry.window != window) continue;
      if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(entry.overlay)); old != nullptr) {
        gtk_container_remove(GTK_CONTAINER(entry.overlay), old);
      }
      gtk_container_add(GTK_CONTAINER(entry.overlay), widget);
      return {};
    }
    return std::unexpected("remote-view GTK content is missing");
  }

  std::map<std::string, Entry> windows;
  int creations = 0;

 private:
  struct Destroyed {
    GtkTestWindows* self;
    std::string label;
  };
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* d = static_cast<Destroyed*>(data);
    d->self->windows.erase(d->label);
    if (d->self->on_destroyed) d->self->on_destroyed(d->label);
  }
  static void free_destroyed(gpointer data, GClosure*) { delete static_cast<Destroyed*>(data); }

  GtkWindow* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.window;
  }
  template <class F>
  std::expected<void, std::string> with(std::string_view label, F f) {
    auto* w = find(label);
    if (w == nullptr) return std::unexpected("no window");
    f(w);
    return {};
  }
};

}  // namespace kavlud::remote_view::testing
