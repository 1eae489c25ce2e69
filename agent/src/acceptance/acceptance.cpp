#include "acceptance/acceptance.hpp"

#include "acceptance/run_support.hpp"
#include "account/device_config.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "platform/relay_defaults.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_status.hpp"
#include "unattended/unattended.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kavlud::acceptance {

namespace asio = boost::asio;

namespace {

StepResult run_hook(const std::function<StepResult(records::RemoteSession)>& hook, records::RemoteSession session,
                    std::string_view what) {
  if (!hook) co_return std::unexpected("Cannot " + std::string(what) + " on this computer.");
  co_return co_await hook(std::move(session));
}

asio::awaitable<bool> viewer_is_active(sessions::SessionRegistry& registry) {
  std::optional<std::string> role;
  {
    auto r = co_await registry.active_role.lock();
    role = *r;
  }
  if (role != "initiator") co_return false;
  auto id = co_await registry.active_session_id.lock();
  co_return id->has_value();
}

asio::awaitable<bool> is_active_session(sessions::SessionRegistry& registry, const std::string& session_id) {
  auto id = co_await registry.active_session_id.lock();
  co_return *id == session_id;
}

// Commits the session unless it is held already, then reports it ready;
// the caller holds the join lock.
StepResult commit_unless_held(AcceptanceEnvironment& env, const records::RemoteSession& session) {
  if (co_await host_holds(env.sessions->state->sessions, session.id)) co_return std::expected<void, std::string>{};
  auto committed = co_await run_hook(env.commit_target_session, session, "join the session as the host");
  if (!committed) co_return committed;
  co_return co_await run_hook(env.emit_target_session_ready, session, "report the joined session");
}

}  // namespace

bool is_retryable_accept_failure(const api::ApiError& error) {
  if (error.kind() == api::ApiError::Kind::Network) return true;
  const auto status = error.status();
  return status && (*status == 408 || (*status >= 500 && *status <= 599));
}

asio::awaitable<bool> host_holds(sessions::SessionRegistry& registry, std::string session_id) {
  auto hosts = co_await registry.host.lock();
  co_return sessions::find_host_session(*hosts, session_id) != nullptr;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> accept_pending_session(
    std::shared_ptr<AcceptanceEnvironment> env, std::string session_id) {
  auto& registry = env->sessions->state->sessions;
  std::optional<records::RemoteSession> accepted;
  {
    auto join = co_await registry.host_join_lock.lock();
    if (co_await viewer_is_active(registry)) co_return std::unexpected("An outgoing session is already active.");
    const api::ApiClient client = co_await sessions::session_api_client(*env->sessions->state);

    for (int attempt = 1; attempt <= 2 && !accepted; ++attempt) {
      auto answer = co_await api::accept_session(client, session_id);
      if (answer) {
        accepted = std::move(*answer);
        break;
      }
      const std::string last_error = answer.error().text();
      const bool retryable = is_retryable_accept_failure(answer.error());

      // The answer may have been lost after the service took the acceptance.
      co_await pause(env->limits.accept_read_back);
      if (auto read = co_await api::get_session(client, session_id);
          read && read->target_accepted && sessions::is_live_session_status(read->status)) {
        log_line("session", "accept response failed for " + session_id +
                                ", but the server committed it: " + last_error);
        accepted = std::move(*read);
        break;
      }
      if (attempt == 2 || !retryable) co_return std::unexpected(last_error);
      log_line("session", "accept attempt " + std::to_string(attempt) + " failed for " + session_id +
                              ", retrying: " + last_error);
      co_await pause(env->limits.accept_retry);
    }

    *accepted = platform::apply_relay_defaults(env->sessions->profile, std::move(*accepted));
    co_await env->accepted->remember(*accepted);
    if (co_await is_active_session(registry, session_id) || co_await host_holds(registry, session_id)) {
      co_return nlohmann::json(nullptr);
    }
  }

  const nlohmann::json cleared = {{"session_id", session_id}};
  emit_main(*env, "incoming-session-cleared", cleared);
  asio::co_spawn(co_await asio::this_coro::executor, join_accepted_session(env, std::move(*accepted)),
                 asio::detached);
  co_return nlohmann::json(nullptr);
}

asio::awaitable<void> join_accepted_session(std::shared_ptr<AcceptanceEnvironment> env,
                                            records::RemoteSession session) {
  auto join = co_await env->sessions->state->sessions.host_join_lock.lock();
  if (auto joined = co_await commit_unless_held(*env, session); !joined) {
    log_line("session", "accepted target " + session.id + " will retry background join after: " + joined.error());
  }
}

asio::awaitable<void> accept_unattended(std::shared_ptr<AcceptanceEnvironment> env, records::RemoteSession session,
                                        std::string supplied_hash) {
  auto& state = *env->sessions->state;
  auto& registry = state.sessions;
  if (!env->unattended_throttle->may_check(UnattendedThrottle::Clock::now())) co_return;
  std::optional<std::string> stored;
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    stored = config->linux_unattended_password_hash;
    client = account::build_api_client(*config, state.api_limits);
  }
  // The store keeps the password itself; the service supplies a digest.
  std::optional<std::string> kept;
  if (state.services) {
    if (auto loaded = state.services->load_unattended_password(); loaded && *loaded) {
      kept = unattended::hash_unattended_password(**loaded);
    }
  }
  auto verdict = verify_unattended_password(supplied_hash, kept, stored);
  if (!verdict) {
    log_line("agent", "unattended password verification failed for " + session.id + ": " + verdict.error());
    co_return;
  }
  if (*verdict == UnattendedMatch::not_matched) {
    env->unattended_throttle->record_failure(UnattendedThrottle::Clock::now());
    api::SessionStatusUpdate update;
    update.status = "rejected";
    update.end_reason = "wrong_password";
    (void)co_await api::patch_session(*client, session.id, std::move(update));
    emit_main(*env, "incoming-session-cleared", nlohmann::json(nullptr));
    co_return;
  }
  env->unattended_throttle->record_success();
  auto join = co_await registry.host_join_lock.lock();
  if (co_await host_holds(registry, session.id)) co_return;
  auto accepted = co_await api::accept_session(*client, session.id);
  if (!accepted) {
    log_line("agent", "unattended accept failed for " + session.id + ": " + accepted.error().text());
    co_return;
  }
  const records::RemoteSession record = platform::apply_relay_defaults(env->sessions->profile, std::move(*accepted));
  co_await env->accepted->remember(record);
  if (auto joined = co_await commit_unless_held(*env, record); !joined) {
    log_line("agent", "unattended target join failed for " + session.id + ": " + joined.error());
  }
}

asio::awaitable<std::expected<nlohmann::json, std::string>> respond_session(
    std::shared_ptr<AcceptanceEnvironment> env, std::string session_id, bool accept) {
  auto& state = *env->sessions->state;
  auto& registry = state.sessions;
  std::string device_id;
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    if (!config->device) co_return std::unexpected("Device is not registered");
    device_id = config->device->id;
    client = account::build_api_client(*config, state.api_limits);
  }

  if (accept) {
    auto read = co_await api::get_session(*client, session_id);
    if (!read) co_return std::unexpected(read.error().text());
    const records::RemoteSession session = platform::apply_relay_defaults(env->sessions->profile, std::move(*read));
    if (!sessions::is_live_session_status(session.status)) co_return nlohmann::json(nullptr);
    {
      auto join = co_await registry.host_join_lock.lock();
      if (auto joined = co_await commit_unless_held(*env, session); !joined) co_return std::unexpected(joined.error());
    }
    if (env->host_worker) co_return nlohmann::json(nullptr);
    nlohmann::json empty = nlohmann::json::object();
    if (auto sent = co_await sessions::send_session_signal(registry, session_id, device_id, "session_accept",
                                                           std::move(empty));
        !sent) {
      co_return std::unexpected(sent.error());
    }
    *co_await registry.active_session_id.lock() = session_id;
    co_return nlohmann::json(nullptr);
  }

  const bool held = co_await host_holds(registry, session_id);
  const bool active = co_await is_active_session(registry, session_id);
  if (held || active) {
    // A decline goes on even when the peer cannot be told.
    nlohmann::json reason = {{"reason", "user_declined"}};
    (void)co_await sessions::send_session_signal(registry, session_id, device_id, "session_reject",
                                                 std::move(reason));
  }
  api::SessionStatusUpdate update;
  update.status = "rejected";
  update.end_reason = "user_declined";
  if (auto patched = co_await api::patch_session(*client, session_id, std::move(update)); !patched) {
    co_return std::unexpected(patched.error().text());
  }
  if (co_await host_holds(registry, session_id)) {
    if (!env->end_host_session) co_return std::unexpected("Cannot end the hosted session on this computer.");
    if (auto ended = co_await env->end_host_session(session_id); !ended) co_return std::unexpected(ended.error());
  } else if (co_await is_active_session(registry, session_id) && env->teardown_local_session) {
    (void)co_await env->teardown_local_session();
  }
  co_return nlohmann::json(nullptr);
}

}  // namespace kavlud::acceptance
