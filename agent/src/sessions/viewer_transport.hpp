#pragma once
// The viewer's transports of a session: the relay start (the control lane to
// the relay the host announced, paired there with the host) and the direct
// start (the control lane straight to the host's LAN listener). Either one
// starts the viewer thread and the video and file lanes, installs the new
// bridge as the session's transport and makes the session the viewed one.
// The command's answer is the caller's only signal; nothing is emitted.
//
// Beside them the viewer's half of the relay teardown, which supervision and
// the transport reconnection call for one session.

#include "sessions/viewer_connect.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::sessions {

struct RelayViewerStartOptions {
  // Make before break: the session's transport (and, for the only viewer
  // session, the application-wide one) is stopped only once the new one is
  // paired and running, not before the connect. A failed start then leaves
  // the old transport as it was.
  bool keep_previous_until_connected = false;
};

// The relay start; without a session id the active session's.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_relay_viewer_start(
    std::shared_ptr<SessionEnvironment> env, std::optional<std::string> session_id,
    RelayViewerStartOptions options = {});

// The direct start towards `host`:`port` (an IPv4 literal as the host
// advertised it); without a session id the active session's.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_p2p_viewer_start(
    std::shared_ptr<SessionEnvironment> env, std::string host, std::uint16_t port,
    std::optional<std::string> session_id);

// The viewer's relay teardown for one session: the session's LAN listener,
// the public-relay and capture-refresh flags, its installed transport and
// bridge sender, and the application-wide transport and bridge slots (with
// the generation advanced when no other viewer session is registered).
// Never fails.
boost::asio::awaitable<void> stop_viewer_relay(std::shared_ptr<SessionEnvironment> env, std::string session_id);

}  // namespace kavlud::sessions
