#pragma once
// The bodies the agent sends to the service, each written as one compact JSON
// object with its members in the order listed here. Never read.

#include "records/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::api {

// First registration of this computer; an absent hostname is written as null.
struct DeviceRegistration {
  std::string name;
  std::string platform;
  std::optional<std::string> hostname;
  std::string agent_version;
  std::string public_key;
  std::string language;
};

// Periodic heartbeat; an absent hostname is left out, both lists are always
// written.
struct DeviceHeartbeat {
  std::string name;
  std::optional<std::string> hostname;
  std::string agent_version;
  std::string public_key;
  std::vector<records::RelayRttMeasurement> relay_rtt_measurements;
  std::vector<std::string> wake_on_lan_macs;
};

// A settings change: only the members present are written (none: {}).
struct DeviceSettingsUpdate {
  std::optional<std::string> name;
  std::optional<bool> unattended_enabled;
  std::optional<std::string> unattended_password;
  std::optional<bool> wake_on_lan_enabled;
};

struct DeviceStatusQuery {
  std::vector<std::string> kavlud_ids;
};

struct IdentityRotationRequest {
  std::uint32_t current_key_version = 0;
  std::string new_public_key;
  std::string old_key_signature;
  std::string new_key_signature;
};

struct RecoveryChallengeRequest {
  std::string device_id;
};

struct RecoveryTokenRequest {
  std::string device_id;
  std::string challenge;
  std::string signature;
};

struct SessionCreateRequest {
  std::string target_kavlud_id;
};

// Only the members present are written (none: {}).
struct SessionAuthorization {
  std::optional<std::string> pairing_code;
  std::optional<std::string> unattended_password;
};

// Absent optional members are left out.
struct SessionStatusUpdate {
  std::string status;
  std::optional<std::string> connection_mode;
  std::optional<std::string> end_reason;
};

struct SessionEndRequest {
  std::string reason;
};

struct SessionControlUpdate {
  bool can_control = true;
};

struct SessionReconnectRequest {
  bool ensure_relay = true;  // the agent always asks for a relay
};

// An absent time to first video is left out.
struct SessionTrafficReport {
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> time_to_first_video_ms;
};

// Only the members present are written (none: {}).
struct SessionRecoverRequest {
  std::optional<std::string> exclude_session_id;
  std::optional<std::string> pending_before;
};

// Compact JSON text of each body.
[[nodiscard]] std::string to_json_body(const DeviceRegistration& body);
[[nodiscard]] std::string to_json_body(const DeviceHeartbeat& body);
[[nodiscard]] std::string to_json_body(const DeviceSettingsUpdate& body);
[[nodiscard]] std::string to_json_body(const DeviceStatusQuery& body);
[[nodiscard]] std::string to_json_body(const IdentityRotationRequest& body);
[[nodiscard]] std::string to_json_body(const RecoveryChallengeRequest& body);
[[nodiscard]] std::string to_json_body(const RecoveryTokenRequest& body);
[[nodiscard]] std::string to_json_body(const SessionCreateRequest& body);
[[nodiscard]] std::string to_json_body(const SessionAuthorization& body);
[[nodiscard]] std::string to_json_body(const SessionStatusUpdate& body);
[[nodiscard]] std::string to_json_body(const SessionEndRequest& body);
[[nodiscard]] std::string to_json_body(const SessionControlUpdate& body);
[[nodiscard]] std::string to_json_body(const SessionReconnectRequest& body);
[[nodiscard]] std::string to_json_body(const SessionTrafficReport& body);
[[nodiscard]] std::string to_json_body(const SessionRecoverRequest& body);

// The language change {"language": <code>}, built as a plain JSON value.
[[nodiscard]] std::string language_update_body(std::string_view language);

}  // namespace kavlud::api
