#include "acceptance/host_resume.hpp"

#include "acceptance/host_join.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "platform/relay_defaults.hpp"
#include "platform/text.hpp"
#include "sessions/session_status.hpp"
#include "sessions/signaling_upkeep.hpp"

namespace kavlud::acceptance {

namespace asio = boost::asio;

std::optional<std::string> host_session_to_resume(const platform::Environment& environment) {
  const std::optional<std::string> value = environment.get("KAVLUD_HOST_SESSION");
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = platform::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<void> resume_host_session_at_start(std::shared_ptr<AcceptanceEnvironment> env,
                                                   std::string session_id, ResumeHooks hooks) {
  app_state::AppState& state = *env->sessions->state;
  if (hooks.start_device_tasks) hooks.start_device_tasks();

  // This device's other stale sessions end at the service.
  {
    const api::ApiClient client = co_await sessions::session_api_client(state);
    api::SessionRecoverRequest body;
    body.exclude_session_id = session_id;
    if (auto recovered = co_await api::recover_sessions(client, std::move(body)); !recovered) {
      log_line("host-worker", "stale session recovery failed: " + recovered.error().text());
    }
  }
  *(co_await state.startup_recovery_done.lock()) = true;
  if (hooks.refresh_device_and_incoming) co_await hooks.refresh_device_and_incoming();

  const api::ApiClient client = co_await sessions::session_api_client(state);
  auto fetched = co_await api::get_session(client, session_id);
  if (!fetched) {
    log_line("host-worker", "session " + session_id + " not resumed: " + fetched.error().text());
    co_return;
  }
  records::RemoteSession record = platform::apply_relay_defaults(env->sessions->profile, std::move(*fetched));
  if (!sessions::is_live_session_status(record.status)) {
    log_line("host-worker", "session " + session_id + " not resumed: it is " + record.status);
    co_return;
  }
  if (!co_await env->accepted->accepted_before(record)) {
    // Only a session this device accepted is joined unasked; the incoming
    // check prompts for anything else.
    log_line("host-worker", "session " + session_id + " not resumed: it was not accepted on this device");
    co_return;
  }
  {
    auto join = co_await state.sessions.host_join_lock.lock();
    auto committed = co_await commit_target_session(env, record);
    if (!committed) {
      log_line("host-worker", "session " + session_id + " not resumed: " + committed.error());
      co_return;
    }
  }
  (void)co_await start_host_transports(env, session_id);
}

asio::awaitable<void> restart_host_relay_after_reload(std::shared_ptr<AcceptanceEnvironment> env,
                                                      std::string session_id) {
  auto failed = [&](const std::string& error) { log_line("viewer-reload", error); };
  const std::string role(sessions::kRoleTarget);
  auto record = co_await sessions::check_session_terminal(env->sessions, session_id, role);
  if (!record) co_return failed(record.error());
  if (auto kept = co_await sessions::ensure_session_signaling(env->sessions, *record, role); !kept) {
    co_return failed(kept.error());
  }
  if (auto started = co_await begin_host_relay_start(env, session_id); !started) co_return failed(started.error());
  if (auto sent = co_await send_relay_fallback(env, *record, record->target_device_id); !sent) {
    co_return failed(sent.error());
  }
  sessions::SessionRegistry& registry = env->sessions->state->sessions;
  registry.app.relay.capture_refresh_requested->store(true);
  if (env->host.capture) env->host.capture->signals->wake.bump();
}

}  // namespace kavlud::acceptance
