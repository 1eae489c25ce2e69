#include "transport/app_relay.hpp"

#include "transport/frame.hpp"

namespace kavlud::transport {
namespace asio = boost::asio;

std::atomic<std::uint64_t>& relay_stop_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

asio::awaitable<void> stop_relay_bridge(AppRelayState& state) {
  relay_stop_generation().fetch_add(1);
  auto guard = co_await state.bridge_lock.lock();
  std::unique_ptr<DroppableBridge> bridge = std::move(state.bridge);
  bridge.reset();
  for (const RelayHandle& handle : state.handles) co_await clear_bridge_sender(handle);
}

}  // namespace kavlud::transport
