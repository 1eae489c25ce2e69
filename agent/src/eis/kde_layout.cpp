#include "eis/kde_layout.hpp"

#include "platform/text.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

namespace kavlud::eis {

bool is_kde_desktop(std::string_view current_desktop) {
  while (true) {
    const std::size_t colon = current_desktop.find(':');
    if (platform::equals_ascii_ignore_case(current_desktop.substr(0, colon), "KDE")) return true;
    if (colon == std::string_view::npos) return false;
    current_desktop.remove_prefix(colon + 1);
  }
}

LayoutQuery make_desktop_layout_query() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr || !is_kde_desktop(desktop)) return {};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return {};
  }
  std::shared_ptr<GDBusConnection> shared(bus, [](GDBusConnection* c) { g_object_unref(c); });
  return [shared]() -> std::optional<std::uint32_t> {
    GError* call_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(shared.get(), "org.kde.keyboard", "/Layouts",
                                                  "org.kde.KeyboardLayouts", "getLayout", nullptr,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 250, nullptr,
                                                  &call_error);
    if (reply == nullptr) {
      g_clear_error(&call_error);
      return std::nullopt;
    }
    guint32 layout = 0;
    g_variant_get(reply, "(u)", &layout);
    g_variant_unref(reply);
    return layout;
  };
}

}  // namespace kavlud::eis
