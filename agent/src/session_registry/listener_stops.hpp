#pragma once
// Stopping every LAN listener the host sessions registered.

#include "session_registry/session_registry.hpp"

#include <boost/asio/awaitable.hpp>

namespace kavlud::sessions {

// Takes every host entry's LAN listener under the host lock and fires their
// stops after it is released.
[[nodiscard]] boost::asio::awaitable<void> stop_lan_p2p_listeners(SessionRegistry& registry);

}  // namespace kavlud::sessions
