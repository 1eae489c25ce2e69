#include "acceptance/host_join.hpp"

#include "acceptance/host_lan.hpp"
#include "acceptance/run_support.hpp"
#include "account/device_config.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "parallel_transport/lan_listener.hpp"
#include "platform/relay_defaults.hpp"
#include "session_registry/listener_stops.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/connect_rules.hpp"
#include "sessions/signaling_upkeep.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace kavlud::acceptance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOutgoingActive = "An outgoing session is already active.";

StepResult ok() { co_return std::expected<void, std::string>{}; }

// A viewer session exists, or this device is the active initiator of one.
asio::awaitable<bool> outgoing_session_active(sessions::SessionRegistry& registry) {
  {
    auto viewers = co_await registry.viewer.lock();
    if (!viewers->sessions.empty()) co_return true;
  }
  std::optional<std::string> role = *(co_await registry.active_role.lock());
  if (role != sessions::kRoleInitiator) co_return false;
  std::optional<std::string> id = *(co_await registry.active_session_id.lock());
  co_return id.has_value();
}

// What a session that ended without a trace may have left in the
// application-wide parts; run only while no host session exists.
asio::awaitable<void> clear_stale_host_state(sessions::SessionRegistry& registry) {
  co_await signaling::disconnect_signaling(registry.app.signaling);
  registry.app.relay.public_relay_active.store(false);
  co_await sessions::stop_lan_p2p_listeners(registry);
  co_await transport::stop_relay_bridge(registry.app.relay);
}

}  // namespace

StepResult commit_target_session(std::shared_ptr<AcceptanceEnvironment> env, records::RemoteSession session) {
  sessions::SessionEnvironment& senv = *env->sessions;
  app_state::AppState& state = *senv.state;
  sessions::SessionRegistry& registry = state.sessions;

  // 1-2: held until the commit returns.
  auto update_guard = update::begin_session_start(senv.update_lock);
  if (!update_guard) co_return std::unexpected(update_guard.error());

  // 3.
  std::string device_id;
  {
    auto config = co_await state.config.lock();
    if (!config->device) co_return std::unexpected(std::string("Device is not registered"));
    device_id = config->device->id;
  }

  // 4-8.
  {
    AsyncMutex::Guard setup = co_await registry.session_setup_lock.lock();
    bool host_empty = false;
    {
      auto hosts = co_await registry.host.lock();
      if (sessions::find_host_session(*hosts, session.id) != nullptr) co_return std::expected<void, std::string>{};
      host_empty = hosts->empty();
    }
    if (co_await outgoing_session_active(registry)) co_return std::unexpected(std::string(kOutgoingActive));
    if (host_empty) co_await clear_stale_host_state(registry);
  }

  // 9.
  sessions::HostSessionEntry entry = sessions::prepare_target_session_runtime(session);
  if (sessions::session_requires_sas(session)) {
    std::optional<std::string> code;
    if (session.pairing_code && !session.pairing_code->empty()) {
      code = session.pairing_code;
    } else {
      auto config = co_await state.config.lock();
      if (config->pairing_code && !config->pairing_code->empty()) code = config->pairing_code;
    }
    if (code) {
      std::lock_guard lock(entry.key_state->mutex);
      entry.key_state->session.set_sas_pairing_code(*code);
    }
  }

  // 10.
  auto keys = co_await sessions::check_session_identity_keys(senv, session, std::string(sessions::kRoleTarget));
  if (!keys) co_return std::unexpected(keys.error());
  entry.peer_kind = keys->peer_class;

  // 11-13.
  log_line("session", "target " + session.id + " signaling connect begin");
  std::optional<signaling::SignalingConnection> connection;
  const int attempts = std::max(1, env->limits.commit_attempts);
  for (int n = 1; n <= attempts; ++n) {
    signaling::SignalingRequest request;
    request.session = session;
    request.device_id = device_id;
    request.identity = signaling::identity_context(*keys);
    request.key_state = entry.key_state;
    request.metrics = entry.metrics.session;
    request.role = std::string(sessions::kRoleTarget);
    auto opened = co_await sessions::bounded_signaling_open(senv, std::move(request));
    if (opened) {
      connection = std::move(*opened);
      break;
    }
    if (n == attempts) co_return std::unexpected(opened.error());
    const auto wait = env->limits.commit_retry_base * (1 << (n - 1));
    log_line("session", fmt::format("target {} signaling connect attempt {} failed, retrying in {} ms: {}", session.id,
                                    n, wait.count(), opened.error()));
    co_await pause(wait);
  }
  log_line("session", "target " + session.id + " signaling connected");

  // 14-19.
  {
    AsyncMutex::Guard setup = co_await registry.session_setup_lock.lock();
    bool stored_meanwhile = false;
    {
      auto hosts = co_await registry.host.lock();
      stored_meanwhile = sessions::find_host_session(*hosts, session.id) != nullptr;
    }
    if (stored_meanwhile) {
      signaling::stop_signaling_task(std::move(*connection));
      co_return std::expected<void, std::string>{};
    }
    if (co_await outgoing_session_active(registry)) {
      signaling::stop_signaling_task(std::move(*connection));
      co_return std::unexpected(std::string(kOutgoingActive));
    }
    entry.signaling = std::move(*connection);
    *(co_await registry.active_session_id.lock()) = session.id;
    *(co_await registry.active_session.lock()) = session;
    *(co_await registry.active_role.lock()) = std::string(sessions::kRoleTarget);
    {
      auto hosts = co_await registry.host.lock();
      sessions::build_target_session_state(*hosts, std::move(entry));
    }
  }
  log_line("session", "target " + session.id + " committed");

  // 21.
  spawn(co_await asio::this_coro::executor, "host-supervisor", supervise_host_session(env, session.id, true));
  co_return std::expected<void, std::string>{};
}

StepResult emit_target_session_ready(std::shared_ptr<AcceptanceEnvironment> env, records::RemoteSession session) {
  if (env->host_worker) {
    (void)co_await start_host_transports(env, session.id);
    co_return std::expected<void, std::string>{};
  }
  if (env->show_main_window) env->show_main_window();
  if (env->events) {
    const nlohmann::ordered_json payload = sessions::session_role_to_json(session, sessions::kRoleTarget);
    if (auto sent = env->events->emit_to(kMainWindow, "target-session-ready", nlohmann::json(payload)); !sent) {
      log_line("session", "could not send target-session-ready: " + sent.error());
    }
  }
  co_return std::expected<void, std::string>{};
}

void install_host_join(const std::shared_ptr<AcceptanceEnvironment>& env) {
  std::weak_ptr<AcceptanceEnvironment> weak = env;
  env->commit_target_session = [weak](records::RemoteSession session) -> StepResult {
    auto held = weak.lock();
    if (!held) return ok();
    return commit_target_session(std::move(held), std::move(session));
  };
  env->emit_target_session_ready = [weak](records::RemoteSession session) -> StepResult {
    auto held = weak.lock();
    if (!held) return ok();
    return emit_target_session_ready(std::move(held), std::move(session));
  };
}

namespace {

// The peers' agreement on the parallel transport: none while unknown or
// without a host entry.
asio::awaitable<std::optional<bool>> parallel_negotiated(sessions::SessionRegistry& registry,
                                                         const std::string& session_id) {
  auto hosts = co_await registry.host.lock();
  const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
  if (entry == nullptr || !entry->peer_kind) co_return std::nullopt;
  switch (entry->peer_kind->negotiated.load()) {
    case signaling::kParallelSupported:
      co_return true;
    case signaling::kParallelUnsupported:
      co_return false;
    default:
      co_return std::nullopt;
  }
}

asio::awaitable<bool> host_entry_exists(sessions::SessionRegistry& registry, const std::string& session_id) {
  auto hosts = co_await registry.host.lock();
  co_return sessions::find_host_session(*hosts, session_id) != nullptr;
}

asio::awaitable<bool> lan_transport_connected(sessions::SessionRegistry& registry, const std::string& session_id) {
  auto hosts = co_await registry.host.lock();
  const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
  co_return entry != nullptr && entry->transport && sessions::bridge_running(*entry->transport);
}

void send_quietly_logged(const std::expected<void, std::string>& sent, std::string_view what,
                         const std::string& session_id) {
  if (!sent) log_line("host-worker", std::string(what) + " for " + session_id + " not sent: " + sent.error());
}

// The body of the worker's start: the parallel transport when agreed, else
// the LAN offer with its wait, else the relay.
StepResult host_transports_body(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id) {
  app_state::AppState& state = *env->sessions->state;
  sessions::SessionRegistry& registry = state.sessions;
  const AcceptanceLimits& limits = env->limits;

  // Parallel transport: wait for the agreement.
  const int checks = std::max(1, limits.parallel_checks);
  for (int check = 0; check < checks; ++check) {
    std::optional<bool> agreed = co_await parallel_negotiated(registry, session_id);
    if (!agreed) {
      co_await pause(limits.parallel_pause);
      if (!co_await host_entry_exists(registry, session_id)) co_return std::expected<void, std::string>{};
      continue;
    }
    if (*agreed && env->host.begin_parallel_transport) {
      auto begun = co_await env->host.begin_parallel_transport(session_id);
      if (!begun) co_return std::unexpected(begun.error());
      if (*begun) co_return std::expected<void, std::string>{};
    }
    break;
  }

  // The direct path.
  records::RemoteSession record;
  {
    auto hosts = co_await registry.host.lock();
    const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
    if (entry == nullptr) co_return std::unexpected(std::string("No active session"));
    record = entry->session;
  }
  std::string device_id;
  {
    auto config = co_await state.config.lock();
    if (!config->device) co_return std::unexpected(std::string("Device is not registered"));
    device_id = config->device->id;
  }
  bool relay_only = sessions::is_web_or_mobile_initiator(record);
  if (!relay_only && (!record.initiator || !record.initiator->platform)) {
    // The service may not have filled in the viewer yet.
    co_await pause(limits.initiator_wait);
    const api::ApiClient client = co_await sessions::session_api_client(state);
    if (auto fresh = co_await api::get_session(client, session_id)) {
      record = platform::apply_relay_defaults(env->sessions->profile, std::move(*fresh));
      relay_only = sessions::is_web_or_mobile_initiator(record);
    }
  }

  if (!relay_only) {
    const parallel_transport::LanListenerContext context = lan_listener_context(env);
    if (auto offer = co_await parallel_transport::start_lan_p2p_listener(context, session_id)) {
      nlohmann::json candidates = {{"port", offer->port}, {"addresses", offer->addresses}};
      const int passes = std::max(1, limits.lan_wait_passes);
      for (int pass = 0; pass < passes; ++pass) {
        if (co_await lan_transport_connected(registry, session_id)) {
          std::shared_ptr<host_capture::HostCapture> capture = env->host.capture;
          if (!capture) co_return std::unexpected(std::string("Screen sharing is not available in this process"));
          auto captured =
              co_await host_capture::start_native_relay_capture_inner(capture, registry, session_id, true, true);
          if (!captured) co_return std::unexpected(captured.error());
          registry.app.relay.capture_refresh_requested->store(true);
          capture->signals->wake.bump();
          (void)co_await confirm_session_active(env, session_id, "p2p");
          {
            auto hosts = co_await registry.host.lock();
            if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id)) {
              record = entry->session;
            }
          }
          (void)co_await sessions::ensure_session_signaling(env->sessions, record, std::string(sessions::kRoleTarget));
          send_quietly_logged(co_await sessions::send_session_signal(registry, session_id, device_id, "ready",
                                                                     nlohmann::json::object()),
                              "ready", session_id);
          co_return std::expected<void, std::string>{};
        }
        if (pass % 4 == 0) {
          send_quietly_logged(
              co_await sessions::send_session_signal(registry, session_id, device_id, "p2p_candidates", candidates),
              "p2p_candidates", session_id);
        }
        co_await pause(limits.lan_wait_pause);
      }
      co_await parallel_transport::stop_lan_p2p_listener(context, session_id);
    }
  }

  // The relay.
  auto started = co_await begin_host_relay_start(env, session_id);
  if (!started) co_return started;
  co_return co_await send_relay_fallback(env, record, device_id);
}

}  // namespace

StepResult start_host_transports(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id) {
  sessions::SessionRegistry& registry = env->sessions->state->sessions;
  {
    auto hosts = co_await registry.host.lock();
    sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
    if (entry == nullptr || entry->transport_start_running) {
      hosts.unlock();
      log_line("host-worker", "duplicate transport start skipped for " + session_id);
      co_return std::expected<void, std::string>{};
    }
    entry->transport_start_running = true;
  }
  std::string device_id;
  {
    auto config = co_await env->sessions->state->config.lock();
    if (config->device) device_id = config->device->id;
  }
  send_quietly_logged(
      co_await sessions::send_session_signal(registry, session_id, device_id, "session_accept", nlohmann::json::object()),
      "session_accept", session_id);

  auto result = co_await host_transports_body(env, session_id);
  if (!result) {
    log_line("host-worker", "transport start for " + session_id + " failed: " + result.error());
    auto hosts = co_await registry.host.lock();
    if (!sessions::host_transport_active(*hosts, session_id)) {
      if (sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id)) {
        entry->transport_start_running = false;
      }
    }
  }
  spawn(co_await asio::this_coro::executor, "host-supervisor", supervise_host_session(env, session_id, false));
  co_return result;
}

StepResult confirm_session_active(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                                  std::string connection_mode) {
  app_state::AppState& state = *env->sessions->state;
  sessions::SessionRegistry& registry = state.sessions;
  {
    auto hosts = co_await registry.host.lock();
    if (sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id)) {
      entry->session.status = "active";
      entry->session.connection_mode = connection_mode;
    }
  }
  {
    auto active = co_await registry.active_session.lock();
    if (*active && (*active)->id == session_id) {
      (*active)->status = "active";
      (*active)->connection_mode = connection_mode;
    }
  }
  const api::ApiClient client = co_await sessions::session_api_client(state);
  std::optional<std::string> last_error;
  const int attempts = std::max(1, env->limits.confirm_attempts);
  for (int k = 0; k < attempts; ++k) {
    api::SessionStatusUpdate update;
    update.status = "active";
    update.connection_mode = connection_mode;
    auto patched = co_await api::patch_session(client, session_id, std::move(update));
    if (patched) co_return std::expected<void, std::string>{};
    last_error = patched.error().text();
    co_await pause(env->limits.confirm_retry_base * (1 << std::min(k, 3)));
  }
  co_return std::unexpected(last_error.value_or("Could not confirm the active session"));
}

}  // namespace kavlud::acceptance
