#include "signaling/signaling_commands.hpp"

#include "common/result.hpp"
#include "records/records.hpp"
#include "signaling/envelope.hpp"

namespace kavlud::signaling {

namespace asio = boost::asio;

bool is_back_end_only_message(std::string_view type) {
  return type == message_type::session_keys || type == message_type::session_keys_ack;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> send_signaling_message(
    SignalingCommandServices& services, std::string msg_type, nlohmann::json payload,
    std::optional<std::string> session_id) {
  if (!session_id) session_id = co_await services.active_session_id();
  if (!session_id) co_return std::unexpected(std::string("No active session"));
  // The page must not speak for this device's identity key: a key
  // announcement or acknowledgement from script could stand in for the
  // agent's own signed exchange.
  if (is_back_end_only_message(msg_type))
    co_return std::unexpected(std::string("This signaling message type is reserved for the agent"));
  const std::optional<std::string> device_id = co_await services.registered_device_id();
  if (!device_id) co_return std::unexpected(std::string("Device is not registered"));
  KAVLUD_CO_TRY_VOID(co_await services.send_session_signal(std::move(*session_id), *device_id, std::move(msg_type),
                                                           std::move(payload)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> get_ice_servers(SignalingCommandServices& services,
                                                                           std::optional<std::string> session_id) {
  KAVLUD_CO_TRY(const api::ApiClient client, co_await services.api_client());
  std::string path = "/api/rtc/ice-servers";
  if (session_id && !session_id->empty()) path += "?session_id=" + api::encode_path_value(*session_id);
  auto sent = co_await api::send_get(client, std::move(path));
  if (!sent) co_return std::unexpected(sent.error().text());
  const api::HttpResponse& response = *sent;
  if (response.status < 200 || response.status > 299) {
    co_return std::unexpected(api::api_error_from_answer(response.status, response.body_failure
                                                                              ? std::nullopt
                                                                              : std::optional<std::string_view>(
                                                                                    response.body))
                                  .text());
  }
  if (response.body_failure)
    co_return std::unexpected(api::ApiError::network("the answer body could not be read: " + *response.body_failure).text());
  KAVLUD_CO_TRY(records::IceServersResponse answer, records::parse_record<records::IceServersResponse>(response.body));
  nlohmann::json servers = nlohmann::json::array();
  for (auto& server : answer.ice_servers) servers.push_back(std::move(server));
  co_return servers;
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> is_transport_healthy(
    SignalingCommandServices& services, std::string session_id) {
  const bool superseded = co_await services.transport_superseded(session_id);
  bool signaling_ok = false;
  if (const auto device_id = co_await services.registered_device_id()) {
    signaling_ok = (co_await services.send_session_signal(session_id, *device_id, std::string(message_type::ping),
                                                           nullptr))
                       .has_value();
  }
  const bool relay_ok = co_await services.relay_connected(session_id);
  nlohmann::ordered_json health = nlohmann::ordered_json::object();
  health["signaling_ok"] = signaling_ok;
  health["relay_ok"] = relay_ok;
  health["host_transport_superseded"] = superseded;
  co_return health;
}

}  // namespace kavlud::signaling
