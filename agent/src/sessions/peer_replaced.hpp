#pragma once
// The back end's own listener of "session-crypto-ready": a peer replaced
// during the key exchange (a viewer whose page reloaded and came back with
// new keys) drops the session's parallel setup and, on the host, has its
// relay restarted; a peer that offers the parallel transport has it begun.
// The listener returns at once; the work runs in the tasks its hooks spawn.

#include "sessions/viewer_connect.hpp"

#include <nlohmann/json.hpp>

namespace kavlud::sessions {

// Reads `peer_replaced`, `session_id`, `role` and `parallel_transport_v1`;
// a key missing or of another type counts as false or absent, and anything
// but an object is ignored.
void on_peer_replaced(const SessionEnvironment& env, const nlohmann::json& payload);

}  // namespace kavlud::sessions
