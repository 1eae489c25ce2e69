#pragma once
// The front end's transport commands. stop_relay tears down a session's relay transport
// on the viewer side or on the host side, and the application-wide relay with
// it when no other session of that side still uses it.
//
// The session registries, the parallel-transport setups and the LAN
// listeners belong to other areas; what the stop needs of them is the narrow
// interface StopRelaySessions. Each of its registry operations takes the
// registry's lock itself and releases it before returning, so no registry
// lock is ever held across the drop of a bridge.

#include "transport/app_relay.hpp"
#include "transport/lane.hpp"
#include "transport/session_bridge.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::transport {

// What stop_relay asks of the session registries, the parallel-transport
// setups and the LAN listeners. An absent session ID means every session
// where an operation says so.
class StopRelaySessions {
 public:
  virtual ~StopRelaySessions() = default;

  // The active-session slot of the session registry: the session commands
  // mean without an ID, and this device's role in it.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> active_session_id() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> active_role() = 0;

  // "target" for a host session, "initiator" for a viewer session (host
  // sessions are looked at first); none when neither registry knows it.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> find_session_role(
      const std::string& session_id) = 0;

  // Removes and finishes the session's parallel-transport setup, or every
  // setup without an ID. A session without a setup is left alone.
  virtual void remove_parallel_setup(const std::optional<std::string>& session_id) = 0;

  // Fires the session's pending LAN listener stop, or those of every host
  // session without an ID.
  virtual boost::asio::awaitable<void> stop_lan_p2p_listener(const std::optional<std::string>& session_id) = 0;

  // Viewer registry.
  // Whether a viewer session other than `session_id` is registered; without
  // an ID, whether more than one is.
  [[nodiscard]] virtual boost::asio::awaitable<bool> other_viewer_session_exists(
      const std::optional<std::string>& session_id) = 0;
  // Takes the bridge installed in the session's viewer entry out of it.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<RelayBridge>> take_viewer_bridge(
      const std::string& session_id) = 0;
  // The session's own relay handle; null without a viewer entry.
  [[nodiscard]] virtual boost::asio::awaitable<RelayHandle> find_viewer_relay_handle(const std::string& session_id) = 0;

  // Host registry.
  [[nodiscard]] virtual boost::asio::awaitable<bool> has_host_session(const std::string& session_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> at_most_one_host_session() = 0;
  // Adds 1 to the entry's relay-start generation and clears its
  // relay-start-pending flag, so that a relay start still under way does not
  // install its handle.
  virtual boost::asio::awaitable<void> cancel_relay_start(const std::string& session_id) = 0;
  // Takes the installed transports out of the session's entry, or out of
  // every host entry without an ID; answers the relay bridges among them.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<RelayBridge>> take_host_transport_handles(
      const std::optional<std::string>& session_id) = 0;
  // Copies of the relay handles of the session, or of every host session
  // without an ID.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<RelayHandle>> collect_host_runtimes(
      const std::optional<std::string>& session_id) = 0;
};

// Tears down the relay transport of `session_id` (without one: the active
// session on the viewer side, every host session on the host side). It skips
// whatever is already gone and never fails. The host side runs entirely under
// the host transport lock.
boost::asio::awaitable<void> stop_relay(AppRelayState& app, StopRelaySessions& sessions,
                                        std::optional<std::string> session_id);

// "Relay port is missing" for a relay record without a port.
[[nodiscard]] std::expected<std::uint16_t, std::string> relay_port_missing(std::optional<std::uint16_t> port);

}  // namespace kavlud::transport
