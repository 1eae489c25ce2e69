#pragma once
// Rebuilding a live session's relay transport on request, on either side:
// the session record refreshed from the service (with a fresh relay
// allocation when asked), its signaling made sure of, the transport probed,
// and, when the relay is not healthy or the caller forces it, the relay
// started again for this device's role. Made before broken: the old
// transport runs until its replacement is paired. Only the relay is ever
// restarted here, never a direct LAN transport.

#include "sessions/viewer_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace kavlud::sessions {

// The relay side of the transport probe: the host entry's installed bridge
// runs, else the viewer entry's, else (for the active session) the
// application-wide transport slot holds a bridge.
[[nodiscard]] boost::asio::awaitable<bool> relay_transport_healthy(SessionRegistry& registry, std::string session_id);

// The command body; JSON null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> reconnect_transport(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, bool force_relay, bool refresh_relay_slot);

}  // namespace kavlud::sessions
