#pragma once
// The supervision environment the loopback tests end their sessions with:
// the session environment and events of one side, and short hang-up and
// withdraw delays.

#include "supervision/teardown.hpp"

#include <chrono>
#include <memory>

namespace kavlud::supervision::testing {

inline std::shared_ptr<SupervisionEnvironment> ends_for(std::shared_ptr<sessions::SessionEnvironment> sessions_env,
                                                        std::shared_ptr<AppEvents> events) {
  using namespace std::chrono_literals;
  auto ends = std::make_shared<SupervisionEnvironment>();
  ends->sessions = std::move(sessions_env);
  ends->events = std::move(events);
  ends->limits.hangup_flush = 20ms;
  ends->limits.remote_view_withdraw_delay = 5ms;
  return ends;
}

}  // namespace kavlud::supervision::testing
