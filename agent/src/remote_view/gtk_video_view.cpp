#include "remote_view/gtk_video_view.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kavlud::remote_view {

bool GlibMainPoster::post(Job job) {
  auto* heap = new Job(std::move(job));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Job*>(data); });
  const guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id != 0;
}

struct GtkVideoView::Record {
  GtkWindow* window = nullptr;  // held references
  GtkWidget* area = nullptr;
  std::int32_t inset = kDefaultVideoInset;
  std::uint64_t generation = 0;
  std::uint64_t painted_version = 0;  // of the prepared image last painted
  bool first_paint = false;
  NativeLayout layout;
  gulong size_handler = 0;
  gulong scale_handler = 0;
  gulong draw_handler = 0;
  gulong destroy_handler = 0;
};

namespace {

int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

}  // namespace

GtkVideoView::GtkVideoView(NativeView& native, NativeLayerHost& host) : native_(native), host_(host) {
  native_.set_redraw_action([this] { queue_damage(); });
}

GtkVideoView::~GtkVideoView() {
  native_.set_redraw_action({});
  if (record_) release(*record_);
}

void GtkVideoView::release(Record& r) {
  // A destroyed widget has dropped its handlers already.
  const auto disconnect = [](gpointer instance, gulong handler) {
    if (handler != 0 && g_signal_handler_is_connected(instance, handler)) g_signal_handler_disconnect(instance, handler);
  };
  if (r.area != nullptr) {
    disconnect(r.area, r.size_handler);
    disconnect(r.area, r.scale_handler);
    disconnect(r.area, r.draw_handler);
    g_object_unref(r.area);
  }
  if (r.window != nullptr) {
    disconnect(r.window, r.destroy_handler);
    g_object_unref(r.window);
  }
  r.area = nullptr;
  r.window = nullptr;
}

GtkWidget* GtkVideoView::widget() const { return record_ ? record_->area : nullptr; }
std::int32_t GtkVideoView::inset() const { return record_ ? record_->inset : kDefaultVideoInset; }

std::expected<void, std::string> GtkVideoView::attach() {
  auto window = host_.remote_view_window();
  if (!window) return std::unexpected(window.error());
  if (record_ && record_->window == *window && native_.is_open()) return {};

  GtkWidget* area = gtk_drawing_area_new();
  g_object_ref_sink(area);
  if (auto placed = host_.place_beneath_web_view(*window, area); !placed) {
    g_object_unref(area);
    return std::unexpected(placed.error());
  }
  auto record = std::make_unique<Record>();
  record->window = GTK_WINDOW(g_object_ref(*window));
  record->area = area;
  record->generation = native_.generation();
  record->size_handler = g_signal_connect(area, "size-allocate", G_CALLBACK(&GtkVideoView::on_size_allocate), this);
  record->scale_handler =
      g_signal_connect(area, "notify::scale-factor", G_CALLBACK(&GtkVideoView::on_scale_factor), this);
  record->draw_handler = g_signal_connect(area, "draw", G_CALLBACK(&GtkVideoView::on_draw), this);
  record->destroy_handler =
      g_signal_connect(*window, "destroy", G_CALLBACK(&GtkVideoView::on_window_destroyed), this);
  if (record_) release(*record_);
  record_ = std::move(record);
  gtk_widget_show(area);

  native_.set_shown(false);
  native_.set_open(true);
  read_allocation();
  return {};
}

void GtkVideoView::apply_inset(std::int32_t inset) {
  if (!record_ || record_->inset == inset) return;
  record_->inset = inset;
  read_allocation();
}

void GtkVideoView::read_allocation() {
  if (!record_) return;
  GtkWidget* area = record_->area;
  const int scale = scale_of(area);
  const int width = std::max(1, gtk_widget_get_allocated_width(area));
  const int height = std::max(1, gtk_widget_get_allocated_height(area) - record_->inset);
  // Before the first allocation GTK reports 1 x 1: nothing to prepare yet.
  if (!gtk_widget_get_realized(area) && gtk_widget_get_allocated_width(area) <= 1) return;
  native_.set_widget_size(static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale));
}

void GtkVideoView::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<GtkVideoView*>(self)->read_allocation();
}

void GtkVideoView::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkVideoView*>(self)->read_allocation();
}

void GtkVideoView::on_window_destroyed(GtkWidget* window, gpointer self) {
  auto* view = static_cast<GtkVideoView*>(self);
  if (!view->record_ || GTK_WIDGET(view->record_->window) != window) return;
  view->native_.set_open(false);
  view->native_.set_shown(false);
  view->native_.invalidate_native_frame();
}

gboolean GtkVideoView::on_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* view = static_cast<GtkVideoView*>(self);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const int inset = view->inset();
  cairo_save(cr);
  cairo_rectangle(cr, 0, inset, width, std::max(height - inset, 0));
  cairo_clip(cr);
  cairo_translate(cr, 0, inset);
  view->paint(cr);
  cairo_restore(cr);
  return TRUE;
}

void GtkVideoView::queue_damage() {
  if (!record_) return;
  GtkWidget* area = record_->area;
  const auto damage = native_.take_prepared_damage();
  if (!damage) {
    gtk_widget_queue_draw(area);
    return;
  }
  // Device pixels of the video area to the widget's own, rounded outwards.
  const int scale = scale_of(area);
  const int inset = record_->inset;
  for (const PictureRect& r : *damage) {
    const auto x0 = static_cast<int>(r.x) / scale;
    const auto y0 = static_cast<int>(r.y) / scale;
    const int x1 = (static_cast<int>(r.x + r.width) + scale - 1) / scale;
    const int y1 = (static_cast<int>(r.y + r.height) + scale - 1) / scale;
    gtk_widget_queue_draw_area(area, x0, y0 + inset, x1 - x0, y1 - y0);
  }
}

void GtkVideoView::paint(cairo_t* cr) {
  const auto paint_black = [cr] {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  };
  if (!native_.is_shown() || !record_) {
    paint_black();
    return;
  }
  Record& r = *record_;
  const int scale = scale_of(r.area);
  const std::uint64_t generation = native_.generation();
  if (r.generation != generation) {
    r.first_paint = false;
    r.painted_version = 0;
    r.generation = generation;
  }
  bool painted = false;
  bool fresh = false;
  NativeLayout layout;
  (void)native_.paint_prepared([&](const PreparedView& view) {
    if (view.generation != r.generation || view.layout.viewport_width == 0) return;
    const auto w = static_cast<int>(view.layout.viewport_width);
    const auto h = static_cast<int>(view.layout.viewport_height);
    // The image stays the preparation's: the surface only lends its bytes
    // for this paint and is finished before the lock goes.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(view.pixels)), CAIRO_FORMAT_RGB24, w, h, w * 4);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_set_device_scale(surface, scale, scale);
      // Black where the image does not reach (a view grown before its next
      // preparation), the image over the rest.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      double x1 = 0;
      double y1 = 0;
      double x2 = 0;
      double y2 = 0;
      cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
      cairo_rectangle(cr, x1, y1, x2 - x1, y2 - y1);
      cairo_rectangle(cr, 0, 0, static_cast<double>(w) / scale, static_cast<double>(h) / scale);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_fill(cr);
      cairo_set_source_surface(cr, surface, 0, 0);
      cairo_paint(cr);
      painted = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
      cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    fresh = view.version != r.painted_version;
    r.painted_version = view.version;
    layout = view.layout;
  });
  if (!painted) {
    paint_black();
    return;
  }
  if (fresh) native_.note_native_frame_painted();
  if (!r.first_paint) {
    r.first_paint = true;
    native_.emit_relay_native_frame(layout.frame_width, layout.frame_height);
  }
  if (auto published = native_.publish_layout(layout, static_cast<double>(scale))) {
    native_.emit_to_remote_view("native-video-layout", *published);
  }
}

void set_native_video_bounds(NativeView& native, GtkVideoView& view, const VideoBounds& bounds) {
  const std::int32_t inset = native_video_inset(bounds);
  const auto poster = native.poster();
  if (poster && poster->on_main_thread()) {
    view.apply_inset(inset);
  } else if (poster) {
    (void)poster->post([&view, inset] { view.apply_inset(inset); });
  }
  native.post_redraw();
}

}  // namespace kavlud::remote_view
