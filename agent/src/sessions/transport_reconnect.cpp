#include "sessions/transport_reconnect.hpp"

#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "platform/relay_defaults.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_refresh.hpp"
#include "sessions/session_status.hpp"
#include "sessions/signaling_upkeep.hpp"
#include "sessions/viewer_transport.hpp"

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> host_superseded(SessionRegistry& registry, const std::string& id) {
  auto hosts = co_await registry.host.lock();
  const HostSessionEntry* entry = find_host_session(*hosts, id);
  co_return entry != nullptr && entry->superseded;
}

// Whether the viewer's key state holds a peer key of a rekey not yet
// announced back: its relay slot is kept for it.
asio::awaitable<bool> peer_key_generation_pending(SessionRegistry& registry, const std::string& id) {
  signaling::SharedKeyExchange keys = registry.app.key_state;
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(id); found != viewers->sessions.end()) keys = found->second.key_state;
  }
  if (!keys) co_return false;
  std::lock_guard lock(keys->mutex);
  co_return keys->session.pending_epoch_announcement.has_value();
}

// The service's fresh relay allocation, stored as the session's record.
asio::awaitable<std::expected<records::RemoteSession, std::string>> refresh_relay_slot(SessionEnvironment& env,
                                                                                        const std::string& id,
                                                                                        const std::string& role) {
  SessionRegistry& registry = env.state->sessions;
  const api::ApiClient client = co_await session_api_client(*env.state);
  AsyncMutex::Guard record_guard = co_await registry.session_record_lock.lock();
  // A named local: GCC 12 destroys a temporary aggregate in a co_await
  // expression twice.
  api::SessionReconnectRequest body;
  body.ensure_relay = true;
  auto answer = co_await api::request_session_reconnect(client, id, body);
  if (!answer) co_return std::unexpected(answer.error().text());
  if (is_terminal_session_status(answer->status)) {
    co_return std::unexpected(terminal_session_error(answer->status, answer->end_reason));
  }
  records::RemoteSession session = platform::apply_relay_defaults(env.profile, std::move(*answer));
  co_return co_await store_session_record(registry, std::move(session), role);
}

asio::awaitable<bool> host_relay_start_pending(SessionRegistry& registry, const std::string& id) {
  auto hosts = co_await registry.host.lock();
  const HostSessionEntry* entry = find_host_session(*hosts, id);
  co_return entry != nullptr && entry->relay_start_pending;
}

// The probe's "ping" over the session's signaling; an unsent one changes
// nothing here.
asio::awaitable<void> ping_session(SessionEnvironment& env, const std::string& id) {
  std::optional<std::string> device;
  {
    auto config = co_await env.state->config.lock();
    if (config->device) device = config->device->id;
  }
  if (!device) co_return;
  nlohmann::json payload = nullptr;
  (void)co_await send_session_signal(env.state->sessions, id, *device, "ping", std::move(payload));
}

}  // namespace

asio::awaitable<bool> relay_transport_healthy(SessionRegistry& registry, std::string session_id) {
  {
    auto hosts = co_await registry.host.lock();
    if (const HostSessionEntry* entry = find_host_session(*hosts, session_id))
      co_return entry->transport && bridge_running(*entry->transport);
  }
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end())
      co_return found->second.transport && bridge_running(*found->second.transport);
  }
  const std::optional<std::string> active = *(co_await registry.active_session_id.lock());
  if (active != session_id) co_return false;
  auto guard = co_await registry.app.relay.bridge_lock.lock();
  co_return registry.app.relay.bridge != nullptr;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> reconnect_transport(std::shared_ptr<SessionEnvironment> env,
                                                                                std::string session_id,
                                                                                bool force_relay,
                                                                                bool refresh_relay) {
  SessionRegistry& registry = env->state->sessions;
  // 1-2.
  if (co_await host_superseded(registry, session_id)) co_return std::unexpected(std::string(kTransportSuperseded));
  auto found = co_await find_session_with_role(registry, session_id);
  if (!found) co_return std::unexpected(found.error());
  const std::string role = found->role;

  // 3. A viewer waiting on a peer key of a rekey keeps its relay slot.
  bool refresh = refresh_relay;
  if (role == kRoleInitiator && refresh_relay && co_await peer_key_generation_pending(registry, session_id)) {
    log_line("reconnect", "retaining relay slot for pending peer-key generation");
    refresh = false;
  }

  // 4.
  std::expected<records::RemoteSession, std::string> fresh = std::unexpected(std::string());
  if (refresh) {
    fresh = co_await refresh_relay_slot(*env, session_id, role);
  } else {
    fresh = co_await check_session_terminal(env, session_id, role);
  }
  if (!fresh) co_return std::unexpected(fresh.error());

  // 5-6.
  auto ensured = co_await ensure_session_signaling(env, *fresh, role);
  if (!ensured) co_return std::unexpected(ensured.error());
  co_await ping_session(*env, session_id);
  const bool relay_ok = co_await relay_transport_healthy(registry, session_id);

  // 7.
  bool restart = force_relay || !relay_ok;
  if (role == kRoleTarget && !force_relay && !relay_ok && co_await host_relay_start_pending(registry, session_id)) {
    restart = false;  // a relay start is already under way
  }
  if (!restart) co_return nlohmann::json(nullptr);

  // 8-9. The replacement is started while the old transport still runs;
  // whichever start installs replaces (and stops) what it finds.
  if (role == kRoleInitiator) {
    if (env->viewer_transport.remove_parallel_setup) env->viewer_transport.remove_parallel_setup(session_id);
    RelayViewerStartOptions options;
    options.keep_previous_until_connected = true;
    auto started = co_await run_relay_viewer_start(env, session_id, options);
    if (!started) co_return std::unexpected(started.error());
    co_return nlohmann::json(nullptr);
  }
  if (role == kRoleTarget) {
    if (!env->host_transport.start_relay_host || !env->host_transport.restart_capture) {
      co_return std::unexpected(std::string("The host relay cannot be started in this process"));
    }
    if (env->viewer_transport.remove_parallel_setup) env->viewer_transport.remove_parallel_setup(session_id);
    auto relay = co_await env->host_transport.start_relay_host(session_id);
    if (!relay) co_return std::unexpected(relay.error());
    auto capture = co_await env->host_transport.restart_capture(session_id, true, true);
    if (!capture) co_return std::unexpected(capture.error());
    co_return nlohmann::json(nullptr);
  }
  co_return std::unexpected(std::string("Unknown session role"));
}

}  // namespace kavlud::sessions
