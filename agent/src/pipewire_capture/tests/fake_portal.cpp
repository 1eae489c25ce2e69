#include "fake_portal.hpp"

#include "common/tests/glib_loop.hpp"
#include "common/tests/test_time.hpp"

#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace kavlud::pipewire_capture::testing {

namespace {

constexpr const char* introspection = R"XML(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar* interface,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<FakePortal*>(data)->handle_call(connection, sender, interface, method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                          GError** error, gpointer data) {
  GVariant* value = static_cast<FakePortal*>(data)->property(interface, name);
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};

std::string request_path(const gchar* sender, const std::string& token) {
  std::string name = sender + 1;  // without ':'
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

}  // namespace

PrivateBus::PrivateBus() {
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon_.address().c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (old_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

FakePortal::FakePortal(FakePortalScript script) : script_(std::move(script)), holding_(script_.hold_notify) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  // The name is owned within milliseconds, unless the machine is busy.
  (void)kavlud::testing::eventually_within([this] {
    std::lock_guard lock(ready_mutex_);
    return ready_;
  });
}

FakePortal::~FakePortal() {
  kavlud::testing::stop_glib_loop_thread(context_, loop_, thread_);
  for (int fd : kept_fds_) ::close(fd);
}

void FakePortal::run() {
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  std::vector<guint> ids;
  for (int i = 0; info->interfaces[i] != nullptr; ++i) {
    if (!script_.registry && std::string_view(info->interfaces[i]->name) == "org.freedesktop.host.portal.Registry") {
      continue;
    }
    ids.push_back(g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                                    info->interfaces[i], &vtable, this, nullptr, nullptr));
  }
  GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owned != nullptr) g_variant_unref(owned);
  {
    std::lock_guard lock(ready_mutex_);
    ready_ = true;
  }
  g_main_loop_run(loop_);
  for (GDBusMethodInvocation* call : held_) g_object_unref(call);
  for (guint id : ids) g_dbus_connection_unregister_object(connection, id);
  g_dbus_node_info_unref(info);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_main_context_pop_thread_default(context_);
}

std::vector<PortalCall> FakePortal::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<PortalCall> FakePortal::calls_of(const std::string& method) {
  std::vector<PortalCall> out;
  for (PortalCall& call : calls()) {
    if (call.method == method) out.push_back(std::move(call));
  }
  return out;
}

bool FakePortal::wait_for_calls(const std::string& method, std::size_t count) {
  return kavlud::testing::eventually_within([&] { return calls_of(method).size() >= count; });
}

void FakePortal::on_own_thread(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>& work;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  } job{work, {}, {}, false};
  g_main_context_invoke(
      context_, [](gpointer data) -> gboolean {
        auto& j = *static_cast<Job*>(data);
        j.work();
        std::lock_guard lock(j.mutex);
        j.done = true;
        j.changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mutex);
  job.changed.wait(lock, [&] { return job.done; });
}

void FakePortal::answer_held_calls() {
  on_own_thread([this] {
    holding_ = false;
    for (GDBusMethodInvocation* call : std::exchange(held_, {})) {
      g_dbus_method_invocation_return_value(call, nullptr);
      g_object_unref(call);
    }
  });
}

void FakePortal::hold_calls() {
  on_own_thread([this] { holding_ = true; });
}

GVariant* FakePortal::property(const gchar* interface, const gchar* name) {
  const std::string_view iface = interface;
  const std::string_view prop = name;
  if (prop == "version") {
    if (iface == "org.freedesktop.portal.RemoteDesktop") return g_variant_new_uint32(script_.remote_desktop_version);
    if (iface == "org.freedesktop.portal.ScreenCast") return g_variant_new_uint32(script_.screen_cast_version);
    return g_variant_new_uint32(1);
  }
  if (prop == "AvailableCursorModes" && script_.cursor_modes) return g_variant_new_uint32(*script_.cursor_modes);
  return nullptr;
}

void FakePortal::answer_request(GDBusConnection* connection, const gchar* sender, GVariant* options,
                                GDBusMethodInvocation* invocation, std::uint32_t code, GVariant* results) {
  const gchar* token = "none";
  g_variant_lookup(options, "handle_token", "&s", &token);
  const std::string path = request_path(sender, token);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
  g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", code, results), nullptr);
}

void FakePortal::handle_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation) {
  gchar* text = g_variant_print(parameters, FALSE);
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({method, text});
  }
  g_free(text);
  const std::string_view name = method;
  auto empty = [] { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); };
  auto options_at = [&](gsize index) { return g_variant_get_child_value(parameters, index); };

  if (name == "CreateSession") {
    GVariant* options = options_at(0);
    const gchar* session_token = "s";
    g_variant_lookup(options, "session_handle_token", "&s", &session_token);
    const std::string handle = "/org/freedesktop/portal/desktop/session/" + std::to_string(++session_counter_) +
                               "/" + session_token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
    answer_request(connection, sender, options, invocation, 0, g_variant_builder_end(&results));
    g_variant_unref(options);
  } else if (name == "SelectDevices") {
    GVariant* options = options_at(1);
    const gchar* token = nullptr;
    last_devices_token_.reset();
    if (g_variant_lookup(options, "restore_token", "&s", &token)) last_devices_token_ = token;
    answer_request(connection, sender, options, invocation, 0, empty());
    g_variant_unref(options);
  } else if (name == "SelectSources") {
    GVariant* options = options_at(1);
    answer_request(connection, sender, options, invocation, 0, empty());
    g_variant_unref(options);
  } else if (name == "Start" && script_.start_silent) {
    GVariant* options = options_at(2);
    const gchar* token = "none";
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path(sender, token).c_str()));
    g_variant_unref(options);
  } else if (name == "Start") {
    GVariant* options = options_at(2);
    std::uint32_t code = script_.start_code;
    if (script_.rejected_token && last_devices_token_ == script_.rejected_token) code = 2;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (code == 0) {
      if (!script_.omit_devices) g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(script_.devices));
      if (!script_.streams.empty()) {
        GVariant* streams = g_variant_parse(G_VARIANT_TYPE("a(ua{sv})"), script_.streams.c_str(), nullptr, nullptr, nullptr);
        g_variant_builder_add(&results, "{sv}", "streams", streams);
      }
      if (script_.returned_token) {
        g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(script_.returned_token->c_str()));
      }
    }
    answer_request(connection, sender, options, invocation, code, g_variant_builder_end(&results));
    g_variant_unref(options);
  } else if (name == "OpenPipeWireRemote" || name == "ConnectToEIS") {
    if (name == "ConnectToEIS" && script_.eis == FakePortalScript::Eis::silent) {
      // Never answered: keep the invocation alive until the fake ends.
      g_object_ref(invocation);
      return;
    }
    if ((name == "ConnectToEIS" && script_.eis == FakePortalScript::Eis::error) ||
        (name == "OpenPipeWireRemote" && script_.open_pipewire_fails)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "not offered");
      return;
    }
    int fd = -1;
    if (name == "OpenPipeWireRemote" && script_.pipewire_fd) {
      fd = script_.pipewire_fd();
    } else if (name == "ConnectToEIS" && script_.eis_fd) {
      fd = script_.eis_fd();
    } else {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      fd = pair[0];
      std::lock_guard lock(mutex_);
      kept_fds_.push_back(pair[1]);
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  } else if (name.starts_with("Notify") && holding_) {
    held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace kavlud::pipewire_capture::testing
