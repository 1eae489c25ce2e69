#pragma once
// Test fixtures for the portal session: a private D-Bus session bus (a
// dbus-daemon this process starts and stops) and a scriptable fake of
// org.freedesktop.portal.Desktop on it that answers through Request objects
// and Response signals, like the real portal.

#include "common/tests/dbus_daemon.hpp"

#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::pipewire_capture::testing {

// A dbus-daemon on a temporary socket; DBUS_SESSION_BUS_ADDRESS points at
// it while the object lives.
class PrivateBus {
 public:
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();
  [[nodiscard]] const std::string& address() const { return daemon_.address(); }

 private:
  kavlud::testing::DBusDaemon daemon_;
  std::optional<std::string> old_address_;
};

struct FakePortalScript {
  std::uint32_t remote_desktop_version = 2;
  std::uint32_t screen_cast_version = 4;
  std::optional<std::uint32_t> cursor_modes = 7;
  bool registry = true;
  std::uint32_t start_code = 0;
  bool start_silent = false;  // Start is answered, its Response never comes
  std::uint32_t devices = 3;
  bool omit_devices = false;
  // GVariant text of "streams" (a(ua{sv})); empty: left out.
  std::string streams = "[(uint32 44, {'size': <(800, 600)>, 'position': <(0, 0)>, 'mapping_id': <'m44'>})]";
  std::optional<std::string> returned_token = "token-2";
  // A Start after a SelectDevices that carried this token answers code 2.
  std::optional<std::string> rejected_token;
  enum class Eis { socket, error, silent } eis = Eis::error;
  bool open_pipewire_fails = false;
  // Notify* calls are received but not answered until answer_held_calls().
  bool hold_notify = false;
  // The descriptor OpenPipeWireRemote hands out (owned by the fake until
  // sent); default: one end of a socket pair whose other end the fake keeps.
  std::function<int()> pipewire_fd;
  // Likewise the descriptor ConnectToEIS hands out (Eis::socket), for
  // example the client end of an EIS stand-in.
  std::function<int()> eis_fd;
};

// One method call the fake received: its name and its parameters as text.
struct PortalCall {
  std::string method;
  std::string parameters;
};

class FakePortal {
 public:
  explicit FakePortal(FakePortalScript script);
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;
  ~FakePortal();

  [[nodiscard]] std::vector<PortalCall> calls();
  // The calls of one method, in order.
  [[nodiscard]] std::vector<PortalCall> calls_of(const std::string& method);
  // Waits until `count` calls of `method` arrived (false only past a limit
  // that a hang reaches).
  bool wait_for_calls(const std::string& method, std::size_t count);
  // Answers the held Notify* calls and every later one.
  void answer_held_calls();
  // Holds Notify* calls again from now on.
  void hold_calls();

  // Called on the fake's thread; public for the GDBus callbacks.
  void handle_call(GDBusConnection* connection, const gchar* sender, const gchar* interface, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* property(const gchar* interface, const gchar* name);

 private:
  void run();
  // Runs `work` on the fake's thread and waits for it.
  void on_own_thread(const std::function<void()>& work);
  void answer_request(GDBusConnection* connection, const gchar* sender, GVariant* options,
                      GDBusMethodInvocation* invocation, std::uint32_t code, GVariant* results);

  FakePortalScript script_;
  std::mutex mutex_;
  std::vector<PortalCall> calls_;
  std::optional<std::string> last_devices_token_;
  std::vector<int> kept_fds_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex ready_mutex_;
  bool ready_ = false;
  std::thread thread_;
  int session_counter_ = 0;
  // On the fake's thread only.
  bool holding_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace kavlud::pipewire_capture::testing
