#include "pipewire_capture/portal_dbus.hpp"

#include <gio/gunixfdlist.h>

#include <fmt/format.h>

namespace kavlud::pipewire_capture {

namespace {

std::string take_error(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// What an asynchronous call leaves for its waiter; shared with the callback
// so an abandoned call can still complete safely.
struct CallSlot {
  bool done = false;
  GVariant* reply = nullptr;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  ~CallSlot() {
    if (reply != nullptr) g_variant_unref(reply);
    if (fds != nullptr) g_object_unref(fds);
    if (error != nullptr) g_error_free(error);
  }
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<CallSlot>> holder(static_cast<std::shared_ptr<CallSlot>*>(data));
  CallSlot& slot = **holder;
  slot.reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &slot.fds, result,
                                                               &slot.error);
  slot.done = true;
}

struct ResponseSlot {
  bool received = false;
  bool malformed = false;
  std::uint32_t code = 0;
  GVariant* results = nullptr;
  ~ResponseSlot() {
    if (results != nullptr) g_variant_unref(results);
  }
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  ResponseSlot& slot = **static_cast<std::shared_ptr<ResponseSlot>*>(data);
  if (slot.received) return;
  slot.received = true;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    slot.malformed = true;
    return;
  }
  g_variant_get(parameters, "(u@a{sv})", &slot.code, &slot.results);
}

void delete_response_slot(gpointer data) { delete static_cast<std::shared_ptr<ResponseSlot>*>(data); }

// A signal subscription, ended with its owner.
class Subscription {
 public:
  Subscription(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, id_);
  }

 private:
  GDBusConnection* connection_;
  guint id_;
};

gboolean on_tick(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

GVariant* options_to_variant(const PortalOptions& options) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const PortalOption& option : options) {
    GVariant* value = nullptr;
    if (const auto* text = std::get_if<std::string>(&option.value)) {
      value = g_variant_new_string(text->c_str());
    } else if (const auto* number = std::get_if<std::uint32_t>(&option.value)) {
      value = g_variant_new_uint32(*number);
    } else {
      value = g_variant_new_boolean(std::get<bool>(option.value) ? TRUE : FALSE);
    }
    g_variant_builder_add(&builder, "{sv}", option.key.c_str(), value);
  }
  return g_variant_builder_end(&builder);
}

std::expected<std::unique_ptr<PortalBus>, std::string> PortalBus::connect(GMainContext* context, Check check,
                                                                          std::chrono::milliseconds poll) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return std::unexpected("session bus address: " + take_error(error));
  // A private connection: closing it never ends the process, and the portal
  // sees the session end with it.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return std::unexpected("session bus connection: " + take_error(error));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::unique_ptr<PortalBus>(new PortalBus(context, connection, std::move(check), poll));
}

PortalBus::PortalBus(GMainContext* context, GDBusConnection* connection, Check check, std::chrono::milliseconds poll)
    : context_(context),
      connection_(connection),
      cancellable_(g_cancellable_new()),
      ticker_(g_timeout_source_new(static_cast<guint>(poll.count()))),
      check_(std::move(check)) {
  g_source_set_callback(ticker_, on_tick, nullptr, nullptr);
  g_source_attach(ticker_, context_);
}

PortalBus::~PortalBus() {
  // Abandoned calls complete as cancelled; let their callbacks run so
  // nothing they hold is leaked.
  g_cancellable_cancel(cancellable_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
  }
  g_source_destroy(ticker_);
  g_source_unref(ticker_);
  g_object_unref(connection_);
  g_object_unref(cancellable_);
}

std::string PortalBus::unique_name() const {
  const gchar* name = g_dbus_connection_get_unique_name(connection_);
  return name != nullptr ? name : "";
}

bool PortalBus::wait(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (done()) return true;
    if (check_) check_();
    if (deadline && Clock::now() >= *deadline) return false;
    g_main_context_iteration(context_, TRUE);
  }
}

void PortalBus::poll() {
  for (int i = 0; i < 64 && g_main_context_iteration(context_, FALSE); ++i) {
  }
  if (check_) check_();
}

std::expected<VariantPtr, DBusCallError> PortalBus::call(const char* interface, const char* method,
                                                         GVariant* parameters, const GVariantType* reply_type,
                                                         std::optional<Clock::time_point> deadline,
                                                         std::vector<UniqueFd>* fds,
                                                         const std::function<bool()>& give_up) {
  auto slot = std::make_shared<CallSlot>();
  g_dbus_connection_call_with_unix_fd_list(connection_, portal_bus_name, portal_object_path, interface, method,
                                           parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
                                           cancellable_, on_call_done, new std::shared_ptr<CallSlot>(slot));
  if (!wait([&] { return slot->done || (give_up && give_up()); }, deadline)) {
    return std::unexpected(DBusCallError{fmt::format("{}: no reply in time", method), true});
  }
  // A late reply still lands in the slot, which the callback keeps alive.
  if (!slot->done) return std::unexpected(DBusCallError{fmt::format("{}: given up, the session is closing", method)});
  if (slot->reply == nullptr) {
    GError* error = std::exchange(slot->error, nullptr);
    return std::unexpected(DBusCallError{fmt::format("{}: {}", method, take_error(error))});
  }
  if (fds != nullptr && slot->fds != nullptr) {
    gint count = 0;
    gint* stolen = g_unix_fd_list_steal_fds(slot->fds, &count);
    for (gint i = 0; i < count; ++i) fds->emplace_back(stolen[i]);
    g_free(stolen);
  }
  return VariantPtr(std::exchange(slot->reply, nullptr));
}

std::expected<VariantPtr, DBusCallError> PortalBus::get_property(const char* interface, const char* name) {
  auto slot = std::make_shared<CallSlot>();
  g_dbus_connection_call_with_unix_fd_list(connection_, portal_bus_name, portal_object_path,
                                           "org.freedesktop.DBus.Properties", "Get",
                                           g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, cancellable_, on_call_done,
                                           new std::shared_ptr<CallSlot>(slot));
  wait([&] { return slot->done; });
  if (slot->reply == nullptr) {
    GError* error = std::exchange(slot->error, nullptr);
    return std::unexpected(DBusCallError{fmt::format("Get {}: {}", name, take_error(error))});
  }
  GVariant* inner = nullptr;
  g_variant_get(slot->reply, "(v)", &inner);
  return VariantPtr(inner);
}

std::expected<PortalBus::Response, DBusCallError> PortalBus::request(const char* interface, const char* method,
                                                                     GVariant* parameters, std::string_view token) {
  const std::string path = portal_request_path(unique_name(), token);
  auto slot = std::make_shared<ResponseSlot>();
  auto subscribe = [&](const std::string& object_path) {
    return std::make_unique<Subscription>(
        connection_, g_dbus_connection_signal_subscribe(
                         connection_, portal_bus_name, "org.freedesktop.portal.Request", "Response",
                         object_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                         new std::shared_ptr<ResponseSlot>(slot), delete_response_slot));
  };
  // Subscribed before the call, so an early Response is not missed.
  auto subscription = subscribe(path);
  auto reply = call(interface, method, parameters, G_VARIANT_TYPE("(o)"));
  if (!reply) return std::unexpected(reply.error());
  const gchar* handle = nullptr;
  g_variant_get(reply->get(), "(&o)", &handle);
  std::unique_ptr<Subscription> other;
  // An older portal picks its own request path; follow the one it names.
  if (path != handle && !slot->received) other = subscribe(handle);
  wait([&] { return slot->received; });
  if (slot->malformed) return std::unexpected(DBusCallError{fmt::format("{}: malformed Response signal", method)});
  return Response{slot->code, VariantPtr(std::exchange(slot->results, nullptr))};
}

std::expected<PortalProxy, std::string> make_portal_proxy(PortalBus& bus, const char* interface) {
  auto version = bus.get_property(interface, "version");
  if (!version) return std::unexpected(version.error().message);
  if (!g_variant_is_of_type(version->get(), G_VARIANT_TYPE_UINT32)) {
    return std::unexpected(std::string("the \"version\" property is not an unsigned 32-bit number"));
  }
  return PortalProxy{interface, g_variant_get_uint32(version->get())};
}

}  // namespace kavlud::pipewire_capture
