#include "app/session_commands.hpp"

#include "app/command_args.hpp"
#include "app_state/app_state.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_updates.hpp"
#include "sessions/signaling_upkeep.hpp"
#include "sessions/viewer_connect.hpp"
#include "sessions/registry_directories.hpp"
#include "sessions/transport_reconnect.hpp"
#include "transport/commands.hpp"
#include "sessions/viewer_transport.hpp"
#include "sessions/signaling_services.hpp"
#include "parallel_transport/parallel_transport.hpp"
#include "signaling/signaling_commands.hpp"

namespace kavlud::app {
namespace {

constexpr std::string_view kSessionsUnavailable = "Sessions are not available in this process";

template <class T>
CommandResult to_result(std::expected<T, std::string> answer) {
  if (!answer) return std::unexpected(answer.error());
  return nlohmann::json(std::move(*answer));
}

}  // namespace

CommandResult is_session_crypto_ready_body(const DispatchContext& context, const DecodedArgs& args) {
  if (!context.state) return nlohmann::json(false);
  return nlohmann::json(sessions::is_session_crypto_ready(context.state->sessions, optional_text(args[0])));
}

CommandResult get_session_sas_body(const DispatchContext& context, const DecodedArgs&) {
  if (!context.state) return nlohmann::json(nullptr);
  auto sas = sessions::get_session_sas(context.state->sessions);
  return sas ? nlohmann::json(*sas) : nlohmann::json(nullptr);
}

boost::asio::awaitable<CommandResult> request_connect_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::string target = args[0].get<std::string>();
  co_return to_result(co_await sessions::request_connect(context.sessions, std::move(target)));
}

boost::asio::awaitable<CommandResult> get_connect_status_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::string id = args[0].get<std::string>();
  co_return to_result(co_await sessions::get_connect_status(context.sessions, std::move(id)));
}

boost::asio::awaitable<CommandResult> cancel_connect_request_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::string id = args[0].get<std::string>();
  co_return to_result(co_await sessions::cancel_connect_request(context.sessions, std::move(id)));
}

boost::asio::awaitable<CommandResult> connect_to_device_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  // Arguments in the table's order: remotePassword, sessionId.
  std::string id = args[1].get<std::string>();
  std::optional<std::string> password = optional_text(args[0]);
  co_return to_result(co_await sessions::connect_to_device(context.sessions, std::move(id), std::move(password)));
}

boost::asio::awaitable<CommandResult> patch_session_status_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  // Arguments in the table's order: status, connectionMode, sessionId.
  std::optional<std::string> id = optional_text(args[2]);
  std::string status = args[0].get<std::string>();
  std::optional<std::string> mode = optional_text(args[1]);
  co_return to_result(
      co_await sessions::patch_session_status(context.sessions, std::move(id), std::move(status), std::move(mode)));
}

boost::asio::awaitable<CommandResult> reconnect_signaling_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::string id = args[0].get<std::string>();
  co_return to_result(co_await sessions::reconnect_signaling(context.sessions, std::move(id)));
}

boost::asio::awaitable<CommandResult> set_session_control_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  // Arguments in the table's order: sessionId, canControl.
  std::string id = args[0].get<std::string>();
  const bool allowed = args[1].get<bool>();
  co_return to_result(co_await sessions::set_session_control(context.sessions, std::move(id), allowed));
}

boost::asio::awaitable<CommandResult> start_relay_viewer_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::optional<std::string> id = optional_text(args[0]);
  co_return null_or_error(co_await sessions::run_relay_viewer_start(context.sessions, std::move(id)));
}

boost::asio::awaitable<CommandResult> start_p2p_viewer_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  // Arguments in the table's order: host, port, sessionId.
  std::string host = args[0].get<std::string>();
  const auto port = args[1].get<std::uint16_t>();
  std::optional<std::string> id = optional_text(args[2]);
  co_return null_or_error(co_await sessions::run_p2p_viewer_start(context.sessions, std::move(host), port, std::move(id)));
}

boost::asio::awaitable<CommandResult> reconnect_transport_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  // Arguments in the table's order: sessionId, forceRelay, refreshRelaySlot.
  std::string id = args[0].get<std::string>();
  const bool force = args[1].is_boolean() && args[1].get<bool>();
  const bool refresh = args[2].is_boolean() && args[2].get<bool>();
  co_return to_result(co_await sessions::reconnect_transport(context.sessions, std::move(id), force, refresh));
}

boost::asio::awaitable<CommandResult> stop_relay_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::optional<std::string> id = optional_text(args[0]);
  sessions::RegistryStopRelaySessions view(context.sessions);
  co_await transport::stop_relay(context.sessions->state->sessions.app.relay, view, std::move(id));
  co_return nlohmann::json(nullptr);
}

}  // namespace kavlud::app

// ---- Signaling and the parallel transport ----

namespace kavlud::app {

boost::asio::awaitable<CommandResult> send_signaling_message_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  // Arguments in the table's order: msgType, payload, sessionId.
  std::string type = args[0].get<std::string>();
  nlohmann::json payload = args[1];
  std::optional<std::string> id = optional_text(args[2]);
  sessions::RegistrySignalingServices services(context.sessions);
  co_return co_await signaling::send_signaling_message(services, std::move(type), std::move(payload), std::move(id));
}

boost::asio::awaitable<CommandResult> get_ice_servers_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::optional<std::string> id = optional_text(args[0]);
  sessions::RegistrySignalingServices services(context.sessions);
  co_return co_await signaling::get_ice_servers(services, std::move(id));
}

boost::asio::awaitable<CommandResult> is_transport_healthy_body(DispatchContext context, DecodedArgs args) {
  if (!context.sessions) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::string id = args[0].get<std::string>();
  sessions::RegistrySignalingServices services(context.sessions);
  auto health = co_await signaling::is_transport_healthy(services, std::move(id));
  if (!health) co_return std::unexpected(std::move(health).error());
  co_return nlohmann::json(std::move(*health));
}

boost::asio::awaitable<CommandResult> start_parallel_transport_body(DispatchContext context, DecodedArgs args) {
  if (!context.parallel) co_return std::unexpected(std::string(kSessionsUnavailable));
  std::string id = args[0].get<std::string>();
  co_return co_await parallel_transport::start_parallel_transport(context.parallel, std::move(id));
}

}  // namespace kavlud::app
