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
  cairo_surface_t* surface = nullptr;
  int state = 0;  // 0 no surface, 1 surface ready
  std::uint64_t generation = 0;
  bool first_paint = false;
  NativeLayout layout;
  gulong size_handler = 0;
  gulong scale_handler = 0;
  gulong draw_handler = 0;
  gulong destroy_handler = 0;
};

namespace {

const cairo_user_data_key_t kPixelsKey{};

int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

}  // namespace

GtkVideoView::GtkVideoView(NativeView& native, NativeLayerHost& host) : native_(native), host_(host) {
  native_.set_redraw_action([this] {
    if (record_) gtk_widget_queue_draw(record_->area);
  });
}

GtkVideoView::~GtkVideoView() {
  native_.set_redraw_action({});
  if (record_) release(*record_);
}

void GtkVideoView::release(Record& r) {
  if (r.surface != nullptr) cairo_surface_destroy(r.surface);
  r.surface = nullptr;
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

void GtkVideoView::paint(cairo_t* cr) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (!native_.is_shown()) return;
  const int scale = record_ ? scale_of(record_->area) : 1;
  const std::uint64_t generation = native_.generation();
  auto image = native_.take_prepared();
  if (!record_) return;
  Record& r = *record_;
  if (r.generation != generation) {
    if (r.surface != nullptr) cairo_surface_destroy(r.surface);
    r.surface = nullptr;
    r.state = 0;
    r.first_paint = false;
    r.generation = generation;
  }
  bool installed = false;
  if (image && image->generation == r.generation && image->layout.viewport_width > 0) {
    auto* pixels = new std::vector<std::uint32_t>(std::move(image->pixels));
    const auto w = static_cast<int>(image->layout.viewport_width);
    const auto h = static_cast<int>(image->layout.viewport_height);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels->data()),
                                                                   CAIRO_FORMAT_RGB24, w, h, w * 4);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
        cairo_surface_set_user_data(surface, &kPixelsKey, pixels, [](void* p) {
          delete static_cast<std::vector<std::uint32_t>*>(p);
        }) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_set_device_scale(surface, scale, scale);
      if (r.surface != nullptr) cairo_surface_destroy(r.surface);
      r.surface = surface;
      r.state = 1;
      r.layout = image->layout;
      installed = true;
    } else {
      // The surface refused: the cached one stays.
      cairo_surface_destroy(surface);
      delete pixels;
    }
  }
  if (r.surface == nullptr || r.state != 1) return;
  cairo_surface_set_device_scale(r.surface, scale, scale);
  if (cairo_surface_status(r.surface) != CAIRO_STATUS_SUCCESS) return;
  cairo_set_source_surface(cr, r.surface, 0, 0);
  cairo_paint(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
  if (installed) native_.note_native_frame_painted();
  if (!r.first_paint) {
    r.first_paint = true;
    native_.emit_relay_native_frame(r.layout.frame_width, r.layout.frame_height);
  }
  if (auto layout = native_.publish_layout(r.layout, static_cast<double>(scale))) {
    native_.emit_to_remote_view("native-video-layout", *layout);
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
