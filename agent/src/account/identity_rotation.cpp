#include "account/identity_rotation.hpp"

#include "common/log.hpp"

#include "account/device_config.hpp"
#include "api/endpoints.hpp"
#include "common/result.hpp"
#include "kavlud/core/crypto/identity.hpp"

#include <fmt/format.h>

#include <limits>

namespace kavlud::account {
namespace {

namespace asio = boost::asio;

// The refusals after which the service may already hold the new key (a lost
// answer) or no longer accept the old token.
bool calls_for_recovery(const api::ApiError& error) {
  const std::optional<std::uint16_t> status = error.kind() == api::ApiError::Kind::Api ? error.status() : std::nullopt;
  return status == 401 || status == 403 || status == 422;
}

// Proves possession of the new key for the next version and obtains a new
// token and device record.
asio::awaitable<std::expected<records::DeviceWithToken, std::string>> recover_token(const api::ApiClient& client,
                                                                                    const std::string& device_id,
                                                                                    const std::string& new_key,
                                                                                    std::uint32_t next_version) {
  // Request bodies are named locals: GCC 12 destroys temporaries inside a
  // co_await expression twice.
  api::RecoveryChallengeRequest challenge_request{device_id};
  auto challenge = co_await api::request_recovery_challenge(client, std::move(challenge_request));
  if (!challenge) co_return std::unexpected(challenge.error().text());
  KAVLUD_CO_TRY(std::string signature,
                core::sign_recovery_challenge(new_key, device_id, next_version, challenge->challenge));
  api::RecoveryTokenRequest token_request{device_id, std::move(challenge->challenge), std::move(signature)};
  auto recovered = co_await api::recover_device_token(client, std::move(token_request));
  if (!recovered) co_return std::unexpected(recovered.error().text());
  co_return std::move(*recovered);
}

}  // namespace

std::expected<records::Device, std::string> require_rotation_device(const std::optional<records::Device>& device) {
  if (!device) return std::unexpected(std::string("Device data for key rotation is missing"));
  return *device;
}

std::expected<std::uint32_t, std::string> next_identity_key_version(std::uint32_t current) {
  if (current == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("Key version exhausted"));
  return current + 1;
}

asio::awaitable<std::expected<bool, std::string>> rotate_identity_key(app_state::AppState& state) {
  AsyncMutex::Guard rotation = co_await state.identity_rotation_lock.lock();

  auto config = co_await state.config.lock();
  if (!config->pending_identity_private_key) co_return false;
  KAVLUD_CO_TRY_VOID(ensure_identity_key(*config, state.config_store));
  const std::string current_key = config->identity_private_key.value_or(std::string());
  const std::string new_key = *config->pending_identity_private_key;
  KAVLUD_CO_TRY(const records::Device device, require_rotation_device(config->device));
  const api::ApiClient client = build_api_client(*config, state.api_limits);
  config.unlock();

  const std::uint32_t current_version = device.identity_key_version;
  KAVLUD_CO_TRY(const std::uint32_t next_version, next_identity_key_version(current_version));
  KAVLUD_CO_TRY(core::RotationSignatures signatures,
                core::sign_identity_rotation(current_key, new_key, device.id, current_version));

  api::IdentityRotationRequest rotation_request{current_version, std::move(signatures.new_public_key),
                                                std::move(signatures.old_key_signature),
                                                std::move(signatures.new_key_signature)};
  auto answer = co_await api::rotate_identity_key_at_service(client, std::move(rotation_request));
  if (!answer) {
    if (!calls_for_recovery(answer.error())) co_return std::unexpected(answer.error().text());
    auto recovered = co_await recover_token(client, device.id, new_key, next_version);
    if (!recovered) {
      co_return std::unexpected(fmt::format("Could not continue rotation ({}); recovery also failed: {}",
                                            answer.error().text(), recovered.error()));
    }
    answer = std::move(*recovered);
  }

  if (answer->device.id != device.id || answer->device.identity_key_version != next_version) {
    co_return std::unexpected(std::string("Server returned unexpected data after key rotation"));
  }

  // The service now knows only the new key: whatever happened to the pending
  // key meanwhile, the answer is stored with the key that was used, or the
  // device could no longer prove its identity.
  config = co_await state.config.lock();
  if (config->pending_identity_private_key != new_key) {
    log_line("agent", "pending key changed during rotation; storing the key the service accepted");
    std::optional<std::string> other_pending = config->pending_identity_private_key;
    KAVLUD_CO_TRY_VOID(store_rotated_identity(*config, state.config_store, *answer, new_key));
    if (other_pending) {
      config->pending_identity_private_key = std::move(other_pending);
      if (auto saved = state.config_store.save(*config, {config::ConfigField::pending_identity_private_key}); !saved) {
        co_return std::unexpected(saved.error().text());
      }
    }
    co_return true;
  }
  KAVLUD_CO_TRY_VOID(store_rotated_identity(*config, state.config_store, *answer, new_key));
  co_return true;
}

}  // namespace kavlud::account
