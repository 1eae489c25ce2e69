#pragma once
// Taking a host session up again without the user: the host worker started
// for one session joins it at start-up, and a host whose viewer came back
// with a new key exchange (its page reloaded) brings the session's signaling
// and relay back and tells the viewer where to meet.

#include "acceptance/acceptance.hpp"
#include "platform/environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::acceptance {

// The session a host worker was started for: KAVLUD_HOST_SESSION when it is
// valid text and not blank, trimmed.
[[nodiscard]] std::optional<std::string> host_session_to_resume(const platform::Environment& environment);

// What the resume starts besides acceptance itself; empty hooks are skipped.
struct ResumeHooks {
  // The device event and report delivery tasks, unless they run already.
  std::function<void()> start_device_tasks;
  // The full device refresh with the incoming check; its result is ignored.
  std::function<boost::asio::awaitable<void>()> refresh_device_and_incoming;
};

// The worker's start-up: this device's other stale sessions ended at the
// service, the start-up recovery marked done, the device refreshed, then the
// session read and, when it is still live and this device accepted it
// before from the same initiator, committed as the target under the join
// lock and its transports started. Anything else ends the task with a line.
[[nodiscard]] boost::asio::awaitable<void> resume_host_session_at_start(std::shared_ptr<AcceptanceEnvironment> env,
                                                                        std::string session_id, ResumeHooks hooks);

// After the viewer's page reloaded: the session checked at the service, its
// signaling kept up, a new relay start and the "relay_fallback" message, and
// the capture woken for a full picture. The first failing step ends it with
// a "viewer-reload" line.
[[nodiscard]] boost::asio::awaitable<void> restart_host_relay_after_reload(std::shared_ptr<AcceptanceEnvironment> env,
                                                                           std::string session_id);

}  // namespace kavlud::acceptance
