#pragma once
// What the operations that talk to the service do with the configuration:
// the client they build from it, the identity key they make sure of, and the
// registration, pairing code and rotated identity they store in it. Each
// takes the configuration its caller holds locked.

#include "api/client.hpp"
#include "config/config.hpp"
#include "platform/environment.hpp"
#include "records/records.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kavlud::account {

// A client for resolve_api_base_url(api_url) with a copy of the token and
// the configured language. Built afresh for every operation, so a changed
// configuration takes effect with the next one.
[[nodiscard]] api::ApiClient build_api_client(const config::AppConfig& config, const api::ApiLimits& limits = {});

// The base64 public key of the stored identity key. An absent or blank key
// is created, stored and saved at once; a stored key that does not load is
// an error and stays as it is. Fails with the key's or the save's text (the
// created key then stays in memory only).
[[nodiscard]] std::expected<std::string, std::string> ensure_identity_key(config::AppConfig& config,
                                                                          const config::ConfigStore& store);

// Drops the token and the device record and saves; a failed save is logged
// and otherwise ignored, since the next save writes the same state.
void forget_device_registration(config::AppConfig& config, const config::ConfigStore& store);

// Whether this process is the host-session worker: KAVLUD_HOST_SESSION is set
// to valid UTF-8 that is not blank.
[[nodiscard]] bool is_host_session(const platform::Environment& environment);
[[nodiscard]] bool is_host_session();

// Copies the record's pairing code and its expiry (absent when the record
// has none) into the configuration; a record without a code changes nothing.
void copy_pairing_code_from_device(config::AppConfig& config, const records::Device& device);

// The code and expiry of a fresh pairing code, replacing the stored ones.
void set_pairing_code(config::AppConfig& config, const records::PairingCodeInfo& info);

// The device record as the configuration keeps it: without pairing code,
// which lives in the configuration's own fields.
[[nodiscard]] records::Device without_pairing_code(records::Device device);

// What a committed rotation changes.
inline constexpr config::ConfigFields kRotatedIdentityFields{
    config::ConfigField::token, config::ConfigField::device, config::ConfigField::identity_private_key,
    config::ConfigField::pending_identity_private_key};

// The fields a stored registration or device record changes.
inline constexpr config::ConfigFields kRegistrationFields{
    config::ConfigField::language, config::ConfigField::token, config::ConfigField::device,
    config::ConfigField::pairing_code, config::ConfigField::pairing_code_expires_at};

// Commits a completed rotation: the answer's token and device (without
// pairing code), the new key as identity key and no pending key, then saves.
// Fails with the save's text; the new values stay in memory either way.
[[nodiscard]] std::expected<void, std::string> store_rotated_identity(config::AppConfig& config,
                                                                      const config::ConfigStore& store,
                                                                      const records::DeviceWithToken& answer,
                                                                      std::string new_private_key);

}  // namespace kavlud::account
