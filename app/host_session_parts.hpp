#pragma once
// The host side of sessions as the program builds it: the one shared screen
// capture over the X11 displays (or the portal stream on Wayland), the input
// sink per session, and the join steps hooked into session acceptance.

#include "acceptance/acceptance.hpp"
#include "acceptance/host_resume.hpp"
#include "common/app_events.hpp"
#include "common/runtime.hpp"
#include "displays/host_display.hpp"

#include <memory>

namespace kavlud::parallel_transport {
struct ParallelContext;
}

namespace kavlud::app {

// Fills `env.host` (runtime, capture, input) and points the join hooks at
// the real commit and ready steps. `selection` and `events` must outlive
// the environment.
void install_host_session_parts(const std::shared_ptr<acceptance::AcceptanceEnvironment>& env, Runtime& runtime,
                                displays::DisplaySelection& selection, AppEvents& events);

// An agreed parallel transport of a host session starts its setup over
// `context` (the host worker's start then leaves the session to it).
void install_host_parallel_start(acceptance::AcceptanceEnvironment& env,
                                 const std::shared_ptr<const parallel_transport::ParallelContext>& context);

// In a host worker started for a session (KAVLUD_HOST_SESSION), spawns its
// resumption; nothing otherwise.
void start_host_resumption(const std::shared_ptr<acceptance::AcceptanceEnvironment>& env, Runtime& runtime,
                           const platform::Environment& environment, acceptance::ResumeHooks hooks);

}  // namespace kavlud::app
