#pragma once
// The signaling commands' view of the session registry: the active-session
// slot, the registered device, signaling sends by session, the host's
// superseded mark and the health of a session's media transport.

#include "sessions/viewer_connect.hpp"
#include "signaling/signaling_commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::sessions {

class RegistrySignalingServices final : public signaling::SignalingCommandServices {
 public:
  explicit RegistrySignalingServices(std::shared_ptr<SessionEnvironment> env) : env_(std::move(env)) {}

  boost::asio::awaitable<std::optional<std::string>> active_session_id() override;
  boost::asio::awaitable<std::optional<std::string>> registered_device_id() override;
  boost::asio::awaitable<std::expected<void, std::string>> send_session_signal(std::string session_id,
                                                                               std::string device_id,
                                                                               std::string type,
                                                                               nlohmann::json payload) override;
  boost::asio::awaitable<bool> transport_superseded(std::string session_id) override;
  boost::asio::awaitable<bool> relay_connected(std::string session_id) override;
  boost::asio::awaitable<std::expected<api::ApiClient, std::string>> api_client() override;

 private:
  std::shared_ptr<SessionEnvironment> env_;
};

}  // namespace kavlud::sessions
