#pragma once
// The parallel transport over the program's session registry: the host
// side through session acceptance's parts (capture, the host bridge, the
// active confirmation), the viewer side through the session environment's
// viewer hooks, and the remote view's part through a few hooks of its own.
// Also the session flows' hooks that reach the parallel setups and the
// host's LAN listeners.

#include "acceptance/acceptance.hpp"
#include "parallel_transport/parallel_transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::parallel_sessions {

// What the remote view shows of a setup's probes. Empty hooks do nothing;
// an empty `sas_visible` means no SAS overlay holds the selection back.
struct ParallelViewHooks {
  std::function<bool(const std::string& session_id)> sas_visible;
  std::function<void(const std::string& session_id, const std::string& mode,
                     const parallel_transport::ProbeFrame& frame, bool screen_locked)>
      present_probe_frame;
  std::function<void(const std::string& session_id, transport::RelayHandle handle)> bind_viewer_connection;
  std::function<void(const std::string& session_id, bool locked)> set_screen_locked;
  std::function<void(const std::string& session_id, parallel_transport::ProbeFrame frame)> present_viewer_frame;
};

// The services over the registry of `env->sessions`; their side tasks
// (the record watch) run on `runtime`.
[[nodiscard]] std::shared_ptr<parallel_transport::ParallelServices> make_registry_parallel_services(
    Runtime& runtime, std::shared_ptr<acceptance::AcceptanceEnvironment> env, ParallelViewHooks view);

// The program's parallel context: one setup registry, known to host
// capture, the host's relay start and the watchdog (through `env->host`).
[[nodiscard]] std::shared_ptr<const parallel_transport::ParallelContext> make_parallel_context(
    Runtime& runtime, std::shared_ptr<AppEvents> events, std::shared_ptr<acceptance::AcceptanceEnvironment> env,
    ParallelViewHooks view, parallel_transport::ParallelLimits limits = {});

// Fills the session flows' hooks: the setup removal of the viewer starts,
// the LAN listener stop of the viewer starts, and the parallel start of the
// peer-replaced listener (a failed start is logged).
void install_parallel_hooks(sessions::SessionEnvironment& sessions,
                            std::shared_ptr<const parallel_transport::ParallelContext> context,
                            std::shared_ptr<acceptance::AcceptanceEnvironment> env);

// The remote view's SAS overlay was hidden: the viewer's setup may select.
void allow_parallel_commit(const parallel_transport::ParallelContext& context, const std::string& session_id);

}  // namespace kavlud::parallel_sessions
