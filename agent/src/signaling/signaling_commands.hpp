#pragma once
// The main window's signaling commands: send a signaling message, fetch the
// ICE servers, probe a session's transport health. Each runs as a command
// body on the runtime; its error text goes back to the page unchanged.

#include "api/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::signaling {

// What the commands need of the application state and the session
// registry; the application shell implements it. Each call takes its part
// of the state for that call alone.
class SignalingCommandServices {
 public:
  SignalingCommandServices() = default;
  SignalingCommandServices(const SignalingCommandServices&) = delete;
  SignalingCommandServices& operator=(const SignalingCommandServices&) = delete;
  virtual ~SignalingCommandServices() = default;

  // The ID in the active-session slot, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> active_session_id() = 0;
  // The registered device's ID from the configuration, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> registered_device_id() = 0;
  // Queues an envelope on the session's own connection (host sessions
  // first, then viewer sessions), else on the application-wide one:
  // "Signaling is not connected" / "Signaling channel closed".
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_session_signal(
      std::string session_id, std::string device_id, std::string type, nlohmann::json payload) = 0;
  // Whether the session's host entry is marked superseded.
  virtual boost::asio::awaitable<bool> transport_superseded(std::string session_id) = 0;
  // Whether the session's relay handle (host entry, viewer entry, or the
  // application-wide relay of the active session) exists and is connected.
  virtual boost::asio::awaitable<bool> relay_connected(std::string session_id) = 0;
  // The service API client built from the configuration.
  virtual boost::asio::awaitable<std::expected<api::ApiClient, std::string>> api_client() = 0;
};

// The types only the back end itself may send: the signed key exchange.
[[nodiscard]] bool is_back_end_only_message(std::string_view type);

// Queues `msg_type` with `payload` for the session (`session_id`, else the
// active session: "No active session"). Refuses the key-exchange types with
// "This signaling message type is reserved for the agent". Result null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_signaling_message(
    SignalingCommandServices& services, std::string msg_type, nlohmann::json payload,
    std::optional<std::string> session_id);

// GET /api/rtc/ice-servers (with ?session_id= when one is given and not
// empty); the answer's "ice_servers" array as it came.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_ice_servers(
    SignalingCommandServices& services, std::optional<std::string> session_id);

// {"signaling_ok","relay_ok","host_transport_superseded"}; a failed check is
// a false field, never an error. The signaling probe really queues a "ping".
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> is_transport_healthy(
    SignalingCommandServices& services, std::string session_id);

}  // namespace kavlud::signaling
