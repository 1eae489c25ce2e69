#pragma once
// The hop onto the GTK main thread, and back. Every GTK call happens on the
// main thread; code on the runtime or on other threads posts work there, and
// the main thread hands results back to the runtime by posting to an Asio
// executor. No lock may be held across either hop.

#include "common/unique_function.hpp"

namespace kavlud::shell {

// Queues `work` to run on the main thread's GLib context (the default
// context), after the current callback returns, even when called on the
// main thread itself. Any thread. Work queued after the loop stopped for
// good is dropped unrun.
void post_to_main_thread(detail::UniqueFunction<void()> work);

// Whether the calling thread owns the default GLib context (the GTK thread
// while the loop runs).
[[nodiscard]] bool on_main_thread();

}  // namespace kavlud::shell
