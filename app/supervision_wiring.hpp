#pragma once
// The host capture as the session ends reach it: the stop and release of the
// one capture, its live transport list and the capture signals, taken from
// the acceptance environment that owns the capture.

#include "acceptance/acceptance.hpp"
#include "supervision/supervision.hpp"

#include <memory>

namespace kavlud::app {

// Points the capture hooks of `hooks` at `host`'s capture and session
// registry. The environment is held weakly (it reaches the ends through its
// own hooks); once it is gone, or while it has no capture, the hooks do
// nothing.
void install_capture_teardown_hooks(supervision::TeardownHooks& hooks,
                                    std::weak_ptr<acceptance::AcceptanceEnvironment> host);

}  // namespace kavlud::app
