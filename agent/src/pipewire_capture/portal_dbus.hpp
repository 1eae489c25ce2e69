#pragma once
// Thin wrappers over GDBus for the portal thread: a private session-bus
// connection driven by the thread's own GMainContext, method calls and
// request-style calls (Request object + Response signal) that the thread
// waits for while a check function may abort the wait, and RAII handles for
// what GLib hands out. Errors name the call ("CreateSession: …").
//
// Everything here runs on the one thread that created the PortalBus.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipewire_capture/portal_streams.hpp"
#include "pipewire_capture/unique_fd.hpp"

namespace kavlud::pipewire_capture {

inline constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* portal_object_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* remote_desktop_interface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* screen_cast_interface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* registry_interface = "org.freedesktop.host.portal.Registry";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
// An owned (sunk) GVariant.
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Thrown out of PortalBus::wait when the check function says the session is
// to be dropped where it stands; caught at the top of the portal thread.
struct PortalAborted {};

// A failed call: the text names the call; `timed_out` when the caller's
// deadline passed first.
struct DBusCallError {
  std::string message;
  bool timed_out = false;
};

// The a{sv} of `options`, floating (for a call's parameters).
[[nodiscard]] GVariant* options_to_variant(const PortalOptions& options);

class PortalBus {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on every wake-up of a wait; throws PortalAborted to abandon it.
  using Check = std::function<void()>;

  // Connects privately to the session bus ($DBUS_SESSION_BUS_ADDRESS) on
  // the calling thread's default context `context`; `poll` is how often
  // waits wake up to run `check`.
  [[nodiscard]] static std::expected<std::unique_ptr<PortalBus>, std::string> connect(
      GMainContext* context, Check check, std::chrono::milliseconds poll);

  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;
  ~PortalBus();

  // Runs the context until `done()` holds (true) or `deadline` passes
  // (false). Throws PortalAborted when the check does.
  bool wait(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);

  // Dispatches what is pending without blocking, then runs the check.
  void poll();

  // Calls `method` of `interface` on the portal object. `parameters` is
  // floating and consumed. With `fds`, descriptors of the reply are returned
  // there. `give_up`, looked at on every wake-up of the wait, abandons the
  // call when it holds (an error, not timed out).
  [[nodiscard]] std::expected<VariantPtr, DBusCallError> call(
      const char* interface, const char* method, GVariant* parameters, const GVariantType* reply_type,
      std::optional<Clock::time_point> deadline = std::nullopt, std::vector<UniqueFd>* fds = nullptr,
      const std::function<bool()>& give_up = {});

  // Reads a property of the portal object.
  [[nodiscard]] std::expected<VariantPtr, DBusCallError> get_property(const char* interface, const char* name);

  // A request-style call: subscribes to the Response signal of the request
  // object for `token`, calls the method (its parameters are floating and
  // consumed) and waits for the reply and the signal. Gives the response
  // code and the result dictionary.
  struct Response {
    std::uint32_t code = 0;
    VariantPtr results;
  };
  [[nodiscard]] std::expected<Response, DBusCallError> request(const char* interface, const char* method,
                                                               GVariant* parameters, std::string_view token);

  [[nodiscard]] std::string unique_name() const;

 private:
  PortalBus(GMainContext* context, GDBusConnection* connection, Check check, std::chrono::milliseconds poll);

  GMainContext* context_;
  GDBusConnection* connection_;
  GCancellable* cancellable_;
  GSource* ticker_;
  Check check_;
};

// One portal interface as the session uses it: the interface name and the
// version the portal reported when the proxy was made.
struct PortalProxy {
  const char* interface = nullptr;
  std::uint32_t version = 0;
};
// Reads the interface's "version" property; failure means the interface is
// unavailable (the text says why).
[[nodiscard]] std::expected<PortalProxy, std::string> make_portal_proxy(PortalBus& bus, const char* interface);

}  // namespace kavlud::pipewire_capture
