#include "remote_view/toast.hpp"

#include <algorithm>
#include <string>

namespace kavlud::remote_view {

struct RemoteToast::Follow {
  RemoteToast* owner = nullptr;
  GtkWidget* popup = nullptr;   // held
  GtkWindow* window = nullptr;  // held
  bool screen_hint = false;
  std::chrono::steady_clock::time_point shown_at;
};

namespace {

void place_toast(GtkWidget* popup, GtkWindow* window, bool screen_hint) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return;
  int x0 = 0;
  int y0 = 0;
  gdk_window_get_origin(gdk, &x0, &y0);
  int w = 0;
  int h = 0;
  gtk_window_get_size(window, &w, &h);
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(popup, nullptr, &natural);
  const ToastPlace place = toast_position(x0, y0, w, h, natural.width, natural.height, screen_hint);
  gtk_window_move(GTK_WINDOW(popup), place.x, place.y);
}

void close_popup(GtkWidget* popup) {
  gtk_widget_hide(popup);
  gtk_widget_destroy(popup);
}

}  // namespace

ToastPlace toast_position(int x0, int y0, int window_w, int window_h, int popup_w, int popup_h, bool screen_hint) {
  ToastPlace place;
  place.x = x0 + std::max(window_w - popup_w, 0) / 2;
  place.y = screen_hint ? y0 + 18 : y0 + std::max(window_h - popup_h - 16, 0);
  return place;
}

RemoteToast::RemoteToast(std::function<GtkWindow*()> remote_view_window, ToastTimings timings)
    : remote_view_window_(std::move(remote_view_window)), timings_(timings) {}

RemoteToast::~RemoteToast() { remove(); }

void RemoteToast::remove() {
  if (current_ == nullptr) return;
  GtkWidget* popup = current_;
  current_ = nullptr;
  close_popup(popup);
  g_object_unref(popup);
}

void RemoteToast::show_toast_popup(const std::optional<std::string>& message, bool screen_hint) {
  remove();
  if (!message) return;
  GtkWindow* window = remote_view_window_ ? remote_view_window_() : nullptr;
  if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return;

  GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
  g_object_ref_sink(popup);
  GtkWindow* as_window = GTK_WINDOW(popup);
  gtk_window_set_transient_for(as_window, window);
  gtk_window_set_destroy_with_parent(as_window, TRUE);
  gtk_window_set_decorated(as_window, FALSE);
  gtk_window_set_resizable(as_window, FALSE);
  gtk_window_set_accept_focus(as_window, FALSE);
  gtk_window_set_focus_on_map(as_window, FALSE);
  gtk_window_set_type_hint(as_window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_widget_set_name(popup, "kavlud-toast");

  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), message->c_str());  // plain text, never markup
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), screen_hint ? 38 : 60);
  gtk_widget_set_margin_top(label, 10);
  gtk_widget_set_margin_bottom(label, 10);
  gtk_widget_set_margin_start(label, 14);
  gtk_widget_set_margin_end(label, 14);

  const std::string css = std::string("#kavlud-toast { background: #17151c; border: 1px solid #39333f; }\n") +
                          "             #kavlud-toast label { color: #e8e4ef; font-size: " +
                          (screen_hint ? "17" : "12") + "px; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  // A style that does not load leaves the toast unstyled, nothing more.
  (void)gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(popup), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  gtk_container_add(GTK_CONTAINER(popup), label);
  gtk_widget_show(label);
  gtk_widget_realize(popup);
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(popup, empty);
  cairo_region_destroy(empty);
  place_toast(popup, window, screen_hint);
  gtk_widget_show(popup);

  current_ = popup;
  auto* follow = new Follow{this, GTK_WIDGET(g_object_ref(popup)), GTK_WINDOW(g_object_ref(window)), screen_hint,
                            std::chrono::steady_clock::now()};
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(timings_.tick.count()), &RemoteToast::tick, follow,
                     [](gpointer data) {
                       auto* f = static_cast<Follow*>(data);
                       g_object_unref(f->popup);
                       g_object_unref(f->window);
                       delete f;
                     });
}

gboolean RemoteToast::tick(gpointer data) {
  auto* f = static_cast<Follow*>(data);
  RemoteToast& owner = *f->owner;
  // A newer toast replaced this one, or it was removed.
  if (owner.current_ != f->popup) return G_SOURCE_REMOVE;
  if (std::chrono::steady_clock::now() - f->shown_at >= owner.timings_.lifetime) {
    owner.remove();
    return G_SOURCE_REMOVE;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(f->window));
  const bool following = gtk_widget_get_visible(GTK_WIDGET(f->window)) && gtk_widget_get_visible(f->popup) &&
                         gdk != nullptr &&
                         (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
  if (!following) {
    owner.remove();
    return G_SOURCE_REMOVE;
  }
  place_toast(f->popup, f->window, f->screen_hint);
  return G_SOURCE_CONTINUE;
}

std::expected<nlohmann::json, std::string> set_remote_toast(MainThreadPoster& poster, RemoteToast& toast,
                                                            std::optional<std::string> message, bool screen_hint) {
  const bool posted = poster.post([&toast, message = std::move(message), screen_hint] {
    toast.show_toast_popup(message, screen_hint);
  });
  if (!posted) return std::unexpected("The application's main thread does not take work");
  return nullptr;
}

}  // namespace kavlud::remote_view
