#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

namespace kavlud::shell {

struct Tray::Impl {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;

  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) gtk_widget_destroy(menu);
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavlud-id"));
    if (id != nullptr && self->options.on_item) self->options.on_item(id);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const TrayOptions& o = impl->options;
  if (o.width <= 0 || o.height <= 0 || o.rgba.size() != static_cast<std::size_t>(o.width) * static_cast<std::size_t>(o.height) * 4) {
    return std::unexpected(std::string("The tray image has the wrong size"));
  }
  std::error_code error;
  std::filesystem::create_directories(o.icon_dir, error);
  if (error) return std::unexpected("mkdir " + o.icon_dir.string() + ": " + error.message());
  const std::string icon_name = o.id + "-tray";
  const std::filesystem::path icon_path = o.icon_dir / (icon_name + ".png");
  GBytes* bytes = g_bytes_new(o.rgba.data(), o.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, o.width, o.height, o.width * 4);
  g_bytes_unref(bytes);
  GError* save_error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &save_error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    std::string text = save_error != nullptr ? save_error->message : "unknown error";
    if (save_error != nullptr) g_error_free(save_error);
    return std::unexpected("Could not write the tray icon: " + text);
  }

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  for (const TrayMenuItem& item : o.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(widget), "kavlud-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    gtk_widget_show(widget);
    impl->items.emplace(item.id, widget);
  }
  impl->indicator = app_indicator_new_with_path(o.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                o.icon_dir.c_str());
  app_indicator_set_title(impl->indicator, o.title.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  if (const auto it = impl->items.find(o.activate_item); it != impl->items.end()) {
    app_indicator_set_secondary_activate_target(impl->indicator, it->second);
  }
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

bool Tray::set_item_label(std::string_view id, std::string_view label) {
  const auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return false;
  const std::string text(label);
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  return true;
}

std::string Tray::item_label(std::string_view id) const {
  const auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return {};
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
  return text != nullptr ? text : "";
}

}  // namespace kavlud::shell
