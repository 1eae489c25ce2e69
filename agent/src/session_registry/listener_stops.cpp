#include "session_registry/listener_stops.hpp"

#include <utility>
#include <vector>

namespace kavlud::sessions {

boost::asio::awaitable<void> stop_lan_p2p_listeners(SessionRegistry& registry) {
  std::vector<transport::P2pListenerStop> stops;
  {
    auto hosts = co_await registry.host.lock();
    for (auto& [id, entry] : *hosts) {
      if (entry.p2p_listener) {
        stops.push_back(std::move(*entry.p2p_listener));
        entry.p2p_listener.reset();
      }
    }
  }
  for (auto& stop : stops) stop.fire();
}

}  // namespace kavlud::sessions
