#include "account/registration.hpp"

#include "account/device_config.hpp"
#include "account/identity_rotation.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/version.hpp"
#include "i18n/language.hpp"
#include "platform/text.hpp"
#include "relay_probe/relay_probe.hpp"
#include "wake_on_lan/wake_on_lan.hpp"

#include <fmt/format.h>

namespace kavlud::account {
namespace {

namespace asio = boost::asio;

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

// Unattended access counts as set up with a stored password hash or, failing
// that, a password in the credential store; an unusable store counts as no.
bool unattended_set_up(const config::AppConfig& config, app_state::ShellServices& services) {
  if (config.linux_unattended_password_hash && !is_blank(*config.linux_unattended_password_hash)) return true;
  auto password = services.load_unattended_password();
  return password && password->has_value();
}

enum class Attempt { First, Second };

// Whether the heartbeat was refused so that the device should register anew.
enum class HeartbeatOutcome { Done, RegisterAgain };

asio::awaitable<std::expected<HeartbeatOutcome, std::string>> heartbeat(app_state::AppState& state,
                                                                        RegistrationDeps& deps, Attempt attempt) {
  auto config = co_await state.config.lock();
  KAVLUD_CO_TRY(std::string public_key, ensure_identity_key(*config, state.config_store));
  std::vector<records::RelayCandidate> candidates =
      config->device ? config->device->relay_candidates : std::vector<records::RelayCandidate>{};
  const api::ApiClient client = build_api_client(*config, state.api_limits);
  const std::uint64_t revision_a = state.language_revision.load();
  config.unlock();

  // An empty list needs no probing.
  std::vector<records::RelayRttMeasurement> measurements;
  if (!candidates.empty()) measurements = co_await deps.measure_relays(std::move(candidates));
  platform::DefaultDeviceName names = deps.device_name();
  api::DeviceHeartbeat body{std::move(names.name), std::move(names.host_name), std::string(agent_version()),
                            std::move(public_key), std::move(measurements),    deps.mac_addresses()};
  auto answer = co_await api::send_heartbeat(client, std::move(body));
  if (!answer) {
    const std::optional<std::uint16_t> status =
        answer.error().kind() == api::ApiError::Kind::Api ? answer.error().status() : std::nullopt;
    if ((status == 401 || status == 403) && attempt == Attempt::First) {
      if (deps.is_host_session()) {
        co_return std::unexpected(fmt::format("Host session device authorization error: {}", answer.error().text()));
      }
      config = co_await state.config.lock();
      forget_device_registration(*config, state.config_store);
      co_return HeartbeatOutcome::RegisterAgain;
    }
    co_return std::unexpected(answer.error().text());
  }
  records::Device device = std::move(*answer);

  config = co_await state.config.lock();
  const bool set_up = unattended_set_up(*config, *state.services);
  if (set_up != device.unattended_enabled) {
    api::DeviceSettingsUpdate update;
    update.unattended_enabled = set_up;
    config.unlock();
    auto patched = co_await api::update_device_settings(client, std::move(update));
    config = co_await state.config.lock();
    if (patched) {
      device = std::move(*patched);
    } else {
      log_line("agent", "failed to reconcile Linux unattended state: " + patched.error().text());
    }
  }
  const std::uint64_t revision_b = state.language_revision.load();
  config->language = i18n::resolve_language(config->language, device.language, revision_a == revision_b);
  device.language = config->language;
  copy_pairing_code_from_device(*config, device);
  config->device = without_pairing_code(std::move(device));
  if (auto saved = state.config_store.save(*config, kRegistrationFields); !saved) co_return std::unexpected(saved.error().text());
  state.services->apply_language(*config);
  {
    auto view = co_await state.cached_view.lock();
    if (view->has_value()) (*view)->language = config->language;
  }
  const bool inhibit = unattended_set_up(*config, *state.services);
  config.unlock();

  if (auto inhibited = state.services->set_unattended_sleep_inhibitor(inhibit); !inhibited) {
    log_line("agent", "unattended sleep inhibitor unavailable: " + inhibited.error());
  }
  co_return HeartbeatOutcome::Done;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> register_device_if_needed(app_state::AppState& state,
                                                                            RegistrationDeps& deps) {
  // Registrations and rotations, which both replace the credentials, run one
  // at a time; the configuration itself is not held during the request.
  AsyncMutex::Guard credentials = co_await state.identity_rotation_lock.lock();
  auto config = co_await state.config.lock();
  KAVLUD_CO_TRY(std::string public_key, ensure_identity_key(*config, state.config_store));
  if (is_registered(*config)) co_return std::expected<void, std::string>{};
  if (deps.is_host_session()) {
    co_return std::unexpected(std::string("No saved device identity. Host sessions cannot create a new Kavlud ID."));
  }
  forget_device_registration(*config, state.config_store);

  platform::DefaultDeviceName names = deps.device_name();
  if (config->device_name && !is_blank(*config->device_name)) names.name = *config->device_name;
  const api::ApiClient client = build_api_client(*config, state.api_limits);
  // Request bodies are named locals: GCC 12 destroys temporaries inside a
  // co_await expression twice.
  api::DeviceRegistration body{std::move(names.name),      std::string(platform::platform_profile().platform),
                               std::move(names.host_name), std::string(agent_version()),
                               std::move(public_key),      config->language};
  config.unlock();
  auto answer = co_await register_device(client, std::move(body));
  if (!answer) co_return std::unexpected(answer.error().text());

  config = co_await state.config.lock();
  std::optional<std::string> language =
      answer->device.language ? i18n::normalize_language_code(*answer->device.language) : std::nullopt;
  if (!language) language = i18n::normalize_language_code(config->language);
  config->language = language.value_or("en");
  config->token = std::move(answer->token);
  copy_pairing_code_from_device(*config, answer->device);
  config->device = without_pairing_code(std::move(answer->device));
  if (auto saved = state.config_store.save(*config, kRegistrationFields); !saved) co_return std::unexpected(saved.error().text());
  co_return std::expected<void, std::string>{};
}

RegistrationDeps default_registration_deps(Runtime& runtime) {
  RegistrationDeps deps;
  deps.measure_relays = [&runtime](std::vector<records::RelayCandidate> candidates) {
    return relay_probe::measure_relay_candidates(runtime, std::move(candidates));
  };
  deps.mac_addresses = [] { return wake_on_lan::cached_mac_addresses(); };
  deps.device_name = [] { return platform::default_device_name(); };
  deps.is_host_session = [] { return is_host_session(); };
  return deps;
}

bool is_registered(const config::AppConfig& config) {
  return config.token && !is_blank(*config.token) && config.device.has_value();
}

asio::awaitable<std::expected<void, std::string>> refresh_device_registration(app_state::AppState& state,
                                                                              RegistrationDeps deps) {
  KAVLUD_CO_TRY_VOID(co_await rotate_identity_key(state));
  // A heartbeat refused with 401 or 403 in the first attempt registers the
  // device anew once; in the second attempt every failure is final.
  for (int round = 0; round < 2; ++round) {
    const Attempt attempt = round == 0 ? Attempt::First : Attempt::Second;
    KAVLUD_CO_TRY_VOID(co_await register_device_if_needed(state, deps));
    KAVLUD_CO_TRY(const HeartbeatOutcome outcome, co_await heartbeat(state, deps, attempt));
    if (outcome == HeartbeatOutcome::Done) break;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kavlud::account
