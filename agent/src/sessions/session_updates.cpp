#include "sessions/session_updates.hpp"

#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/relay_defaults.hpp"
#include "sessions/session_status.hpp"
#include "sessions/sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Stores `allowed` as the host entry's permission when the entry still holds
// `cell`; false when the entry is gone or was replaced.
asio::awaitable<bool> apply_control(SessionEnvironment& env, const std::string& id,
                                    const std::shared_ptr<std::atomic<bool>>& cell, bool allowed) {
  auto hosts = co_await env.state->sessions.host.lock();
  HostSessionEntry* entry = find_session_entry(*hosts, id);
  if (entry == nullptr || entry->can_control != cell) co_return false;
  if (env.release_all_inputs) {
    env.release_all_inputs(entry->input.get(), allowed);
  } else {
    cell->store(allowed);
  }
  entry->session.can_control = allowed;
  co_return true;
}

asio::awaitable<void> set_active_control(SessionRegistry& registry, const std::string& id, bool allowed) {
  auto active = co_await registry.active_session.lock();
  if (*active && (*active)->id == id) (*active)->can_control = allowed;
}

// Reports a revoke the service did not take again, a few times; the local
// permission stays revoked whatever happens here.
asio::awaitable<void> retry_revoke_report(std::shared_ptr<SessionEnvironment> env, std::string id,
                                          std::shared_ptr<std::atomic<bool>> cell) {
  for (int attempt = 0; attempt < env->limits.control_report_retries; ++attempt) {
    co_await sleep_for(env->limits.control_report_retry);
    // A later grant (or the session's end) makes this report stale.
    if (cell->load()) co_return;
    {
      auto hosts = co_await env->state->sessions.host.lock();
      const HostSessionEntry* entry = find_host_session(*hosts, id);
      if (entry == nullptr || entry->can_control != cell) co_return;
    }
    const api::ApiClient client = co_await session_api_client(*env->state);
    api::SessionControlUpdate body{false};
    auto answer = co_await api::update_session_control(client, id, body);
    if (answer) co_return;
    log_line("session", "control revoke of " + id + " not yet reported: " + answer.error().text());
  }
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, std::string>> patch_session_status(
    std::shared_ptr<SessionEnvironment> env, std::optional<std::string> session_id, std::string status,
    std::optional<std::string> connection_mode) {
  SessionRegistry& registry = env->state->sessions;
  std::optional<std::string> id = std::move(session_id);
  if (!id) {
    auto active = co_await registry.active_session_id.lock();
    id = *active;
  }
  if (!id) co_return std::unexpected(std::string("No active session"));
  const api::ApiClient client = co_await session_api_client(*env->state);
  api::SessionStatusUpdate body{std::move(status), connection_mode, std::nullopt};
  auto patched = co_await api::patch_session(client, *id, std::move(body));
  if (!patched) co_return std::unexpected(patched.error().text());
  if (connection_mode) {
    {
      auto viewers = co_await registry.viewer.lock();
      if (auto found = viewers->sessions.find(*id); found != viewers->sessions.end()) {
        found->second.session.connection_mode = connection_mode;
      }
    }
    {
      auto hosts = co_await registry.host.lock();
      if (HostSessionEntry* entry = find_session_entry(*hosts, *id)) entry->session.connection_mode = connection_mode;
    }
    auto active = co_await registry.active_session.lock();
    if (*active && (*active)->id == *id) (*active)->connection_mode = connection_mode;
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<void> watch_session_record(std::shared_ptr<SessionEnvironment> env, std::string session_id,
                                           std::string role, StopReceiver stop,
                                           std::shared_ptr<transport::JoinTokenSlot> join_token) {
  (void)role;
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, env->limits.record_watch_period);
    auto woke = co_await (stop.changed() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return;  // the sending side is gone
      if (stop.get()) co_return;
    }
    const api::ApiClient client = co_await session_api_client(*env->state);
    auto record = co_await api::get_session(client, session_id);
    if (!record || is_terminal_session_status(record->status)) continue;
    const records::RemoteSession session = platform::apply_relay_defaults(env->profile, std::move(*record));
    std::lock_guard lock(join_token->mutex);
    join_token->token = session.relay_fallback.join_token.value_or(std::string());
  }
}

asio::awaitable<std::expected<nlohmann::json, std::string>> set_session_control(std::shared_ptr<SessionEnvironment> env,
                                                                                 std::string session_id,
                                                                                 bool can_control) {
  SessionRegistry& registry = env->state->sessions;
  AsyncMutex::Guard record_guard = co_await registry.session_record_lock.lock();

  std::shared_ptr<std::atomic<bool>> cell;
  bool previous = false;
  {
    auto hosts = co_await registry.host.lock();
    const HostSessionEntry* entry = find_host_session(*hosts, session_id);
    if (entry == nullptr) co_return std::unexpected(std::string("Session is not among the connected sessions."));
    cell = entry->can_control;
    previous = cell->load();
  }
  if (!co_await apply_control(*env, session_id, cell, can_control)) {
    co_return std::unexpected(std::string("The session has already ended."));
  }
  co_await set_active_control(registry, session_id, can_control);

  const api::ApiClient client = co_await session_api_client(*env->state);
  api::SessionControlUpdate body{can_control};
  auto answer = co_await api::update_session_control(client, session_id, body);
  if (!answer) {
    if (can_control) {
      // Only a grant goes back: the viewer must never gain control the
      // service was not told of.
      (void)co_await apply_control(*env, session_id, cell, previous);
      co_await set_active_control(registry, session_id, previous);
    } else {
      spawn(co_await asio::this_coro::executor, "session", retry_revoke_report(env, session_id, cell));
    }
    co_return std::unexpected(answer.error().text());
  }

  records::RemoteSession session = platform::apply_relay_defaults(env->profile, std::move(*answer));
  session.can_control = can_control;
  {
    auto hosts = co_await registry.host.lock();
    HostSessionEntry* entry = find_session_entry(*hosts, session_id);
    if (entry != nullptr && entry->can_control == cell) entry->session = session;
  }
  {
    auto active = co_await registry.active_session.lock();
    if (*active && (*active)->id == session.id) *active = session;
  }
  co_return records::remote_session_to_value(session);
}

}  // namespace kavlud::sessions
