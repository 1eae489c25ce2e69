#pragma once
// The end of a test fake's private GLib loop thread: the loop is told to quit
// on its own context, the thread is joined, then loop and context are
// released.

#include <glib.h>

#include <thread>

namespace kavlud::testing {

inline void stop_glib_loop_thread(GMainContext* context, GMainLoop* loop, std::thread& thread) {
  g_main_context_invoke(
      context,
      [](gpointer running) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(running));
        return G_SOURCE_REMOVE;
      },
      loop);
  thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace kavlud::testing
