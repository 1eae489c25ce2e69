#pragma once
// Completing a pending identity key rotation: the service accepts the new
// key with a request signed by both keys, or, when it refuses that, the
// device recovers its token by signing the service's challenge with the new
// key. Runs at the start of every device refresh and after the shell's
// rotation command prepared a new key.

#include "app_state/app_state.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kavlud::account {

// The stored device record, or "Device data for key rotation is missing".
[[nodiscard]] std::expected<records::Device, std::string> require_rotation_device(
    const std::optional<records::Device>& device);

// The version after `current`, or "Key version exhausted" after 4294967295.
[[nodiscard]] std::expected<std::uint32_t, std::string> next_identity_key_version(std::uint32_t current);

// Completes the pending rotation, if any, holding identity_rotation_lock
// throughout and the configuration only while reading and storing (never
// during a request). True when a rotation was completed, false when none was
// pending; otherwise one error text, and the pending key, the current key,
// the token and the device record stay as they were.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> rotate_identity_key(app_state::AppState& state);

}  // namespace kavlud::account
