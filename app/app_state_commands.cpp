#include "app/app_state_commands.hpp"

#include "acceptance/acceptance.hpp"
#include "account/device_config.hpp"
#include "account/identity_rotation.hpp"
#include "account/registration.hpp"
#include "api/endpoints.hpp"
#include "app/log_area.hpp"
#include "app_state/app_state.hpp"
#include "common/log.hpp"
#include "common/user_files.hpp"
#include "host_capture/host_capture.hpp"
#include "i18n/language.hpp"
#include "input/injector.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "platform/text.hpp"
#include "recents/recents.hpp"
#include "unattended/unattended.hpp"

#include "supervision/reports.hpp"
#include "supervision/teardown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace kavlud::app {
namespace {

namespace asio = boost::asio;
using app_state::AppState;
using app_state::AppView;
using config::ConfigField;

constexpr std::array<std::string_view, 5> kLanguages = {"en", "sr", "ms", "id", "th"};

CommandResult view_result(const AppView& view) { return nlohmann::json(app_state::app_view_to_json(view)); }

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

// Characters, not bytes: a continuation byte starts none.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Builds the view from the locked configuration with the current online flag
// (its lock nested inside the configuration's).
asio::awaitable<AppView> current_view_locked(AppState& state, const config::AppConfig& config) {
  bool online = false;
  {
    auto flag = co_await state.online.lock();
    online = *flag;
  }
  co_return app_state::build_app_view(config, online, std::nullopt, *state.services);
}

asio::awaitable<void> cache_app_view(AppState& state, AppView view) {
  auto slot = co_await state.cached_view.lock();
  *slot = std::move(view);
}

// Builds, caches and sends the view of the configuration as it is now.
asio::awaitable<AppView> publish_current_view(const DispatchContext& context) {
  AppView view;
  {
    auto config = co_await context.state->config.lock();
    view = co_await current_view_locked(*context.state, *config);
  }
  co_await cache_app_view(*context.state, view);
  emit_device_updated(context, view);
  co_return view;
}

asio::awaitable<api::ApiClient> client_of(AppState& state) {
  auto config = co_await state.config.lock();
  co_return account::build_api_client(*config, state.api_limits);
}

// ---- The view ----

asio::awaitable<CommandResult> get_app_state(DispatchContext context, DecodedArgs) {
  co_return view_result(co_await read_app_view(*context.state));
}

asio::awaitable<CommandResult> refresh_device(DispatchContext context, DecodedArgs) {
  auto view = co_await refresh_device_and_incoming(context);
  if (!view) co_return std::unexpected(view.error());
  co_return view_result(*view);
}

// ---- Bootstrap ----

asio::awaitable<void> recover_stale_sessions(AppState& state,
                                             std::shared_ptr<supervision::SupervisionEnvironment> ends) {
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    if (account::is_registered(*config)) client = account::build_api_client(*config, state.api_limits);
  }
  if (!client) co_return;
  api::SessionRecoverRequest body;
  auto ended = co_await api::recover_sessions(*client, std::move(body));
  if (ended && *ended > 0) log_line(kArea, fmt::format("the service ended {} stale sessions", *ended));
  if (!ends) co_return;
  // What the service ended leaves no trace here; the rest is checked one by
  // one.
  if (ended && *ended > 0) {
    bool registered = false;
    {
      auto hosts = co_await state.sessions.host.lock();
      registered = !hosts->empty();
    }
    if (!registered) {
      auto viewers = co_await state.sessions.viewer.lock();
      registered = !viewers->sessions.empty();
    }
    if (!registered) co_await supervision::teardown_local_session_locked(ends);
  }
  co_await supervision::reconcile_local_sessions(ends, *client);
}

// A pairing code when the device is online and has none.
asio::awaitable<std::expected<void, std::string>> ensure_pairing_code(const DispatchContext& context) {
  AppState& state = *context.state;
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    bool online = false;
    {
      auto flag = co_await state.online.lock();
      online = *flag;
    }
    const bool needed = online && (!config->pairing_code || config->pairing_code->empty());
    if (needed && config->token && !is_blank(*config->token) && config->device) {
      client = account::build_api_client(*config, state.api_limits);
    }
  }
  if (!client) co_return std::expected<void, std::string>{};
  std::optional<records::PairingCodeInfo> code;
  auto fetched = co_await api::fetch_pairing_code(*client);
  if (fetched && fetched->pairing_code && !fetched->pairing_code->empty()) {
    code = records::PairingCodeInfo{*fetched->pairing_code, fetched->pairing_code_expires_at.value_or("")};
  } else {
    auto rotated = co_await api::request_pairing_code_rotation(*client);
    if (rotated) code = std::move(*rotated);
  }
  if (!code) co_return std::expected<void, std::string>{};
  AppView view;
  {
    auto config = co_await state.config.lock();
    account::set_pairing_code(*config, *code);
    if (fetched && fetched->pairing_code && !fetched->pairing_code_expires_at) config->pairing_code_expires_at.reset();
    if (auto saved = state.config_store.save(
            *config, {ConfigField::pairing_code, ConfigField::pairing_code_expires_at});
        !saved) {
      co_return std::unexpected(saved.error().text());
    }
    view = co_await current_view_locked(state, *config);
  }
  co_await cache_app_view(state, view);
  emit_device_updated(context, view);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<CommandResult> bootstrap(DispatchContext context, DecodedArgs) {
  AppState& state = *context.state;
  {
    AsyncMutex::Guard boot = co_await state.bootstrap_lock.lock();
    if (!context.agent->host_session) {
      auto rotated = co_await account::rotate_identity_key(state);
      if (!rotated) co_return std::unexpected(rotated.error());
      bool claimed = false;
      {
        auto done = co_await state.startup_recovery_done.lock();
        claimed = !*done;
        *done = true;
      }
      if (claimed) co_await recover_stale_sessions(state, context.supervision);
    }
    context.agent->start_device_tasks();
  }
  auto refreshed = co_await refresh_device_and_incoming(context);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  auto code = co_await ensure_pairing_code(context);
  if (!code) co_return std::unexpected(code.error());

  AppView view;
  {
    auto config = co_await state.config.lock();
    context.agent->relabel_tray_menu();
    view = co_await current_view_locked(state, *config);
  }
  co_await cache_app_view(state, view);
  emit_device_updated(context, view);
  co_return view_result(view);
}

// ---- Settings ----

std::optional<bool> opt_bool(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}
std::optional<std::string> opt_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::expected<void, std::string> sync_autostart(const AgentHooks& agent, bool enabled) {
  if (!agent.autostart) return {};
  return unattended::sync_linux_autostart(*agent.autostart, enabled);
}

constexpr std::string_view kEndConnectionsFirst = "End active connections before disabling unattended access.";

asio::awaitable<bool> host_sessions_exist(AppState& state) {
  auto registry = co_await state.sessions.host.lock();
  co_return !registry->empty();
}

// Validates everything first and changes nothing until the configuration is
// saved: a refused or failed call leaves autostart, the remembered digest and
// the configuration as they were.
asio::awaitable<CommandResult> save_settings(DispatchContext context, DecodedArgs args) {
  AppState& state = *context.state;
  AgentHooks& agent = *context.agent;
  const std::optional<bool> unattended_enabled = opt_bool(args[0]);
  std::optional<std::string> password = opt_string(args[1]);
  const std::optional<bool> debug_sharing = opt_bool(args[2]);
  const std::optional<bool> wake_on_lan = opt_bool(args[3]);
  if (password) {
    password = std::string(platform::trim_white_space(*password));
    if (password->empty()) password.reset();
  }

  bool current = false;
  bool configured_before = false;
  {
    auto config = co_await state.config.lock();
    current = config->device && config->device->unattended_enabled;
    configured_before = app_state::unattended_configured(*config, *state.services);
  }
  const bool wanted = unattended_enabled.value_or(current);
  const bool disabling = current && !wanted;

  std::optional<AsyncMutex::Guard> admission;
  if (disabling) admission = co_await state.host_admission_lock.lock();

  if (!password && wanted && !configured_before) {
    co_return std::unexpected(std::string("Enter an unattended access password."));
  }
  if (password && code_points(*password) < 4) {
    co_return std::unexpected(std::string("The password must contain at least 4 characters."));
  }
  if (disabling) {
    if (co_await host_sessions_exist(state)) co_return std::unexpected(std::string(kEndConnectionsFirst));
    // What unattended access kept running goes: the capture, then (under the
    // transition lock) every held key and button and the portal capture.
    std::shared_ptr<host_capture::HostCapture> capture =
        context.acceptance ? context.acceptance->host.capture : nullptr;
    if (capture) co_await host_capture::release_host_capture(capture, state.sessions);
    AsyncMutex::Guard lifecycle = co_await state.session_lifecycle_lock.lock();
    if (co_await host_sessions_exist(state)) co_return std::unexpected(std::string(kEndConnectionsFirst));
    input::release_all_inputs(nullptr, false);
    if (capture && capture->backends.await_pipewire_shutdown) {
      if (auto shut = co_await capture->backends.await_pipewire_shutdown(); !shut) co_return std::unexpected(shut.error());
    }
  }

  // Autostart follows the wanted state; undone when the save fails.
  const bool autostart_change = wanted || disabling;
  if (autostart_change) {
    if (auto synced = sync_autostart(agent, wanted); !synced) co_return std::unexpected(synced.error());
  }

  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    config::AppConfig next = *config;
    config::ConfigFields changed;
    if (debug_sharing) {
      next.debug_report_sharing_enabled = *debug_sharing;
      changed = changed | config::ConfigFields{ConfigField::debug_report_sharing_enabled};
    }
    if (password) next.linux_unattended_password_hash = unattended::hash_unattended_password(*password);
    if (disabling) next.linux_unattended_password_hash.reset();
    if (password || disabling) changed = changed | config::ConfigFields{ConfigField::linux_unattended_password_hash};
    if (auto saved = state.config_store.save(next, changed); !saved) {
      if (autostart_change) (void)sync_autostart(agent, configured_before);
      co_return std::unexpected(saved.error().text());
    }
    *config = std::move(next);
    client = account::build_api_client(*config, state.api_limits);
  }
  // Committed: the in-memory digest follows the saved configuration.
  if (password) agent.unattended->remember(*password);
  if (disabling) {
    agent.unattended->set_cached_hash(std::nullopt);
    (void)agent.unattended->remove();
  }

  api::DeviceSettingsUpdate update;
  update.unattended_enabled = unattended_enabled;
  update.wake_on_lan_enabled = wake_on_lan;
  auto device = co_await api::update_device_settings(*client, std::move(update));
  if (!device) co_return std::unexpected(device.error().text());

  AppView view;
  bool configured_after = false;
  {
    auto config = co_await state.config.lock();
    config->device = account::without_pairing_code(std::move(*device));
    if (auto saved = state.config_store.save(*config, {ConfigField::device}); !saved) {
      co_return std::unexpected(saved.error().text());
    }
    if (debug_sharing && !*debug_sharing) {
      auto queue = co_await state.diagnostics_queue.lock();
      queue->clear();
      if (auto cleared = supervision::clear_diagnostics_queue_file(state.config_store.debug_reports_path());
          !cleared) {
        co_return std::unexpected(cleared.error());
      }
    }
    view = co_await current_view_locked(state, *config);
    configured_after = view.unattended_password_configured;
    co_await cache_app_view(state, view);
    agent.relabel_tray_menu();
  }
  if (auto inhibited = state.services->set_unattended_sleep_inhibitor(configured_after); !inhibited) {
    log_line(kArea, "unattended sleep inhibitor unavailable: " + inhibited.error());
  }
  co_return view_result(view);
}

// ---- Language ----

asio::awaitable<CommandResult> get_language(DispatchContext context, DecodedArgs) {
  auto config = co_await context.state->config.lock();
  co_return nlohmann::json(config->language);
}

asio::awaitable<CommandResult> set_language(DispatchContext context, DecodedArgs args) {
  AppState& state = *context.state;
  const std::string language = args[0].get<std::string>();
  if (std::ranges::find(kLanguages, language) == kLanguages.end()) {
    co_return std::unexpected(std::string("Unsupported language"));
  }
  // Registration, when needed, comes first: the language lives on the
  // service's device record.
  auto registered = co_await account::register_device_if_needed(state, context.agent->registration);
  if (!registered) co_return std::unexpected(registered.error());

  const api::ApiClient client = co_await client_of(state);
  std::string requested = language;
  auto device = co_await api::update_device_language(client, std::move(requested));
  if (!device) co_return std::unexpected(device.error().text());
  if (device->language != language) {
    co_return std::unexpected(std::string("The server did not confirm the selected language."));
  }

  auto config = co_await state.config.lock();
  config->language = language;
  if (config->device) config->device->language = language;
  state.language_revision.fetch_add(1);
  if (auto saved = state.config_store.save(*config, {ConfigField::language, ConfigField::device}); !saved) {
    log_line(kArea, "could not cache the server language: " + saved.error().text());
  }
  {
    auto slot = co_await state.cached_view.lock();
    if (*slot) {
      (*slot)->language = language;
      if ((*slot)->device) (*slot)->device->language = language;
    }
  }
  state.services->apply_language(*config);
  co_return nlohmann::json(nullptr);
}

// ---- Device commands ----

asio::awaitable<CommandResult> rotate_pairing_code(DispatchContext context, DecodedArgs) {
  AppState& state = *context.state;
  {
    auto config = co_await state.config.lock();
    config->pairing_code.reset();
    config->pairing_code_expires_at.reset();
    if (auto saved = state.config_store.save(*config, {ConfigField::pairing_code, ConfigField::pairing_code_expires_at});
        !saved) {
      co_return std::unexpected(saved.error().text());
    }
  }
  (void)co_await publish_current_view(context);
  const api::ApiClient client = co_await client_of(state);
  auto code = co_await api::request_pairing_code_rotation(client);
  if (!code) co_return std::unexpected(code.error().text());
  AppView view;
  {
    auto config = co_await state.config.lock();
    account::set_pairing_code(*config, *code);
    if (auto saved = state.config_store.save(*config, {ConfigField::pairing_code, ConfigField::pairing_code_expires_at});
        !saved) {
      co_return std::unexpected(saved.error().text());
    }
    view = co_await current_view_locked(state, *config);
  }
  co_await cache_app_view(state, view);
  emit_device_updated(context, view);
  co_return view_result(view);
}

asio::awaitable<CommandResult> get_device_statuses(DispatchContext context, DecodedArgs args) {
  std::set<std::string> ids;
  for (const nlohmann::json& item : args[0]) {
    std::string digits = digits_only(item.get<std::string>());
    if (digits.size() == 9) ids.insert(std::move(digits));
  }
  if (ids.empty()) co_return nlohmann::json::array();
  const api::ApiClient client = co_await client_of(*context.state);
  api::DeviceStatusQuery query{std::vector<std::string>(ids.begin(), ids.end())};
  auto answer = co_await api::fetch_device_statuses(client, std::move(query));
  if (!answer) co_return std::unexpected(answer.error().text());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const records::DevicePresenceStatus& status : answer->devices) list.push_back(app_state::presence_to_json(status));
  co_return nlohmann::json(list);
}

asio::awaitable<CommandResult> wake_device(DispatchContext context, DecodedArgs args) {
  std::string id = digits_only(args[0].get<std::string>());
  if (id.size() != 9) co_return std::unexpected(std::string("The Kavlud ID must contain 9 digits."));
  const api::ApiClient client = co_await client_of(*context.state);
  auto answer = co_await api::request_device_wake(client, std::move(id));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return nlohmann::json(app_state::wake_response_to_json(*answer));
}

// ---- Identity rotation ----

// A pending key, created under the rotation lock only.
asio::awaitable<std::expected<void, std::string>> require_rotation_ready(AppState& state) {
  AsyncMutex::Guard rotation = co_await state.identity_rotation_lock.lock();
  auto config = co_await state.config.lock();
  auto ensured = account::ensure_identity_key(*config, state.config_store);
  if (!ensured) co_return std::unexpected(ensured.error());
  if (config->pending_identity_private_key) co_return std::expected<void, std::string>{};
  if (!account::is_registered(*config) || !config->identity_private_key) {
    co_return std::unexpected(std::string("Device is not ready for key rotation"));
  }
  auto fresh = core::generate_device_identity();
  if (!fresh) co_return std::unexpected(fresh.error());
  config->pending_identity_private_key = std::move(*fresh);
  if (auto saved = state.config_store.save(*config, {ConfigField::pending_identity_private_key}); !saved) {
    co_return std::unexpected(saved.error().text());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<CommandResult> rotate_device_identity(DispatchContext context, DecodedArgs) {
  auto ready = co_await require_rotation_ready(*context.state);
  if (!ready) co_return std::unexpected(ready.error());
  auto rotated = co_await account::rotate_identity_key(*context.state);
  if (!rotated) co_return std::unexpected(rotated.error());
  auto view = co_await refresh_device_and_incoming(context);
  if (!view) co_return std::unexpected(view.error());
  co_return view_result(*view);
}

// ---- Recent connections (sync: one call at a time on the GTK thread) ----

recents::RecentStore recent_store(const DispatchContext& context) {
  return recents::RecentStore(context.state ? context.state->config_store.files() : std::nullopt);
}

CommandResult recent_result(std::expected<nlohmann::ordered_json, std::string> views) {
  if (!views) return std::unexpected(views.error());
  return nlohmann::json(*views);
}

CommandResult list_recent_connections(const DispatchContext& context, const DecodedArgs&) {
  return nlohmann::json(recent_store(context).views());
}

CommandResult record_recent_connection(const DispatchContext& context, const DecodedArgs& args) {
  std::optional<std::vector<std::uint8_t>> thumbnail;
  if (args[3].is_array()) {
    thumbnail.emplace();
    thumbnail->reserve(args[3].size());
    for (const nlohmann::json& b : args[3]) thumbnail->push_back(b.get<std::uint8_t>());
  }
  return recent_result(
      recent_store(context).record(args[0].get<std::string>(), opt_string(args[1]), opt_string(args[2]), thumbnail));
}

CommandResult remove_recent_connection(const DispatchContext& context, const DecodedArgs& args) {
  return recent_result(recent_store(context).remove(args[0].get<std::string>()));
}

CommandResult rename_recent_connection(const DispatchContext& context, const DecodedArgs& args) {
  return recent_result(recent_store(context).rename(args[0].get<std::string>(), args[1].get<std::string>()));
}

}  // namespace

std::string digits_only(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

void emit_device_updated(const DispatchContext& context, const AppView& view) {
  if (context.events == nullptr) return;
  (void)context.events->emit_to("main", "device-updated", nlohmann::json(app_state::app_view_to_json(view)));
}

asio::awaitable<AppView> read_app_view(AppState& state) {
  bool online = false;
  {
    auto flag = co_await state.online.lock();
    online = *flag;
  }
  std::optional<AppView> cached;
  {
    auto slot = co_await state.cached_view.lock();
    cached = *slot;
  }
  if (cached) co_return app_state::view_with_online(std::move(*cached), online);
  auto config = co_await state.config.lock();
  co_return app_state::build_app_view(*config, online, std::nullopt, *state.services);
}

namespace {

// The registration renewal, given up after its time limit.
asio::awaitable<std::expected<void, std::string>> refresh_registration_limited(const DispatchContext& context) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, acceptance::kRegistrationRefreshLimit);
  // Named operands: GCC 12 mishandles temporaries that live across a
  // co_await. The loser of the race is cancelled.
  asio::awaitable<std::expected<void, std::string>> renewing =
      account::refresh_device_registration(*context.state, context.agent->registration);
  asio::awaitable<void> expiring = timer.async_wait(asio::use_awaitable);
  auto race = std::move(renewing) || std::move(expiring);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::unexpected(acceptance::registration_timeout_text());
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<std::expected<AppView, std::string>> run_full_refresh(DispatchContext context) {
  AppState& state = *context.state;
  auto refreshed = co_await refresh_registration_limited(context);
  {
    auto online = co_await state.online.lock();
    *online = refreshed.has_value();
  }
  AppView view;
  bool registered = false;
  {
    auto config = co_await state.config.lock();
    registered = config->device.has_value();
    std::optional<std::string> error;
    if (!refreshed) error = refreshed.error();
    view = app_state::build_app_view(*config, refreshed.has_value(), std::move(error), *state.services);
  }
  co_await cache_app_view(state, view);
  emit_device_updated(context, view);
  if (!refreshed) {
    if (!registered) co_return std::unexpected(refreshed.error());
    co_return view;
  }
  if (!state.device_events_connected.load() && context.agent->incoming_check) co_await context.agent->incoming_check();
  co_return view;
}

}  // namespace

asio::awaitable<std::expected<AppView, std::string>> refresh_device_and_incoming(const DispatchContext& context) {
  std::shared_ptr<AppState> state = context.state;
  std::function<asio::awaitable<std::expected<AppView, std::string>>()> refresh = [context] {
    return run_full_refresh(context);
  };
  std::function<asio::awaitable<AppView>()> read = [state] { return read_app_view(*state); };
  co_return co_await acceptance::single_flight_refresh<AppView>(*context.agent->refresh_gate,
                                                                context.agent->refresh_limits, std::move(refresh),
                                                                std::move(read));
}

asio::awaitable<std::expected<void, std::string>> refresh_device_record(const DispatchContext& context) {
  AppState& state = *context.state;
  auto refreshed = co_await refresh_registration_limited(context);
  if (!refreshed) co_return refreshed;
  {
    auto online = co_await state.online.lock();
    *online = true;
  }
  const AppView view = co_await read_app_view(state);
  co_await cache_app_view(state, view);
  emit_device_updated(context, view);
  co_return std::expected<void, std::string>{};
}

const std::map<std::string_view, CommandBody>& app_state_command_bodies() {
  static const std::map<std::string_view, CommandBody> table = {
      {"bootstrap", {nullptr, bootstrap}},
      {"get_app_state", {nullptr, get_app_state}},
      {"get_device_statuses", {nullptr, get_device_statuses}},
      {"get_language", {nullptr, get_language}},
      {"list_recent_connections", {list_recent_connections, nullptr}},
      {"record_recent_connection", {record_recent_connection, nullptr}},
      {"remove_recent_connection", {remove_recent_connection, nullptr}},
      {"rename_recent_connection", {rename_recent_connection, nullptr}},
      {"refresh_device", {nullptr, refresh_device}},
      {"rotate_device_identity", {nullptr, rotate_device_identity}},
      {"rotate_pairing_code", {nullptr, rotate_pairing_code}},
      {"save_settings", {nullptr, save_settings}},
      {"set_language", {nullptr, set_language}},
      {"wake_device", {nullptr, wake_device}},
  };
  return table;
}

}  // namespace kavlud::app
