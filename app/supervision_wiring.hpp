#pragma once
// The host capture as the session ends reach it: the stop and release of the
// one capture, its live transport list and the capture signals, taken from
// the acceptance environment that owns the capture.

#include "acceptance/acceptance.hpp"
#include "power/sleep_inhibitor.hpp"
#include "supervision/supervision.hpp"

#include <memory>

namespace kavlud::app {

// Points the capture hooks of `hooks` at `host`'s capture and session
// registry. The environment is held weakly (it reaches the ends through its
// own hooks); once it is gone, or while it has no capture, the hooks do
// nothing.
void install_capture_teardown_hooks(supervision::TeardownHooks& hooks,
                                    std::weak_ptr<acceptance::AcceptanceEnvironment> host);

// The sessions' hold on the machine's sleep: a hosted session joins the set
// that keeps the machine awake once its relay or LAN lanes are up, and the
// session ends take it out again (the last one out releases the
// inhibition). Without `inhibitors` the hooks stay empty.
void install_session_sleep_inhibitor(acceptance::HostSessionServices& host, supervision::TeardownHooks& hooks,
                                     const std::shared_ptr<power::SleepInhibitors>& inhibitors);

}  // namespace kavlud::app
