// The desktop's sleep inhibition over D-Bus (GDBus): the screen saver on
// the session bus, login1 on the system bus. Each inhibition opens its own
// connections, so it shares nothing with the window toolkit's bus use and
// closing them releases whatever the desktop still holds for it.

#include "power/sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace kavlud::power {
namespace {

struct ErrorFree {
  GError* error = nullptr;
  ErrorFree() = default;
  ErrorFree(const ErrorFree&) = delete;
  ErrorFree& operator=(const ErrorFree&) = delete;
  ~ErrorFree() {
    if (error != nullptr) g_error_free(error);
  }
  [[nodiscard]] std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

std::expected<GDBusConnection*, std::string> connect(const std::string& configured, GBusType bus) {
  ErrorFree error;
  gchar* address = nullptr;
  if (configured.empty()) {
    address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error.error);
    if (address == nullptr) return std::unexpected(error.text());
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      configured.empty() ? address : configured.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error.error);
  g_free(address);
  if (connection == nullptr) return std::unexpected(error.text());
  return connection;
}

void close_connection(GDBusConnection* connection) {
  if (connection == nullptr) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

class DBusInhibition final : public HeldInhibition {
 public:
  explicit DBusInhibition(int timeout_ms) : timeout_ms_(timeout_ms) {}
  DBusInhibition(const DBusInhibition&) = delete;
  DBusInhibition& operator=(const DBusInhibition&) = delete;
  ~DBusInhibition() override {
    if (screen_saver_ != nullptr && cookie_) {
      GVariant* done = g_dbus_connection_call_sync(screen_saver_, "org.freedesktop.ScreenSaver",
                                                   "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                   "UnInhibit", g_variant_new("(u)", *cookie_), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, nullptr);
      if (done != nullptr) g_variant_unref(done);
    }
    close_connection(screen_saver_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    close_connection(login1_);
  }

  std::expected<void, std::string> take_display(const std::string& address, std::string_view app_id,
                                                std::string_view reason) {
    auto connection = connect(address, G_BUS_TYPE_SESSION);
    if (!connection) return std::unexpected("Could not reach the session bus: " + connection.error());
    screen_saver_ = *connection;
    ErrorFree error;
    const std::string id(app_id);
    const std::string why(reason);
    GVariant* reply = g_dbus_connection_call_sync(
        screen_saver_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
        "Inhibit", g_variant_new("(ss)", id.c_str(), why.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms_, nullptr, &error.error);
    if (reply == nullptr) return std::unexpected("Could not inhibit the screen saver: " + error.text());
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    cookie_ = cookie;
    return {};
  }

  std::expected<void, std::string> take_lock(const std::string& address, const std::string& what,
                                             std::string_view app_name, std::string_view reason) {
    auto connection = connect(address, G_BUS_TYPE_SYSTEM);
    if (!connection) return std::unexpected("Could not reach the system bus: " + connection.error());
    login1_ = *connection;
    ErrorFree error;
    GUnixFDList* fds = nullptr;
    const std::string who(app_name);
    const std::string why(reason);
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        login1_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &fds, nullptr, &error.error);
    if (reply == nullptr) return std::unexpected("Could not inhibit " + what + ": " + error.text());
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds != nullptr) {
      ErrorFree fd_error;
      lock_fd_ = g_unix_fd_list_get(fds, index, &fd_error.error);
      g_object_unref(fds);
    }
    if (lock_fd_ < 0) return std::unexpected("Could not inhibit " + what + ": login1 returned no lock");
    return {};
  }

 private:
  int timeout_ms_;
  GDBusConnection* screen_saver_ = nullptr;
  std::optional<guint32> cookie_;
  GDBusConnection* login1_ = nullptr;
  int lock_fd_ = -1;
};

class DBusInhibitFacility final : public InhibitFacility {
 public:
  explicit DBusInhibitFacility(DBusInhibitBuses buses) : buses_(std::move(buses)) {}

  std::expected<std::unique_ptr<HeldInhibition>, std::string> inhibit(const SleepInhibitRequest& request,
                                                                      std::string_view app_name,
                                                                      std::string_view app_id) override {
    auto held = std::make_unique<DBusInhibition>(static_cast<int>(buses_.call_timeout.count()));
    if (request.display) {
      if (auto ok = held->take_display(buses_.session_address, app_id, request.reason); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    std::string what;
    if (request.idle) what = "idle";
    if (request.sleep) what += what.empty() ? "sleep" : ":sleep";
    if (!what.empty()) {
      // A failure here releases the display part with `held`.
      if (auto ok = held->take_lock(buses_.system_address, what, app_name, request.reason); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return std::unique_ptr<HeldInhibition>(std::move(held));
  }

 private:
  DBusInhibitBuses buses_;
};

}  // namespace

std::shared_ptr<InhibitFacility> make_dbus_inhibit_facility(DBusInhibitBuses buses) {
  return std::make_shared<DBusInhibitFacility>(std::move(buses));
}

}  // namespace kavlud::power
