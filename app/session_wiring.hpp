#pragma once
// The session flows' transport hooks in the program: the parallel transport
// over the session registry (its context, its signaling listener, the setup
// removal and LAN listener stop of the viewer starts, the start after a
// replaced peer), the viewer lanes' file chunks and the connection metrics.

#include "app/command_context.hpp"
#include "common/runtime.hpp"
#include "shell/shell.hpp"

namespace kavlud::app {

// Needs `dispatch.sessions` and `dispatch.acceptance` (their host capture
// already built); without them it does nothing. Sets `dispatch.parallel`.
void install_session_wiring(DispatchContext& dispatch, Runtime& runtime, shell::Shell& shell);

}  // namespace kavlud::app
