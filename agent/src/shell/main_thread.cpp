#include "shell/main_thread.hpp"

#include <glib.h>

namespace kavlud::shell {
namespace {

using Work = detail::UniqueFunction<void()>;

gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void post_to_main_thread(detail::UniqueFunction<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_work, new Work(std::move(work)), free_work);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace kavlud::shell
