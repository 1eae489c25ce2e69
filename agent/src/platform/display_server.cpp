#include "platform/display_server.hpp"

#include "platform/text.hpp"

namespace kavlud::platform {

bool is_wayland_session(const Environment& env) {
  if (env.get("WAYLAND_DISPLAY")) return true;
  const auto type = env.get("XDG_SESSION_TYPE");
  return type && is_valid_utf8(*type) && equals_ascii_ignore_case(*type, "wayland");
}

bool is_wayland_session() { return is_wayland_session(process_environment()); }

bool uses_x11_backend(const Environment& env) {
  const auto backend = env.get("GDK_BACKEND");
  if (!backend || !is_valid_utf8(*backend)) return !is_wayland_session(env);
  if (equals_ascii_ignore_case(*backend, "x11")) return true;
  if (equals_ascii_ignore_case(*backend, "wayland")) return false;
  // Any other value, the empty text and lists of backends included, counts
  // as X11: only an explicit "wayland" selects the native backend.
  return true;
}

bool uses_x11_backend() { return uses_x11_backend(process_environment()); }

void force_x11_gdk_backend(Environment& env) {
  if (env.get("KAVLUD_NATIVE_WAYLAND")) return;
  if (is_wayland_session(env)) env.set("GDK_BACKEND", "x11");
}

void force_x11_gdk_backend() { force_x11_gdk_backend(process_environment()); }

}  // namespace kavlud::platform
