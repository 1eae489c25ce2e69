// Ending one session, as the host or as the viewer, and the commands that
// end a session or read its metrics.

#include "supervision/teardown.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/version.hpp"
#include "session_registry/session_lookups.hpp"
#include "supervision/reports.hpp"
#include "supervision/teardown_parts.hpp"

#include <boost/asio/this_coro.hpp>

namespace kavlud::supervision {

namespace asio = boost::asio;
using namespace detail;
using sessions::HostSessionEntry;
using sessions::SessionRegistry;
using sessions::ViewerSessionEntry;

namespace {

nlohmann::json ended_payload(const std::string& session_id) { return nlohmann::json{{"session_id", session_id}}; }

// The host's end-of-session debug report.
PendingDebugReport host_debug_report(const std::string& session_id, const metrics::SessionMetricsSnapshot& snapshot,
                                     std::chrono::system_clock::time_point at) {
  const std::string stamp = rfc3339_utc(at);
  nlohmann::json context = {{"agentVersion", std::string(agent_version())},
                            {"buildId", std::string(kBuildId)},
                            {"role", "target"},
                            {"sessionId", session_id}};
  nlohmann::json entry = {{"at", time_of_day_utc(at)},
                          {"detail", "host backend teardown"},
                          {"elapsed", snapshot.session_duration_ms},
                          {"status", "info"},
                          {"step", "session_end"}};
  PendingDebugReport report;
  report.session_id = session_id;
  report.protocol = nlohmann::json{{"context", std::move(context)}, {"entries", nlohmann::json::array({entry})}};
  report.metrics = nlohmann::json{
      {"connect", nullptr}, {"exported_at", stamp}, {"runtime", metrics::session_metrics_sorted_json(snapshot)}};
  report.collected_at = stamp;
  report.agent_version = std::string(agent_version());
  report.fallback = true;
  return report;
}

asio::awaitable<void> deliver_host_debug_report(std::shared_ptr<SupervisionEnvironment> env) {
  auto posted = co_await post_debug_report(*env);
  if (!posted) log_line(kArea, "host debug report queued for retry: " + posted.error());
}

// Step 2 of the host end: the debug report, when the user shares them.
asio::awaitable<void> record_host_debug_report(const std::shared_ptr<SupervisionEnvironment>& env,
                                               const std::string& session_id) {
  app_state::AppState& state = *env->sessions->state;
  {
    auto config = co_await state.config.lock();
    if (!config->debug_report_sharing_enabled) co_return;
  }
  metrics::SessionMetricsSnapshot snapshot;
  {
    auto hosts = co_await state.sessions.host.lock();
    const HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
    const sessions::MetricsPair& pair = entry != nullptr ? entry->metrics : state.sessions.app.metrics;
    if (pair.session) snapshot = metrics::snapshot_session_metrics(*pair.session, current_target_fps(*env));
  }
  const auto at = env->clock();
  auto queued = co_await queue_debug_report(*env, host_debug_report(session_id, snapshot, at));
  if (!queued) {
    log_line(kArea, "failed to queue host debug report: " + queued.error());
    co_return;
  }
  spawn(co_await asio::this_coro::executor, kArea, deliver_host_debug_report(env));
}

bool viewer_side_busy(SessionRegistry& registry, std::size_t viewers) {
  return viewers > 0 || registry.pending_connects.load() > 0;
}

// The host's part of the device-wide state once its last session ended;
// what the viewer side shares stays while a viewer session runs.
asio::awaitable<void> clear_host_side(const std::shared_ptr<SupervisionEnvironment>& env, const std::string& ended) {
  SessionRegistry& registry = env->sessions->state->sessions;
  registry.app.relay.public_relay_active.store(false);
  co_await stop_lan_p2p_listeners(registry);
  const bool viewers_running = viewer_side_busy(registry, co_await viewer_count(registry));
  if (!viewers_running) {
    co_await transport::stop_relay_bridge(registry.app.relay);
    co_await clear_active_slot(registry);
    co_await signaling::disconnect_signaling(registry.app.signaling);
    co_return;
  }
  // A viewer session keeps the active slot when it names one.
  const std::optional<std::string> active = co_await active_id(registry);
  bool names_viewer = false;
  if (active) {
    auto viewers = co_await registry.viewer.lock();
    names_viewer = viewers->sessions.contains(*active);
  }
  if (!names_viewer && (!active || *active == ended)) {
    std::optional<std::string> successor;
    {
      auto viewers = co_await registry.viewer.lock();
      if (!viewers->sessions.empty()) successor = viewers->sessions.begin()->first;
    }
    if (successor) {
      auto activated = co_await sessions::activate_viewer_session(*env->sessions, *successor);
      (void)activated;
    } else {
      co_await clear_active_slot(registry);
    }
  }
}

// The viewer's part of the device-wide state once its last session ended.
asio::awaitable<void> clear_viewer_side(const std::shared_ptr<SupervisionEnvironment>& env,
                                        const asio::any_io_executor& executor) {
  SessionRegistry& registry = env->sessions->state->sessions;
  if (env->sessions->presentation.set_active_viewer) env->sessions->presentation.set_active_viewer(std::nullopt);
  env->sessions->remote_view_active->store(false);
  if (co_await host_count(registry) == 0) {
    registry.app.relay.public_relay_active.store(false);
    co_await stop_lan_p2p_listeners(registry);
    co_await transport::stop_relay_bridge(registry.app.relay);
    co_await clear_active_slot(registry);
    co_await signaling::disconnect_signaling(registry.app.signaling);
  } else {
    // The host sessions keep running; the active slot names one of them.
    const std::optional<std::string> active = co_await active_id(registry);
    bool names_host = false;
    if (active) {
      auto hosts = co_await registry.host.lock();
      names_host = hosts->contains(*active);
    }
    if (!names_host) {
      co_await promote_first_host_session(registry);
      auto role = co_await registry.active_role.lock();
      *role = std::string(sessions::kRoleTarget);
    }
  }
  show_main_and_withdraw_remote_view(env, executor);
}

asio::awaitable<std::optional<std::string>> first_viewer_id(SessionRegistry& registry) {
  auto viewers = co_await registry.viewer.lock();
  if (viewers->sessions.empty()) co_return std::nullopt;
  co_return viewers->sessions.begin()->first;
}

// The end of a session whose entry was taken out of its registry: the
// hangup queued on the entry's own connection (given a moment to leave),
// the traffic report and the DELETE, then the entry's connections stop.
template <class Entry>
asio::awaitable<void> end_entry_at_service(SupervisionEnvironment& env, const std::string& session_id, Entry& entry,
                                           bool send_hangup) {
  app_state::AppState& state = *env.sessions->state;
  if (send_hangup) {
    const std::optional<std::string> device_id = co_await registered_device_id(state);
    if (device_id && entry.signaling) {
      (void)signaling::envelope_to_text(*entry.signaling, session_id, *device_id, kHangup, hangup_payload());
    }
  }
  auto reported = co_await report_session_traffic(env, session_id, entry.metrics);
  (void)reported;
  co_await delete_session_at_service(state, session_id);
  if (send_hangup && entry.signaling) co_await pause(env.limits.hangup_flush);
  stop_entry_connections(entry);
}

// The end of a session no registry holds: the hangup over whatever
// connection still reaches it, then the DELETE.
asio::awaitable<void> end_unheld_at_service(app_state::AppState& state, const std::string& session_id,
                                            bool send_hangup) {
  if (send_hangup) {
    const std::optional<std::string> device_id = co_await registered_device_id(state);
    if (device_id) {
      auto sent = co_await sessions::send_session_signal(state.sessions, session_id, *device_id,
                                                         std::string(kHangup), hangup_payload());
      (void)sent;
    }
  }
  co_await delete_session_at_service(state, session_id);
}

}  // namespace

// ---- Host ----

asio::awaitable<void> end_host_session(std::shared_ptr<SupervisionEnvironment> env, std::string session_id,
                                       bool send_hangup) {
  app_state::AppState& state = *env->sessions->state;
  SessionRegistry& registry = state.sessions;
  release_sleep_claim(*env, session_id);
  co_await record_host_debug_report(env, session_id);

  std::optional<HostSessionEntry> removed;
  {
    auto hosts = co_await registry.host.lock();
    auto found = hosts->find(session_id);
    if (found != hosts->end()) {
      found->second.can_control->store(false);
      removed = std::move(found->second);
      hosts->erase(found);
    }
  }

  if (removed) {
    HostSessionEntry& entry = *removed;
    // A.1-A.2.
    release_entry_inputs(*env, entry);
    if (co_await host_count(registry) > 0 && co_await active_id(registry) == session_id) {
      co_await promote_first_host_session(registry);
    }
    // A.3-A.8.
    co_await end_entry_at_service(*env, session_id, entry, send_hangup);
    // A.9-A.14.
    std::size_t left = 0;
    {
      AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
      if (env->hooks.collect_live_transports) co_await env->hooks.collect_live_transports();
      left = co_await host_count(registry);
      if (left == 0) co_await clear_host_side(env, session_id);
    }
    if (left == 0 && env->hooks.release_host_capture) co_await env->hooks.release_host_capture();
    emit_main_json_event(*env, "session-ended", ended_payload(session_id));
    co_return;
  }

  // B.
  co_await end_unheld_at_service(state, session_id, send_hangup);
  AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
  const std::size_t left = co_await host_count(registry);
  const bool active = co_await active_id(registry) == session_id;
  if (active && left > 0) {
    co_await promote_first_host_session(registry);
  } else if (active) {
    if (!viewer_side_busy(registry, co_await viewer_count(registry))) {
      TeardownFlags flags;
      flags.send_hangup = false;
      flags.notify_main_window = true;
      co_await end_session_teardown(env, flags);
      co_return;
    }
    // Viewer sessions run: only the host's part ends.
    co_await clear_host_side(env, session_id);
    transition.unlock();
    if (env->hooks.release_host_capture) co_await env->hooks.release_host_capture();
  }
  emit_main_json_event(*env, "session-ended", ended_payload(session_id));
}

// ---- Viewer ----

asio::awaitable<void> end_viewer_session(std::shared_ptr<SupervisionEnvironment> env, std::string session_id,
                                         bool send_hangup) {
  app_state::AppState& state = *env->sessions->state;
  SessionRegistry& registry = state.sessions;
  const auto executor = co_await asio::this_coro::executor;
  release_sleep_claim(*env, session_id);
  std::optional<ViewerSessionEntry> removed;
  {
    auto viewers = co_await registry.viewer.lock();
    if (env->hooks.remove_viewer_presentation) env->hooks.remove_viewer_presentation(session_id);
    auto found = viewers->sessions.find(session_id);
    if (found != viewers->sessions.end()) {
      removed = std::move(found->second);
      viewers->sessions.erase(found);
    }
  }

  if (removed) {
    ViewerSessionEntry& entry = *removed;
    // A.1-A.2.
    std::optional<std::string> successor;
    {
      AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
      if (co_await viewer_count(registry) > 0 && co_await active_id(registry) == session_id) {
        successor = co_await first_viewer_id(registry);
      }
    }
    if (successor) {
      auto activated = co_await sessions::activate_viewer_session(*env->sessions, *successor);
      (void)activated;
    }
    // A.3-A.8.
    co_await end_entry_at_service(*env, session_id, entry, send_hangup);
    // A.9-A.12.
    AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
    if (!viewer_side_busy(registry, co_await viewer_count(registry))) co_await clear_viewer_side(env, executor);
    emit_main_json_event(*env, "session-ended", ended_payload(session_id));
    co_return;
  }

  // B.
  co_await end_unheld_at_service(state, session_id, send_hangup);
  AsyncMutex::Guard transition = co_await registry.session_setup_lock.lock();
  const std::size_t left = co_await viewer_count(registry);
  const bool active = co_await active_id(registry) == session_id;
  if (left > 0) {
    if (active) {
      const std::optional<std::string> next = co_await first_viewer_id(registry);
      if (next) {
        auto activated = co_await sessions::activate_viewer_session(*env->sessions, *next);
        (void)activated;
      }
    }
  } else if (registry.pending_connects.load() == 0) {
    if (active && co_await host_count(registry) == 0) {
      TeardownFlags flags;
      flags.send_hangup = false;
      flags.notify_main_window = true;
      co_await end_session_teardown(env, flags);
      co_return;
    }
    if (active) {
      // Host sessions run: only the viewer's part ends.
      co_await clear_viewer_side(env, executor);
    } else {
      if (env->sessions->presentation.set_active_viewer) env->sessions->presentation.set_active_viewer(std::nullopt);
      env->sessions->remote_view_active->store(false);
      show_main_and_withdraw_remote_view(env, executor);
    }
  }
  emit_main_json_event(*env, "session-ended", ended_payload(session_id));
}

// ---- Commands ----

namespace {

// Which registry holds the id.
enum class Holder : std::uint8_t { none, viewer, host };

asio::awaitable<Holder> holder_of(SessionRegistry& registry, const std::string& session_id) {
  {
    auto viewers = co_await registry.viewer.lock();
    if (viewers->sessions.contains(session_id)) co_return Holder::viewer;
  }
  auto hosts = co_await registry.host.lock();
  if (hosts->contains(session_id)) co_return Holder::host;
  co_return Holder::none;
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, std::string>> end_active_session(
    std::shared_ptr<SupervisionEnvironment> env, std::optional<bool> send_hangup,
    std::optional<std::string> session_id) {
  SessionRegistry& registry = env->sessions->state->sessions;
  const bool hangup = send_hangup.value_or(true);
  const std::optional<std::string> active = co_await active_id(registry);
  const std::optional<std::string> chosen = session_id ? session_id : active;
  if (!chosen) co_return nlohmann::json(nullptr);
  const Holder holder = co_await holder_of(registry, *chosen);
  if (holder == Holder::viewer) {
    co_await end_viewer_session(env, *chosen, hangup);
  } else if (holder == Holder::host) {
    co_await end_host_session(env, *chosen, hangup);
  } else {
    release_sleep_claim(*env, *chosen);
    // A page-supplied id this device holds no session for is not sent on.
    if (active == chosen) co_await delete_session_at_service(*env->sessions->state, *chosen);
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> end_session(std::shared_ptr<SupervisionEnvironment> env,
                                                                        std::string session_id,
                                                                        std::optional<bool> send_hangup,
                                                                        std::optional<std::string> /*reason*/) {
  SessionRegistry& registry = env->sessions->state->sessions;
  const bool hangup = send_hangup.value_or(true);
  const Holder holder = co_await holder_of(registry, session_id);
  if (holder == Holder::viewer) {
    co_await end_viewer_session(env, session_id, hangup);
  } else if (holder == Holder::host || co_await active_id(registry) == session_id) {
    co_await end_host_session(env, session_id, hangup);
  } else {
    release_sleep_claim(*env, session_id);
  }
  co_return nlohmann::json(nullptr);
}

nlohmann::ordered_json get_session_metrics(SupervisionEnvironment& env, const std::optional<std::string>& session_id) {
  SessionRegistry& registry = env.sessions->state->sessions;
  sessions::MetricsPair chosen;
  bool found = false;
  if (session_id) {
    if (auto hosts = registry.host.try_lock()) {
      if (const HostSessionEntry* entry = sessions::find_host_session(**hosts, *session_id)) {
        chosen = entry->metrics;
        found = true;
      }
    }
    if (!found) {
      if (auto viewers = registry.viewer.try_lock()) {
        auto entry = (*viewers)->sessions.find(*session_id);
        if (entry != (*viewers)->sessions.end()) {
          chosen = entry->second.metrics;
          found = true;
        }
      }
    }
  }
  if (!found) chosen = registry.app.metrics;
  metrics::SessionMetricsSnapshot snapshot;
  if (chosen.session) snapshot = metrics::snapshot_session_metrics(*chosen.session, current_target_fps(env));
  const std::optional<std::string> shown =
      env.hooks.active_viewer_session_id ? env.hooks.active_viewer_session_id() : std::nullopt;
  if (!session_id || session_id == shown) {
    const std::optional<std::uint64_t> painted =
        env.hooks.last_native_paint_ms ? env.hooks.last_native_paint_ms() : std::nullopt;
    if (painted) {
      const std::uint64_t now = metrics::wall_clock_ms();
      snapshot.last_presented_age_ms = now > *painted ? now - *painted : 0;
    }
  }
  return metrics::session_metrics_json(snapshot);
}

}  // namespace kavlud::supervision
