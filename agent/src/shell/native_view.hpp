#pragma once
// Native drawing beneath a window's web view. Each window's content is a
// GtkOverlay: its base child is a plain widget that native code may replace
// (the remote view paints video there), and the web view lies over it as a
// transparent overlay child, so a page that leaves its background
// transparent shows the native widget through it. GTK thread only.

#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace kavlud::shell {

class NativeViewHost {
 public:
  NativeViewHost() = default;
  NativeViewHost(const NativeViewHost&) = delete;
  NativeViewHost& operator=(const NativeViewHost&) = delete;
  virtual ~NativeViewHost() = default;

  // Makes `widget` the base child of the window `label`, beneath its web
  // view, replacing (and destroying) the previous base child; the overlay
  // takes a reference of its own. A null widget puts the plain default back.
  // False when no such window exists.
  virtual bool set_base_widget(std::string_view label, GtkWidget* widget) = 0;
  // The window's current base child (owned by the overlay), or null.
  [[nodiscard]] virtual GtkWidget* base_widget(std::string_view label) = 0;
};

}  // namespace kavlud::shell
