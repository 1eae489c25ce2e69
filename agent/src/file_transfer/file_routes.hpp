#pragma once
// What the file commands need of the session registry: the active session
// and its role, a session's role by registry membership, the handles frames
// go out on, and a session's file lanes. The registry implements it.

#include "transport/bridge_queue.hpp"
#include "transport/lane_tables.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::file_transfer {

class FileSessionRoutes {
 public:
  virtual ~FileSessionRoutes() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> active_session_id() = 0;
  // "initiator" or "target", or none without an active session.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> active_session_role() = 0;
  // "target" when the session is in the host registry, "initiator" when it is
  // in the viewer registry, none otherwise.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> session_role(
      const std::string& session_id) = 0;
  // The viewer's relay handle for the session (the active one without an id);
  // never fails.
  [[nodiscard]] virtual boost::asio::awaitable<transport::RelayHandle> viewer_relay_handle(
      const std::optional<std::string>& session_id) = 0;
  // The host session's lanes, or the registry's error text ("Session
  // encryption keys are not ready").
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>>
  host_session_lanes(const std::optional<std::string>& session_id) = 0;
  // The session's file lanes from the viewer registry ("initiator") or the
  // host registry (any other role); null when it has none.
  [[nodiscard]] virtual boost::asio::awaitable<std::shared_ptr<transport::FileLaneTable>> file_lanes(
      const std::optional<std::string>& session_id, std::string_view role) = 0;
};

}  // namespace kavlud::file_transfer
