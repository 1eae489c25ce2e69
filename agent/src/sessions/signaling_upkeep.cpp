#include "sessions/signaling_upkeep.hpp"

#include "api/endpoints.hpp"
#include "platform/relay_defaults.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/connect_rules.hpp"
#include "sessions/session_refresh.hpp"
#include "sessions/session_status.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::shared_ptr<AsyncMutex>> upkeep_lock_for(SessionRegistry& registry, const std::string& id) {
  auto locks = co_await registry.signaling_upkeep_locks.lock();
  std::erase_if(*locks, [](const auto& item) { return item.second.expired(); });
  if (auto found = locks->find(id); found != locks->end()) {
    if (auto live = found->second.lock()) co_return live;
  }
  auto lock = std::make_shared<AsyncMutex>();
  (*locks)[id] = lock;
  co_return lock;
}

asio::awaitable<bool> superseded(SessionRegistry& registry, const std::string& id) {
  auto hosts = co_await registry.host.lock();
  const HostSessionEntry* entry = find_host_session(*hosts, id);
  co_return entry != nullptr && entry->superseded;
}

enum class Probe { alive, dead };

// Pings over the session's own connection: the entry's of the role when the
// session has one, the application-wide one only for a session without
// entries. Another session's connection never answers for this one.
asio::awaitable<Probe> probe(SessionRegistry& registry, const std::string& id, const std::string& device_id,
                             const std::string& role) {
  auto ping = [&](signaling::SignalingConnection& c) {
    return signaling::envelope_to_text(c, id, device_id, "ping", nullptr) ? Probe::alive : Probe::dead;
  };
  if (role == kRoleTarget) {
    auto hosts = co_await registry.host.lock();
    if (HostSessionEntry* entry = find_session_entry(*hosts, id)) {
      co_return entry->signaling ? ping(*entry->signaling) : Probe::dead;
    }
  } else {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(id); found != viewers->sessions.end()) {
      co_return found->second.signaling ? ping(*found->second.signaling) : Probe::dead;
    }
  }
  auto sent = co_await signaling::send_signaling_envelope(registry.app.signaling, id, device_id, "ping", nullptr);
  co_return sent ? Probe::alive : Probe::dead;
}

struct ConnectCells {
  bool has_entry = false;
  signaling::SharedKeyExchange key_state;
  MetricsPair metrics;
};

asio::awaitable<std::expected<ConnectCells, std::string>> tear_down(SessionRegistry& registry, const std::string& id,
                                                                     const std::string& role) {
  std::optional<signaling::SignalingConnection> old;
  ConnectCells cells;
  if (role == kRoleTarget) {
    auto hosts = co_await registry.host.lock();
    if (HostSessionEntry* entry = find_session_entry(*hosts, id)) {
      if (entry->superseded) co_return std::unexpected(std::string(kTransportSuperseded));
      old = std::exchange(entry->signaling, std::nullopt);
      cells = ConnectCells{true, entry->key_state, entry->metrics};
    }
  } else {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(id); found != viewers->sessions.end()) {
      old = std::exchange(found->second.signaling, std::nullopt);
      cells = ConnectCells{true, found->second.key_state, found->second.metrics};
    }
  }
  if (old) signaling::stop_signaling_task(std::move(*old));
  if (!cells.has_entry) {
    co_await signaling::disconnect_signaling(registry.app.signaling);
    cells.key_state = registry.app.key_state;
    cells.metrics = registry.app.metrics;
  }
  co_return cells;
}

// Stores the new connection where it belongs. A session whose entry vanished
// meanwhile gets none: its connection is stopped rather than parked in the
// application-wide slot, where another session's messages would go out on it.
asio::awaitable<std::expected<void, std::string>> store(SessionRegistry& registry, const std::string& id,
                                                        const std::string& role, bool had_entry,
                                                        signaling::SignalingConnection connection) {
  std::optional<signaling::SignalingConnection> replaced;
  bool stored = false;
  if (role == kRoleTarget) {
    auto hosts = co_await registry.host.lock();
    if (HostSessionEntry* entry = find_session_entry(*hosts, id)) {
      replaced = std::exchange(entry->signaling, std::move(connection));
      stored = true;
    }
  } else {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(id); found != viewers->sessions.end()) {
      replaced = std::exchange(found->second.signaling, std::move(connection));
      stored = true;
    }
  }
  if (replaced) signaling::stop_signaling_task(std::move(*replaced));
  if (stored) co_return std::expected<void, std::string>{};
  if (had_entry) {
    signaling::stop_signaling_task(std::move(connection));
    co_return std::unexpected(std::string(kSessionNotFound));
  }
  {
    auto slot = co_await registry.app.signaling.mutex.lock();
    replaced = std::exchange(registry.app.signaling.connection, std::move(connection));
  }
  if (replaced) signaling::stop_signaling_task(std::move(*replaced));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<signaling::SignalingConnection, std::string>> bounded_signaling_open(
    const SessionEnvironment& env, signaling::SignalingRequest request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, env.limits.signaling_connect);
  auto result = co_await (signaling::open_session_signaling(env.signaling, std::move(request)) ||
                          timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(std::string("WebSocket connection error: timed out"));
  co_return std::move(std::get<0>(result));
}

asio::awaitable<std::expected<signaling::SessionIdentityKeys, std::string>> check_session_identity_keys(
    SessionEnvironment& env, const records::RemoteSession& session, std::string role) {
  SessionRegistry& registry = env.state->sessions;
  signaling::LocalIdentity local;
  {
    auto config = co_await env.state->config.lock();
    local.identity_private_key = config->identity_private_key;
    local.key_version = config->device ? config->device->identity_key_version : 0;
  }
  auto fresh = [&] {
    const PeerKind kind = peer_is_native_desktop(session, role, env.host_handoff ? HandOff::yes : HandOff::no);
    return std::make_shared<signaling::ParallelTransportSupport>(kind.capable == 1);
  };
  std::shared_ptr<signaling::ParallelTransportSupport> peer_class;
  if (role == kRoleTarget) {
    auto hosts = co_await registry.host.lock();
    if (HostSessionEntry* entry = find_session_entry(*hosts, session.id)) {
      if (!entry->peer_kind) entry->peer_kind = fresh();
      peer_class = entry->peer_kind;
    }
  } else {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session.id); found != viewers->sessions.end()) {
      if (!found->second.peer_kind) found->second.peer_kind = fresh();
      peer_class = found->second.peer_kind;
    }
  }
  if (!peer_class) peer_class = fresh();
  co_return signaling::check_session_identity_keys(local, session, role, std::move(peer_class));
}

asio::awaitable<std::expected<void, std::string>> ensure_session_signaling(std::shared_ptr<SessionEnvironment> env,
                                                                           records::RemoteSession session,
                                                                           std::string role) {
  SessionRegistry& registry = env->state->sessions;
  std::shared_ptr<AsyncMutex> lock = co_await upkeep_lock_for(registry, session.id);
  AsyncMutex::Guard held = co_await lock->lock();

  if (co_await superseded(registry, session.id)) co_return std::unexpected(std::string(kTransportSuperseded));
  std::optional<std::string> device_id;
  {
    auto config = co_await env->state->config.lock();
    if (config->device) device_id = config->device->id;
  }
  if (!device_id) co_return std::unexpected(std::string("Device is not registered"));

  if (co_await probe(registry, session.id, *device_id, role) == Probe::alive) {
    co_return std::expected<void, std::string>{};
  }
  auto cells = co_await tear_down(registry, session.id, role);
  if (!cells) co_return std::unexpected(cells.error());
  auto keys = co_await check_session_identity_keys(*env, session, role);
  if (!keys) co_return std::unexpected(keys.error());

  signaling::SignalingRequest request;
  request.session = session;
  request.device_id = *device_id;
  request.identity = signaling::identity_context(*keys);
  request.key_state = cells->key_state;
  request.metrics = cells->metrics.session;
  request.role = role;
  asio::steady_timer timer(co_await asio::this_coro::executor, env->limits.signaling_connect);
  auto raced = co_await (signaling::rejoin_session_signaling(env->signaling, std::move(request)) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(std::string("WebSocket connection error: timed out"));
  auto connected = std::move(std::get<0>(raced));
  if (!connected) co_return std::unexpected(connected.error());
  co_return co_await store(registry, session.id, role, cells->has_entry, std::move(*connected));
}

asio::awaitable<std::expected<records::RemoteSession, std::string>> check_session_terminal(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, std::string role) {
  SessionRegistry& registry = env->state->sessions;
  const api::ApiClient client = co_await session_api_client(*env->state);
  AsyncMutex::Guard record_guard = co_await registry.session_record_lock.lock();
  auto read = co_await api::get_session(client, session_id);
  if (!read) co_return std::unexpected(read.error().text());
  if (is_terminal_session_status(read->status)) {
    co_return std::unexpected(terminal_session_error(read->status, read->end_reason));
  }
  records::RemoteSession session = platform::apply_relay_defaults(env->profile, std::move(*read));
  auto refreshed = co_await refresh_host_session_record(registry, session_id, role, session, env->release_all_inputs);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return session;
}

asio::awaitable<records::RemoteSession> store_session_record(SessionRegistry& registry,
                                                             records::RemoteSession session, std::string role) {
  if (role == kRoleTarget) {
    auto hosts = co_await registry.host.lock();
    if (HostSessionEntry* entry = find_session_entry(*hosts, session.id)) {
      // The live control cell, not the service's copy, says who may steer.
      session.can_control = entry->can_control->load();
      entry->session = session;
    }
  } else {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session.id); found != viewers->sessions.end()) {
      found->second.session = session;
    }
  }
  co_return session;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> reconnect_signaling(std::shared_ptr<SessionEnvironment> env,
                                                                                std::string session_id) {
  if (co_await superseded(env->state->sessions, session_id)) {
    co_return std::unexpected(std::string(kTransportSuperseded));
  }
  auto found = co_await find_session_with_role(env->state->sessions, session_id);
  if (!found) co_return std::unexpected(found.error());
  auto fresh = co_await check_session_terminal(env, session_id, found->role);
  if (!fresh) co_return std::unexpected(fresh.error());
  auto ensured = co_await ensure_session_signaling(env, std::move(*fresh), found->role);
  if (!ensured) co_return std::unexpected(ensured.error());
  co_return nlohmann::json(nullptr);
}

}  // namespace kavlud::sessions
