#include "sessions/signaling_services.hpp"

#include "session_registry/session_lookups.hpp"
#include "sessions/transport_reconnect.hpp"

namespace kavlud::sessions {
namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> RegistrySignalingServices::active_session_id() {
  co_return *(co_await env_->state->sessions.active_session_id.lock());
}

asio::awaitable<std::optional<std::string>> RegistrySignalingServices::registered_device_id() {
  auto config = co_await env_->state->config.lock();
  if (!config->device) co_return std::nullopt;
  co_return config->device->id;
}

asio::awaitable<std::expected<void, std::string>> RegistrySignalingServices::send_session_signal(
    std::string session_id, std::string device_id, std::string type, nlohmann::json payload) {
  co_return co_await sessions::send_session_signal(env_->state->sessions, std::move(session_id),
                                                   std::move(device_id), std::move(type), std::move(payload));
}

asio::awaitable<bool> RegistrySignalingServices::transport_superseded(std::string session_id) {
  auto hosts = co_await env_->state->sessions.host.lock();
  const HostSessionEntry* entry = find_host_session(*hosts, session_id);
  co_return entry != nullptr && entry->superseded;
}

asio::awaitable<bool> RegistrySignalingServices::relay_connected(std::string session_id) {
  co_return co_await relay_transport_healthy(env_->state->sessions, std::move(session_id));
}

asio::awaitable<std::expected<api::ApiClient, std::string>> RegistrySignalingServices::api_client() {
  co_return co_await session_api_client(*env_->state);
}

}  // namespace kavlud::sessions
