#pragma once
// The application-wide relay state and the stop of its bridge. The session
// registries and the application state belong to other areas; what is needed
// of them comes in through the narrow types below.

#include "common/async_mutex.hpp"
#include "transport/bridge_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::transport {

// A relay bridge as the stop needs it: dropping it sets its stop value,
// closes its frame queue and has its worker joined elsewhere.
class DroppableBridge {
 public:
  virtual ~DroppableBridge() = default;
};

// The application-wide relay state.
struct AppRelayState {
  AsyncMutex bridge_lock;
  std::unique_ptr<DroppableBridge> bridge;  // guarded by `bridge_lock`
  std::array<RelayHandle, 2> handles{make_relay_handle(), make_relay_handle()};
  // The session on the application-wide relay and this device's role in it
  // are the session registry's active-session slot (StopRelaySessions).
  // Asks the host's capture for a fresh frame; the host relay video lanes
  // share it.
  std::shared_ptr<std::atomic<bool>> capture_refresh_requested = std::make_shared<std::atomic<bool>>(false);
  // Raised by the host relay start while it carries the only host session;
  // while set, no LAN listener starts.
  std::atomic<bool> public_relay_active{false};
  // Taken by host transport restarts, session joins and the host side of
  // stop_relay, so they never interleave.
  AsyncMutex host_transport_lock;
};

// Moves on with every stop of the application-wide bridge; a relay viewer
// whose start saw another value ends.
[[nodiscard]] std::atomic<std::uint64_t>& relay_stop_generation();

// Increments the generation; under the bridge lock drops the bridge and
// empties both relay handles.
boost::asio::awaitable<void> stop_relay_bridge(AppRelayState& state);

}  // namespace kavlud::transport
