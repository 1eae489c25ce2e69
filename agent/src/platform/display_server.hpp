#pragma once
// Whether the desktop session and this process's GTK windows run on Wayland
// or on X11. Each test reads the environment anew on every call.

#include "platform/environment.hpp"

namespace kavlud::platform {

// True when WAYLAND_DISPLAY is set (any value, also empty), or when
// XDG_SESSION_TYPE is "wayland" in any ASCII case.
[[nodiscard]] bool is_wayland_session(const Environment& env);
[[nodiscard]] bool is_wayland_session();

// Whether GTK windows of this process use the X11 backend, as GDK_BACKEND
// selects it; window positions are only saved when this is true.
[[nodiscard]] bool uses_x11_backend(const Environment& env);
[[nodiscard]] bool uses_x11_backend();

// Called once at start, before GTK initialises: in a Wayland session the
// windows go through XWayland (GDK_BACKEND=x11) unless KAVLUD_NATIVE_WAYLAND
// is set.
void force_x11_gdk_backend(Environment& env);
void force_x11_gdk_backend();

}  // namespace kavlud::platform
