#pragma once
// The host's LAN transport of a session: the LAN listener's view of the host
// registry, and the task that takes the viewer's direct lanes.

#include "acceptance/host_join.hpp"
#include "parallel_transport/lan_listener.hpp"
#include "transport/direct_lanes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kavlud::acceptance {

// The listener's sessions over the host registry (the task is spawned on
// the environment's runtime).
[[nodiscard]] std::shared_ptr<parallel_transport::LanListenerSessions> make_lan_listener_sessions(
    const std::shared_ptr<AcceptanceEnvironment>& env);
[[nodiscard]] parallel_transport::LanListenerContext lan_listener_context(
    const std::shared_ptr<AcceptanceEnvironment>& env);

// Waits for the viewer's control lane (other devices' lanes are closed, the
// first 12 early lanes of the viewer kept), checks that its first frame
// opens with the session keys, builds the bridge on it and installs it when
// the listener of `owner_token` is still the session's; then the lanes.
[[nodiscard]] boost::asio::awaitable<void> run_lan_p2p_host_task(std::shared_ptr<AcceptanceEnvironment> env,
                                                                 std::string session_id,
                                                                 Receiver<transport::AcceptedLane> lanes,
                                                                 std::uint64_t owner_token);

// Stops the session's listener only while it is the one of `owner_token`.
[[nodiscard]] boost::asio::awaitable<void> release_owned_p2p_listener(std::shared_ptr<AcceptanceEnvironment> env,
                                                                      std::string session_id,
                                                                      std::uint64_t owner_token);

}  // namespace kavlud::acceptance
