#include "power/tests/fake_inhibit_services.hpp"

#include "common/tests/glib_loop.hpp"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kavlud::power::testing {
namespace {

constexpr const char* kScreenSaverXml = R"XML(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)XML";

constexpr const char* kLogin1Xml = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
</node>)XML";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<FakeInhibitService*>(self)->handle(method, parameters, invocation);
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

FakeInhibitService::FakeInhibitService(Kind kind, const std::string& address, bool refuse)
    : kind_(kind), address_(address), refuse_(refuse) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (ready_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeInhibitService::~FakeInhibitService() {
  kavlud::testing::stop_glib_loop_thread(context_, loop_, thread_);
  for (int fd : lock_read_ends_) ::close(fd);
}

void FakeInhibitService::run() {
  g_main_context_push_thread_default(context_);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  const bool saver = kind_ == Kind::screen_saver;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(saver ? kScreenSaverXml : kLogin1Xml, nullptr);
  const guint id = g_dbus_connection_register_object(
      connection, saver ? "/org/freedesktop/ScreenSaver" : "/org/freedesktop/login1", info->interfaces[0], &kVtable,
      this, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", saver ? "org.freedesktop.ScreenSaver" : "org.freedesktop.login1", 4u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owned != nullptr) g_variant_unref(owned);
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  g_main_loop_run(loop_);
  g_dbus_connection_unregister_object(connection, id);
  g_dbus_node_info_unref(info);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_main_context_pop_thread_default(context_);
}

void FakeInhibitService::handle(const std::string& method, GVariant* parameters,
                                GDBusMethodInvocation* invocation) {
  BusCall call{method, {}};
  const gsize n = g_variant_n_children(parameters);
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(parameters, i);
    gchar* text = g_variant_print(child, FALSE);
    call.args.emplace_back(text);
    g_free(text);
    g_variant_unref(child);
  }
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  if (refuse_) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
    return;
  }
  if (kind_ == Kind::screen_saver) {
    if (method == "Inhibit") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_cookie_++));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    return;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
  lock_read_ends_.push_back(fds[0]);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
  g_object_unref(list);
}

std::vector<BusCall> FakeInhibitService::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeInhibitService::locks_held() {
  std::lock_guard lock(mutex_);
  int held = 0;
  for (int fd : lock_read_ends_) {
    pollfd p{fd, POLLIN, 0};
    // The read end sees its end once every copy of the write end is closed.
    const bool closed = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
    held += closed ? 0 : 1;
  }
  return held;
}

}  // namespace kavlud::power::testing
