#pragma once
// The session flows' transport hooks in the program: the parallel transport
// over the session registry (its context, its signaling listener, the setup
// removal and LAN listener stop of the viewer starts, the start after a
// replaced peer), the viewer lanes' file chunks and the connection metrics.

#include "app/command_context.hpp"
#include "common/app_events.hpp"
#include "common/runtime.hpp"
#include "platform/environment.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace kavlud::app {

// Needs `dispatch.sessions` and `dispatch.acceptance` (their host capture
// already built); without them it does nothing. Sets `dispatch.parallel`.
void install_session_wiring(DispatchContext& dispatch, Runtime& runtime, shell::Shell& shell);

// The signaling side of a session environment and the process switches it
// reads: events to every window, the system's name resolver, capture held
// for the code overlay from the moment a hosted session's keys exist (until
// the main window reports where the overlay is), and whether this process
// is a host worker started for a desktop hand-off (KAVLUD_HOST_HANDOFF).
void install_session_signaling(sessions::SessionEnvironment& env, std::shared_ptr<AppEvents> events,
                               Runtime& runtime, const platform::Environment& environment);

}  // namespace kavlud::app
