#include "sessions/peer_replaced.hpp"

namespace kavlud::sessions {
namespace {

bool flag(const nlohmann::json& payload, const char* key) {
  const auto found = payload.find(key);
  return found != payload.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

void on_peer_replaced(const SessionEnvironment& env, const nlohmann::json& payload) {
  if (!payload.is_object()) return;
  const std::optional<std::string> session_id = text(payload, "session_id");
  if (flag(payload, "peer_replaced")) {
    if (env.viewer_transport.remove_parallel_setup) env.viewer_transport.remove_parallel_setup(session_id);
    if (session_id && text(payload, "role") == std::optional<std::string>("target") &&
        env.peer_replaced.restart_host_relay_after_reload) {
      env.peer_replaced.restart_host_relay_after_reload(*session_id);
    }
  }
  if (flag(payload, "parallel_transport_v1") && session_id && env.peer_replaced.begin_parallel_transport) {
    env.peer_replaced.begin_parallel_transport(*session_id);
  }
}

}  // namespace kavlud::sessions
