#pragma once
// The process entry: the maintenance option, the web views' rendering
// default, and the application run that builds the start-up context on a
// thread of its own (8 MiB stack) and calls the run function with it.

#include "platform/environment.hpp"

#include <string>
#include <vector>

namespace kavlud::app {

inline constexpr std::string_view kMaintenanceOption = "--remove-linux-background-service";
// The context thread's stack.
inline constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

// Sets WEBKIT_DMABUF_RENDERER_FORCE_SHM to "1" unless it or
// WEBKIT_DISABLE_DMABUF_RENDERER is defined at all (the empty value counts).
void set_web_view_rendering_default(Environment& env);

// Builds the start-up context on the context thread and runs the agent with
// it; returns the run function's status. Exits with 101 when the thread
// cannot start or the context fails.
int app_run(const std::vector<std::string>& args);

// The whole entry after SIGPIPE is ignored: maintenance mode (prints one
// line, returns 0 or 1), or the rendering default and app_run.
int process_main(const std::vector<std::string>& args);

}  // namespace kavlud::app
