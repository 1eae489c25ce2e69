#pragma once
// The native video view on the GTK main thread: a widget of its own that the
// application shell places beneath the remote-view window's transparent web
// view, painting the active session's latest prepared image below the
// page's toolbar inset. All scaling happened on the preparation thread
// (native_view.hpp); a draw only wraps the prepared image in a cairo surface,
// and a redraw asks GTK to draw again only the areas the preparation changed.
//
// Main thread only, except set_native_video_bounds and GlibMainPoster::post.

#include "remote_view/main_thread.hpp"
#include "remote_view/native_view.hpp"
#include "remote_view/remote_window.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavlud::remote_view {

// What the view needs of the shell's remote-view window.
class NativeLayerHost {
 public:
  NativeLayerHost() = default;
  NativeLayerHost(const NativeLayerHost&) = delete;
  NativeLayerHost& operator=(const NativeLayerHost&) = delete;
  virtual ~NativeLayerHost() = default;

  // The GTK window of "remote-view"; "remote-view window is missing" when
  // there is none.
  virtual std::expected<GtkWindow*, std::string> remote_view_window() = 0;
  // Puts `widget` beneath the window's web view (the main child of the
  // window's GtkOverlay, under the transparent web view), taking its
  // floating reference.
  virtual std::expected<void, std::string> place_beneath_web_view(GtkWindow* window, GtkWidget* widget) = 0;
};

// Jobs for the GLib default main context, always run from the loop (never
// inline, also when posted from the main thread). Construct it on the main
// thread.
class GlibMainPoster : public MainThreadPoster {
 public:
  GlibMainPoster() : main_(std::this_thread::get_id()) {}
  bool post(Job job) override;
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

 private:
  std::thread::id main_;
};

inline constexpr std::int32_t kDefaultVideoInset = 39;

class GtkVideoView {
 public:
  GtkVideoView(NativeView& native, NativeLayerHost& host);
  GtkVideoView(const GtkVideoView&) = delete;
  GtkVideoView& operator=(const GtkVideoView&) = delete;
  ~GtkVideoView();

  // Hooks the view into the remote-view window: nothing when already
  // attached to that same open window; otherwise a new widget placed
  // beneath its web view, the open flag set and the shown flag cleared.
  std::expected<void, std::string> attach();
  // Stores the toolbar inset; a change recomputes the widget size.
  void apply_inset(std::int32_t inset);

  [[nodiscard]] GtkWidget* widget() const;
  [[nodiscard]] std::int32_t inset() const;

 private:
  struct Record;
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void on_scale_factor(GObject* object, GParamSpec* spec, gpointer self);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static void on_window_destroyed(GtkWidget* window, gpointer self);
  void read_allocation();
  void paint(cairo_t* cr);
  // The redraw action: the prepared image's changed areas queued for drawing.
  void queue_damage();
  void release(Record& record);

  NativeView& native_;
  NativeLayerHost& host_;
  std::unique_ptr<Record> record_;
};

// Applies sanitised page bounds to the view's inset: on the main thread at
// once, elsewhere through the poster; then posts a redraw. Any thread.
void set_native_video_bounds(NativeView& native, GtkVideoView& view, const VideoBounds& bounds);

}  // namespace kavlud::remote_view
