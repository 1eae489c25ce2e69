#include "parallel_transport/lan_listener.hpp"

namespace kavlud::parallel_transport {
namespace asio = boost::asio;

bool lan_listener_skipped(const LanSkipInputs& in) noexcept {
  return in.relay_start_pending || in.bridge_running ||
         (in.single_session && (in.host_relay_active || in.app_bridge_running));
}

std::string listener_lane_session_id(const records::RemoteSession& record) {
  return record.relay_fallback.session_id ? *record.relay_fallback.session_id : record.id;
}

asio::awaitable<std::expected<LanOffer, std::string>> start_lan_p2p_listener(const LanListenerContext& context,
                                                                            std::string session_id) {
  LanListenerSessions& sessions = *context.sessions;
  std::optional<records::RemoteSession> record = co_await sessions.host_session_record(session_id);
  if (!record) co_return std::unexpected(std::string("No active session"));
  const std::string lane_session = listener_lane_session_id(*record);

  if (lan_listener_skipped(co_await sessions.skip_inputs(session_id))) co_return std::unexpected(std::string(kLanSkipped));
  co_await stop_lan_p2p_listener(context, session_id);
  // Looked at again: the registry may have changed while the older listener stopped.
  const LanSkipInputs again = co_await sessions.skip_inputs(session_id);
  if (lan_listener_skipped(again)) co_return std::unexpected(std::string(kLanSkipped));
  // The connection start is recorded only for a start that goes ahead.
  co_await sessions.begin_connection_metrics(record->id, "target");
  if (again.single_session) {
    co_await sessions.reset_application_relay();
    co_await sessions.begin_connection_metrics(std::nullopt, "target");
  }

  auto offer = transport::open_p2p_listener(context.executor, context.advertised_addresses);
  if (!offer) co_return std::unexpected(std::move(offer).error());
  LanOffer result{offer->port, offer->addresses};
  transport::P2pAcceptRules rules;
  rules.session = lane_session;
  // Only the session's viewer may open its lanes.
  rules.viewer_device = record->initiator_device_id;
  rules.limits = context.lane_limits;
  transport::P2pListenerHandle handle = start_lan_accept_loop(context.executor, std::move(offer->listener), std::move(rules), context.admission);
  const std::uint64_t owner = handle.stop_handle.owner_token();
  std::optional<transport::P2pListenerStop> refused = co_await sessions.install_listener_stop(session_id, std::move(handle.stop_handle));
  if (refused) {
    refused->fire();
    co_return std::unexpected(std::string("Session ended before P2P listener startup"));
  }
  sessions.spawn_lan_host_task(record->id, std::move(handle.accepted_lanes), owner);
  co_return result;
}

asio::awaitable<void> stop_lan_p2p_listener(const LanListenerContext& context, std::optional<std::string> session_id) {
  std::vector<transport::P2pListenerStop> stops = co_await context.sessions->take_p2p_listener_stops(session_id);
  for (transport::P2pListenerStop& stop : stops) stop.fire();
  stops.clear();
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> start_p2p_listener(LanListenerContext context,
                                                                                      std::string session_id) {
  auto offer = co_await start_lan_p2p_listener(context, std::move(session_id));
  if (!offer) co_return std::unexpected(std::move(offer).error());
  co_return lan_offer_payload(*offer);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> stop_p2p_listener_cmd(LanListenerContext context,
                                                                                 std::optional<std::string> session_id) {
  co_await stop_lan_p2p_listener(context, std::move(session_id));
  co_return nlohmann::json(nullptr);
}

}  // namespace kavlud::parallel_transport
