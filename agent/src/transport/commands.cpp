#include "transport/commands.hpp"

#include <memory>
#include <utility>

namespace kavlud::transport {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> empty_relay_handle(RelayHandle handle) {
  if (handle) co_await clear_bridge_sender(std::move(handle));
}

// Drops the application-wide bridge and empties the first application-wide
// handle, each under its own lock, without moving relay_stop_generation: the
// relay viewers of other sessions keep running.
asio::awaitable<void> drop_app_bridge(AppRelayState& app) {
  std::unique_ptr<DroppableBridge> bridge;
  {
    auto guard = co_await app.bridge_lock.lock();
    bridge = std::move(app.bridge);
  }
  bridge.reset();
  co_await empty_relay_handle(app.handles[0]);
}

asio::awaitable<void> stop_viewer_relay(AppRelayState& app, StopRelaySessions& sessions,
                                        std::optional<std::string> session_id) {
  co_await sessions.stop_lan_p2p_listener(session_id);
  app.capture_refresh_requested->store(false);
  app.public_relay_active.store(false);
  if (!session_id) session_id = co_await sessions.active_session_id();

  const bool others = co_await sessions.other_viewer_session_exists(session_id);
  if (session_id) {
    std::optional<RelayBridge> own = co_await sessions.take_viewer_bridge(*session_id);
    if (own) drop_relay_bridge(std::move(*own));
    RelayHandle handle = co_await sessions.find_viewer_relay_handle(*session_id);
    co_await empty_relay_handle(std::move(handle));
  }

  if (!others) {
    co_await stop_relay_bridge(app);
  } else {
    // The other viewer sessions keep the second handle's sender.
    co_await drop_app_bridge(app);
  }
}

asio::awaitable<void> stop_host_relay(AppRelayState& app, StopRelaySessions& sessions,
                                      std::optional<std::string> session_id) {
  auto transport_guard = co_await app.host_transport_lock.lock();
  if (session_id) {
    const bool known = co_await sessions.has_host_session(*session_id);
    if (!known) co_return;
  }

  co_await sessions.stop_lan_p2p_listener(session_id);
  const bool only = co_await sessions.at_most_one_host_session();
  if (session_id) co_await sessions.cancel_relay_start(*session_id);

  // With other host sessions, only this session's transports go.
  const std::optional<std::string> scope = only ? std::nullopt : session_id;
  std::vector<RelayBridge> bridges = co_await sessions.take_host_transport_handles(scope);
  std::vector<RelayHandle> handles = co_await sessions.collect_host_runtimes(scope);
  for (RelayBridge& bridge : bridges) drop_relay_bridge(std::move(bridge));
  for (RelayHandle& handle : handles) co_await empty_relay_handle(std::move(handle));

  app.capture_refresh_requested->store(false);
  if (only) {
    app.public_relay_active.store(false);
    co_await stop_relay_bridge(app);
  } else {
    co_await drop_app_bridge(app);
    co_await empty_relay_handle(app.handles[1]);
  }
}

}  // namespace

asio::awaitable<void> stop_relay(AppRelayState& app, StopRelaySessions& sessions,
                                 std::optional<std::string> session_id) {
  std::optional<std::string> role;
  if (session_id) role = co_await sessions.find_session_role(*session_id);
  if (!role) role = co_await sessions.active_role();

  sessions.remove_parallel_setup(session_id);
  // An empty role slot counts as "initiator": every role but "target" is the
  // viewer side.
  if (role && *role == kRoleTarget) {
    co_await stop_host_relay(app, sessions, std::move(session_id));
  } else {
    co_await stop_viewer_relay(app, sessions, std::move(session_id));
  }
}

std::expected<std::uint16_t, std::string> relay_port_missing(std::optional<std::uint16_t> port) {
  if (!port) return std::unexpected(std::string("Relay port is missing"));
  return *port;
}

}  // namespace kavlud::transport
