#include "supervision/teardown.hpp"

#include "account/device_config.hpp"
#include "account/registration.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "sessions/session_status.hpp"
#include "supervision/reports.hpp"
#include "supervision/teardown_parts.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kavlud::supervision {

namespace asio = boost::asio;
using sessions::HostSessionEntry;
using sessions::SessionRegistry;
using sessions::ViewerSessionEntry;

// ---- Shared steps ----

namespace detail {

nlohmann::json hangup_payload() { return nlohmann::json{{"reason", std::string(kUserClosed)}}; }

asio::awaitable<std::optional<std::string>> registered_device_id(app_state::AppState& state) {
  auto config = co_await state.config.lock();
  if (!config->device) co_return std::nullopt;
  co_return config->device->id;
}

asio::awaitable<void> delete_session_at_service(app_state::AppState& state, std::string session_id) {
  const api::ApiClient client = co_await sessions::session_api_client(state);
  // A session the service already holds as failed (the host reported why
  // its capture could not start) keeps that reason: a user's end would
  // overwrite it with "user_closed". A failed read ends it here as before.
  if (auto read = co_await api::get_session(client, session_id); read && read->status == "failed") co_return;
  api::SessionEndRequest body;
  body.reason = std::string(kUserClosed);
  auto ended = co_await api::delete_session(client, std::move(session_id), std::move(body));
  (void)ended;
}

void stop_entry_connections(HostSessionEntry& entry) {
  if (entry.signaling) {
    signaling::stop_signaling_task(std::move(*entry.signaling));
    entry.signaling.reset();
  }
  // Dropping the bridge stops it; its worker is joined off this thread.
  entry.transport.reset();
  entry.p2p_listener.reset();
}

void stop_entry_connections(ViewerSessionEntry& entry) {
  if (entry.signaling) {
    signaling::stop_signaling_task(std::move(*entry.signaling));
    entry.signaling.reset();
  }
  entry.transport.reset();
}

asio::awaitable<void> clear_active_slot(SessionRegistry& registry) {
  {
    auto id = co_await registry.active_session_id.lock();
    id->reset();
  }
  {
    auto record = co_await registry.active_session.lock();
    record->reset();
  }
  {
    auto role = co_await registry.active_role.lock();
    role->reset();
  }
}

asio::awaitable<void> promote_first_host_session(SessionRegistry& registry) {
  std::optional<records::RemoteSession> first;
  {
    auto hosts = co_await registry.host.lock();
    if (!hosts->empty()) first = hosts->begin()->second.session;
  }
  if (!first) co_return;
  {
    auto id = co_await registry.active_session_id.lock();
    *id = first->id;
  }
  auto record = co_await registry.active_session.lock();
  *record = std::move(first);
}

asio::awaitable<std::size_t> host_count(SessionRegistry& registry) {
  auto hosts = co_await registry.host.lock();
  co_return hosts->size();
}

asio::awaitable<std::size_t> viewer_count(SessionRegistry& registry) {
  auto viewers = co_await registry.viewer.lock();
  co_return viewers->sessions.size();
}

asio::awaitable<std::optional<std::string>> active_id(SessionRegistry& registry) {
  auto id = co_await registry.active_session_id.lock();
  co_return *id;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

void show_main_and_withdraw_remote_view(const std::shared_ptr<SupervisionEnvironment>& env,
                                        const asio::any_io_executor& executor) {
  if (env->hooks.show_main_window) env->hooks.show_main_window();
  auto withdraw = [](std::shared_ptr<SupervisionEnvironment> held) -> asio::awaitable<void> {
    co_await pause(held->limits.remote_view_withdraw_delay);
    if (held->hooks.hide_remote_view_after_session) co_await held->hooks.hide_remote_view_after_session();
  };
  spawn(executor, "remote-window", withdraw(env));
}

void release_sleep_claim(SupervisionEnvironment& env, const std::string& session_id) {
  if (env.hooks.release_session_sleep_inhibitor) env.hooks.release_session_sleep_inhibitor(session_id);
}

void release_entry_inputs(SupervisionEnvironment& env, HostSessionEntry& entry) {
  if (env.sessions->release_all_inputs) {
    env.sessions->release_all_inputs(entry.input.get(), false);
  } else if (entry.can_control) {
    entry.can_control->store(false);
  }
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::string_view kWorkerArea = "host-worker";

// Queues the hangup on each entry's connection of one registry; true when
// the registry held any entry.
template <class Map>
bool queue_hangups(Map& entries, const std::string& device_id) {
  if (entries.empty()) return false;
  for (auto& [id, entry] : entries) {
    if (entry.signaling) (void)signaling::envelope_to_text(*entry.signaling, id, device_id, kHangup, hangup_payload());
  }
  return true;
}

// Step 5 of the common teardown: a hangup to every host and every viewer
// session (each on its own connection), else to the active session over the
// application's connection. True when any was queued.
asio::awaitable<bool> send_teardown_hangups(SessionRegistry& registry, const std::string& device_id) {
  auto hosts = co_await registry.host.lock();
  auto viewers = co_await registry.viewer.lock();
  const bool to_hosts = queue_hangups(*hosts, device_id);
  const bool to_viewers = queue_hangups(viewers->sessions, device_id);
  if (to_hosts || to_viewers) co_return true;
  auto id = co_await registry.active_session_id.lock();
  if (!*id) co_return false;
  const std::string active = **id;
  auto sent = co_await signaling::send_signaling_envelope(registry.app.signaling, active, device_id, kHangup,
                                                          hangup_payload());
  co_return sent.has_value();
}

void reset_capture_signals(SupervisionEnvironment& env, SessionRegistry& registry) {
  registry.app.relay.capture_refresh_requested->store(false);
  if (env.hooks.reset_capture_signals) env.hooks.reset_capture_signals();
  video::reset_wake_counter(*registry.wake);
  registry.app.relay.public_relay_active.store(false);
}

}  // namespace

std::string classify_capture_failure(std::string_view error_text) {
  std::string lowered(error_text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.find("eis") != std::string::npos) return "host_capture_failed:input";
  if (lowered.find("pipewire") != std::string::npos) return "host_capture_failed:pipewire";
  return "host_capture_failed";
}

asio::awaitable<void> report_host_capture_failure(std::shared_ptr<SupervisionEnvironment> env, std::string session_id,
                                                  std::string error_text) {
  co_await report_host_capture_failure(*env->sessions->state, std::move(session_id), std::move(error_text));
}

asio::awaitable<void> report_host_capture_failure(app_state::AppState& state, std::string session_id,
                                                  std::string error_text) {
  const std::string reason = classify_capture_failure(error_text);
  log_line(kWorkerArea, "native capture failed for " + session_id + " (" + reason + "): " + error_text);
  const api::ApiClient client = co_await sessions::session_api_client(state);
  api::SessionStatusUpdate update;
  update.status = "failed";
  update.end_reason = reason;
  auto patched = co_await api::patch_session(client, session_id, std::move(update));
  if (!patched) {
    log_line(kWorkerArea, "failed to publish capture failure for " + session_id + ": " + patched.error().text());
  }
}

// ---- The common teardown ----

asio::awaitable<void> end_session_teardown(std::shared_ptr<SupervisionEnvironment> env, TeardownFlags flags) {
  app_state::AppState& state = *env->sessions->state;
  SessionRegistry& registry = state.sessions;
  const auto executor = co_await asio::this_coro::executor;
  // 1-4.
  if (env->hooks.release_all_sleep_inhibitors) env->hooks.release_all_sleep_inhibitors();
  env->sessions->remote_view_active->store(false);
  if (env->hooks.cancel_all_file_transfers) env->hooks.cancel_all_file_transfers();
  if (env->hooks.destroy_file_transfer_window) co_await env->hooks.destroy_file_transfer_window();
  // 5.
  bool hangups_queued = false;
  if (flags.send_hangup) {
    const std::optional<std::string> device_id = co_await registered_device_id(state);
    if (device_id) hangups_queued = co_await send_teardown_hangups(registry, *device_id);
  }
  // 6.
  if (flags.notify_main_window) {
    show_main_and_withdraw_remote_view(env, executor);
  } else if (env->hooks.hide_remote_view_after_session) {
    co_await env->hooks.hide_remote_view_after_session();
  }
  // The queued hangups get a moment to leave before the connections stop.
  if (hangups_queued) co_await pause(env->limits.hangup_flush);
  // 7-12.
  co_await signaling::disconnect_signaling(registry.app.signaling);
  if (env->hooks.stop_session_capture) co_await env->hooks.stop_session_capture();
  reset_capture_signals(*env, registry);
  co_await stop_lan_p2p_listeners(registry);
  co_await transport::stop_relay_bridge(registry.app.relay);
  if (env->hooks.clear_capture_area) env->hooks.clear_capture_area();
  if (env->hooks.clear_remote_cursor_state) env->hooks.clear_remote_cursor_state();
  // 13.
  std::optional<std::string> ended;
  {
    auto id = co_await registry.active_session_id.lock();
    ended = std::move(*id);
    id->reset();
  }
  co_await clear_active_slot(registry);
  // 14.
  std::vector<HostSessionEntry> hosts;
  {
    auto locked = co_await registry.host.lock();
    hosts = sessions::drain_host_sessions(*locked);
  }
  std::vector<std::string> drained;
  for (auto& entry : hosts) {
    release_entry_inputs(*env, entry);
    drained.push_back(entry.session.id);
    auto reported = co_await report_session_traffic(*env, entry.session.id, entry.metrics);
    (void)reported;
    stop_entry_connections(entry);
  }
  hosts.clear();
  // 15-16.
  std::vector<std::pair<std::string, ViewerSessionEntry>> viewers;
  {
    auto locked = co_await registry.viewer.lock();
    for (auto& [id, entry] : locked->sessions) {
      if (env->hooks.remove_viewer_presentation) env->hooks.remove_viewer_presentation(id);
    }
    for (auto& [id, entry] : locked->sessions) viewers.emplace_back(id, std::move(entry));
    locked->sessions.clear();
  }
  for (auto& [id, entry] : viewers) {
    drained.push_back(id);
    auto reported = co_await report_session_traffic(*env, id, entry.metrics);
    (void)reported;
    stop_entry_connections(entry);
  }
  viewers.clear();
  if (env->sessions->presentation.set_active_viewer) env->sessions->presentation.set_active_viewer(std::nullopt);
  // 17. The active session ends at the service; with hangups (quitting)
  // every drained session does, so none stays live there.
  std::vector<std::string> to_end;
  if (ended) to_end.push_back(*ended);
  if (flags.send_hangup) {
    for (const std::string& id : drained) {
      if (std::find(to_end.begin(), to_end.end(), id) == to_end.end()) to_end.push_back(id);
    }
  }
  for (const std::string& id : to_end) co_await delete_session_at_service(state, id);
  // 18.
  if (flags.notify_main_window) {
    emit_main_json_event(*env, "session-ended", nlohmann::json::object());
    if (env->hooks.show_main_window) env->hooks.show_main_window();
  }
}

asio::awaitable<void> end_sessions_for_exit(std::shared_ptr<SupervisionEnvironment> env) {
  SessionRegistry& registry = env->sessions->state->sessions;
  // Sessions of either role that are registered end too, even when the
  // active slot was already cleared.
  const bool any = (co_await active_id(registry)).has_value() || co_await host_count(registry) > 0 ||
                   co_await viewer_count(registry) > 0;
  if (!any) co_return;
  AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
  TeardownFlags flags;
  flags.send_hangup = true;
  flags.notify_main_window = false;
  co_await end_session_teardown(env, flags);
}

asio::awaitable<void> shutdown_app(std::shared_ptr<SupervisionEnvironment> env) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, env->limits.quit_limit);
  // The ends run as a task of their own: a request that does not answer
  // must not hold the exit, so when the limit passes the task is cancelled
  // and left behind rather than awaited.
  auto [done_tx, done_rx] = make_watch(false);
  auto ends = [](std::shared_ptr<SupervisionEnvironment> held, WatchSender<bool> done) -> asio::awaitable<void> {
    co_await end_sessions_for_exit(std::move(held));
    done.set(true);
  };
  TaskHandle task = spawn_task(executor, "agent", ends(env, std::move(done_tx)));
  auto raced = co_await (done_rx.wait_for([](bool finished) { return finished; }) ||
                         limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    task.abort();
    log_line("agent", "session teardown did not finish in time; quitting anyway");
  }
  if (env->hooks.exit_app) env->hooks.exit_app(0);
}

// ---- Local teardown ----

asio::awaitable<void> teardown_local_session(std::shared_ptr<SupervisionEnvironment> env) {
  app_state::AppState& state = *env->sessions->state;
  SessionRegistry& registry = state.sessions;
  if (env->hooks.release_all_sleep_inhibitors) env->hooks.release_all_sleep_inhibitors();
  std::vector<HostSessionEntry> hosts;
  {
    auto locked = co_await registry.host.lock();
    hosts = sessions::drain_host_sessions(*locked);
  }
  for (auto& entry : hosts) {
    release_entry_inputs(*env, entry);
    stop_entry_connections(entry);
  }
  hosts.clear();
  std::vector<ViewerSessionEntry> viewers;
  {
    auto locked = co_await registry.viewer.lock();
    for (auto& [id, entry] : locked->sessions) {
      if (env->hooks.remove_viewer_presentation) env->hooks.remove_viewer_presentation(id);
    }
    for (auto& [id, entry] : locked->sessions) viewers.push_back(std::move(entry));
    locked->sessions.clear();
  }
  for (auto& entry : viewers) stop_entry_connections(entry);
  viewers.clear();
  if (env->sessions->presentation.set_active_viewer) env->sessions->presentation.set_active_viewer(std::nullopt);
  co_await signaling::disconnect_signaling(registry.app.signaling);
  if (env->hooks.stop_session_capture) co_await env->hooks.stop_session_capture();
  if (env->hooks.reset_capture_pacing) env->hooks.reset_capture_pacing();
  video::reset_wake_counter(*registry.wake);
  if (registry.app.metrics.session) metrics::reset_session_metrics(*registry.app.metrics.session);
  registry.app.relay.public_relay_active.store(false);
  {
    std::lock_guard lock(registry.app.key_state->mutex);
    registry.app.key_state->session.reset_session_crypto(std::string(), false);
  }
  co_await stop_lan_p2p_listeners(registry);
  co_await transport::stop_relay_bridge(registry.app.relay);
  if (env->hooks.empty_live_transports) env->hooks.empty_live_transports();
  co_await clear_active_slot(registry);
}

asio::awaitable<void> teardown_local_session_locked(std::shared_ptr<SupervisionEnvironment> env) {
  AsyncMutex::Guard transition = co_await env->sessions->state->sessions.session_setup_lock.lock();
  co_await teardown_local_session(env);
}

// ---- Reconciliation ----

namespace {

// The ids of `ids` that the service reports finished; a failed read keeps
// the session.
asio::awaitable<std::vector<std::string>> finished_sessions(const api::ApiClient& client,
                                                            const std::vector<std::string>& ids) {
  std::vector<std::string> ended;
  for (const std::string& id : ids) {
    auto read = co_await api::get_session(client, id);
    if (read && sessions::is_terminal_session_status(read->status)) ended.push_back(id);
  }
  co_return ended;
}

asio::awaitable<void> reconcile_hosts(std::shared_ptr<SupervisionEnvironment> env, const api::ApiClient& client,
                                      std::vector<std::string> ids) {
  SessionRegistry& registry = env->sessions->state->sessions;
  const std::vector<std::string> ended = co_await finished_sessions(client, ids);
  for (const std::string& id : ended) {
    release_sleep_claim(*env, id);
    std::optional<HostSessionEntry> removed;
    {
      auto hosts = co_await registry.host.lock();
      auto found = hosts->find(id);
      if (found != hosts->end()) {
        found->second.can_control->store(false);
        removed = std::move(found->second);
        hosts->erase(found);
      }
    }
    if (removed) {
      release_entry_inputs(*env, *removed);
      stop_entry_connections(*removed);
    }
  }
  AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
  if (env->hooks.collect_live_transports) co_await env->hooks.collect_live_transports();
  if (co_await host_count(registry) > 0) {
    const std::optional<std::string> active = co_await active_id(registry);
    bool names_host = false;
    if (active) {
      auto hosts = co_await registry.host.lock();
      names_host = hosts->contains(*active);
    }
    if (!names_host) co_await promote_first_host_session(registry);
    co_return;
  }
  if (co_await viewer_count(registry) > 0) co_return;
  registry.app.relay.public_relay_active.store(false);
  co_await stop_lan_p2p_listeners(registry);
  co_await transport::stop_relay_bridge(registry.app.relay);
  co_await clear_active_slot(registry);
  co_await signaling::disconnect_signaling(registry.app.signaling);
  transition.unlock();
  if (env->hooks.release_host_capture) co_await env->hooks.release_host_capture();
}

asio::awaitable<void> reconcile_viewers(std::shared_ptr<SupervisionEnvironment> env, const api::ApiClient& client,
                                        std::vector<std::string> ids) {
  SessionRegistry& registry = env->sessions->state->sessions;
  const std::vector<std::string> ended = co_await finished_sessions(client, ids);
  for (const std::string& id : ended) {
    release_sleep_claim(*env, id);
    std::optional<ViewerSessionEntry> removed;
    {
      auto viewers = co_await registry.viewer.lock();
      if (env->hooks.remove_viewer_presentation) env->hooks.remove_viewer_presentation(id);
      auto found = viewers->sessions.find(id);
      if (found != viewers->sessions.end()) {
        removed = std::move(found->second);
        viewers->sessions.erase(found);
      }
    }
    if (removed) stop_entry_connections(*removed);
  }
  AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
  if (co_await viewer_count(registry) > 0) {
    const std::optional<std::string> active = co_await active_id(registry);
    std::optional<std::string> successor;
    {
      auto viewers = co_await registry.viewer.lock();
      if (!active || !viewers->sessions.contains(*active)) successor = viewers->sessions.begin()->first;
    }
    if (successor) {
      auto activated = co_await sessions::activate_viewer_session(*env->sessions, *successor);
      (void)activated;
    }
    co_return;
  }
  if (co_await host_count(registry) == 0) co_await teardown_local_session(env);
}

}  // namespace

asio::awaitable<void> reconcile_local_sessions(std::shared_ptr<SupervisionEnvironment> env,
                                               const api::ApiClient& client) {
  SessionRegistry& registry = env->sessions->state->sessions;
  std::vector<std::string> host_ids;
  {
    auto hosts = co_await registry.host.lock();
    host_ids = sessions::list_host_session_ids(*hosts);
  }
  if (!host_ids.empty()) {
    co_await reconcile_hosts(env, client, std::move(host_ids));
    co_return;
  }
  std::vector<std::string> viewer_ids;
  {
    auto viewers = co_await registry.viewer.lock();
    for (const auto& [id, entry] : viewers->sessions) viewer_ids.push_back(id);
  }
  if (!viewer_ids.empty()) {
    co_await reconcile_viewers(env, client, std::move(viewer_ids));
    co_return;
  }
  const std::optional<std::string> active = co_await active_id(registry);
  if (!active) co_return;
  auto read = co_await api::get_session(client, *active);
  if (!read || !sessions::is_terminal_session_status(read->status)) co_return;
  AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
  if (co_await viewer_count(registry) == 0 && co_await host_count(registry) == 0 &&
      co_await active_id(registry) == active) {
    co_await teardown_local_session(env);
  }
}

asio::awaitable<std::expected<std::uint32_t, std::string>> recover_stale_sessions_cmd(
    std::shared_ptr<SupervisionEnvironment> env) {
  app_state::AppState& state = *env->sessions->state;
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    if (!account::is_registered(*config)) co_return 0u;
    client.emplace(account::build_api_client(*config, state.api_limits));
  }
  api::SessionRecoverRequest body;
  auto ended = co_await api::recover_sessions(*client, std::move(body));
  if (!ended) co_return std::unexpected(ended.error().text());
  co_return *ended;
}

// ---- Small shared helpers ----

void emit_main_json_event(const SupervisionEnvironment& env, std::string_view event, const nlohmann::json& payload) {
  if (env.events) (void)env.events->emit_to("main", event, payload);
}

std::uint32_t current_target_fps(const SupervisionEnvironment& env) {
  const std::uint32_t level = env.hooks.capture_frame_rate_level ? env.hooks.capture_frame_rate_level() : 0;
  return metrics::frame_rate_for_level(level);
}

}  // namespace kavlud::supervision
