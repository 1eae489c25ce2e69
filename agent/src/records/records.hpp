#pragma once
// The service's records: what its REST answers hold, what the agent keeps of
// them in its configuration file and what it hands to the front end.
//
// Fields carry their JSON keys as names (DevicePresenceStatus: the snake_case
// form of its camelCase keys). Defaults are the values a missing key gives.
// Reading follows the strict rules of common/json.hpp: unknown keys skipped,
// repeated fields refused, the array form accepted (DeviceWithToken excepted),
// no partial record. Writers cannot fail.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kavlud::records {

// A relay node offered to the device; every field required.
struct RelayCandidate {
  std::string id;
  std::string name;
  std::string region;
  std::string tcp_host;
  std::uint16_t tcp_port = 0;
  bool tcp_tls = false;
  friend bool operator==(const RelayCandidate&, const RelayCandidate&) = default;
};

// One relay's connect time for the heartbeat; written only.
struct RelayRttMeasurement {
  std::string relay_node_id;
  std::optional<std::uint32_t> rtt_ms;  // written as null when absent
  friend bool operator==(const RelayRttMeasurement&, const RelayRttMeasurement&) = default;
};

// Answer of POST /api/devices/identity/recovery-challenge.
struct DeviceIdentityRecoveryChallenge {
  std::string challenge;
  std::string expires_at;
};

// Answer of POST /api/devices/pairing-code/rotate; the keys may also be
// "pairing_code" and "pairing_code_expires_at".
struct PairingCodeInfo {
  std::string code;
  std::string expires_at;
};

// This computer's registration at the service.
struct Device {
  std::string id;
  std::optional<std::string> language;  // left out when absent
  std::string kavlud_id;
  std::uint32_t identity_key_version = 0;
  std::string name;
  std::string platform;
  std::optional<std::string> hostname;       // null when absent
  std::optional<std::string> agent_version;  // null when absent
  std::optional<std::string> last_seen_at;   // null when absent
  bool unattended_enabled = false;
  bool wake_on_lan_enabled = false;
  bool wake_on_lan_available = false;
  bool wake_on_lan_capable = false;
  std::optional<std::string> created_at;               // null when absent
  std::optional<std::string> pairing_code;             // left out when absent
  std::optional<std::string> pairing_code_expires_at;  // left out when absent
  std::vector<RelayCandidate> relay_candidates;
  friend bool operator==(const Device&, const Device&) = default;
};

// A Device with the API token, both at the top level of one object. Read
// only; no array form.
struct DeviceWithToken {
  std::string token;
  Device device;
};

// One side of a session.
struct SessionPeer {
  std::string name;
  std::string kavlud_id;
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  std::optional<std::string> identity_public_key;
  std::uint32_t identity_key_version = 0;
  friend bool operator==(const SessionPeer&, const SessionPeer&) = default;
};

struct SignalingInfo {
  std::uint32_t protocol_version = 0;
  std::string url;
  std::string channel_id;
  std::optional<std::string> join_token;
  std::uint64_t epoch = 1;
  friend bool operator==(const SignalingInfo&, const SignalingInfo&) = default;
};

// A relay assignment. node_id, session_id, tcp_host, tcp_port and tcp_tls are
// also read under "relay_" + key; written under the key.
struct RelayInfo {
  std::optional<std::string> node_id;
  std::optional<std::string> session_id;
  std::optional<std::string> tcp_host;
  std::optional<std::uint16_t> tcp_port;
  bool tcp_tls = false;
  std::optional<std::string> join_token;
  std::uint64_t epoch = 1;
  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

struct RemoteSession {
  std::string id;
  std::string status;
  std::optional<std::string> connection_mode;
  std::string initiator_device_id;
  std::string target_device_id;
  std::optional<SessionPeer> initiator;
  std::optional<SessionPeer> target;
  SignalingInfo signaling;
  RelayInfo relay;
  RelayInfo relay_fallback;
  std::optional<std::string> end_reason;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> created_at;
  bool target_acknowledged = false;
  std::optional<std::string> target_acknowledged_at;
  bool target_accepted = false;
  std::optional<std::string> target_accepted_at;
  bool unattended = false;
  bool can_control = true;
  bool sas_required = true;
  bool e2e_identity_required = false;
  std::optional<std::string> pairing_code;
  friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};

// A Wake-on-LAN request for this device to carry out. Read only.
struct WakeRequest {
  std::string id;
  std::string target_device_id;
  std::string target_kavlud_id;
  std::vector<std::string> mac_addresses;
  std::string expires_at;
  friend bool operator==(const WakeRequest&, const WakeRequest&) = default;
};

// Answer of GET /api/sessions/incoming; every key may be missing. Read only.
struct IncomingSessionResponse {
  std::optional<RemoteSession> session;
  std::vector<RemoteSession> sessions;
  std::optional<std::string> pairing_code;
  std::optional<std::string> pairing_code_expires_at;
  std::optional<std::string> unattended_password_hash;
  std::map<std::string, std::string> unattended_by_session;  // a repeated name keeps its last value
  std::vector<WakeRequest> wake_requests;
};

// Presence of one device. JSON keys "kavludId", "online", "lastSeenAt",
// "wakeOnLanAvailable"; the snake_case forms are read as aliases.
struct DevicePresenceStatus {
  std::string kavlud_id;
  bool online = false;
  std::optional<std::string> last_seen_at;  // null when absent
  bool wake_on_lan_available = false;
  friend bool operator==(const DevicePresenceStatus&, const DevicePresenceStatus&) = default;
};

// Answer of POST /api/devices/{id}/wake, written back for the page.
struct WakeDeviceResponse {
  std::string status;
  std::optional<std::string> request_id;  // null when absent
  std::string target_kavlud_id;
  std::optional<std::string> expires_at;  // null when absent
  friend bool operator==(const WakeDeviceResponse&, const WakeDeviceResponse&) = default;
};

// Answer of GET /api/rtc/ice-servers: entries kept as they came, uninterpreted.
struct IceServersResponse {
  std::vector<nlohmann::json> ice_servers;
};

// Answer of GET /api/devices/pairing-code.
struct PairingCodeResponse {
  std::optional<std::string> pairing_code;
  std::optional<std::string> pairing_code_expires_at;
};

// Answer of POST /api/devices/statuses.
struct DeviceListResponse {
  std::vector<DevicePresenceStatus> devices;
};

// Answer of POST /api/sessions/recover: how many sessions the service ended.
struct SessionEndResponse {
  std::uint32_t ended = 0;
};

// A session with the local side's role ("initiator" or "target"); written only.
struct SessionWithRole {
  RemoteSession session;
  std::string role;
};

// ---- Reading ----

// Answer bodies beyond this size are refused; the REST client bounds what it
// buffers to the same figure before a body gets here.
inline constexpr std::size_t max_answer_bytes = std::size_t{8} << 20;

// Reads one whole answer body (valid UTF-8, one JSON value in white space,
// at most max_answer_bytes). Defined for DeviceIdentityRecoveryChallenge,
// PairingCodeInfo, Device, DeviceWithToken, RemoteSession,
// IncomingSessionResponse, WakeDeviceResponse, IceServersResponse,
// PairingCodeResponse, DeviceListResponse and SessionEndResponse.
template <class T>
[[nodiscard]] std::expected<T, std::string> parse_record(std::string_view body);

// Readers of an already parsed value, for records nested in other documents
// (the configuration file's "device") and for the generic reader.
std::expected<void, std::string> read_json_value(const json::Value& value, RelayCandidate& out);
std::expected<void, std::string> read_json_value(const json::Value& value, DeviceIdentityRecoveryChallenge& out);
std::expected<void, std::string> read_json_value(const json::Value& value, PairingCodeInfo& out);
std::expected<void, std::string> read_json_value(const json::Value& value, Device& out);
std::expected<void, std::string> read_json_value(const json::Value& value, DeviceWithToken& out);
std::expected<void, std::string> read_json_value(const json::Value& value, SessionPeer& out);
std::expected<void, std::string> read_json_value(const json::Value& value, SignalingInfo& out);
std::expected<void, std::string> read_json_value(const json::Value& value, RelayInfo& out);
std::expected<void, std::string> read_json_value(const json::Value& value, RemoteSession& out);
std::expected<void, std::string> read_json_value(const json::Value& value, WakeRequest& out);
std::expected<void, std::string> read_json_value(const json::Value& value, IncomingSessionResponse& out);
std::expected<void, std::string> read_json_value(const json::Value& value, DevicePresenceStatus& out);
std::expected<void, std::string> read_json_value(const json::Value& value, WakeDeviceResponse& out);
std::expected<void, std::string> read_json_value(const json::Value& value, IceServersResponse& out);
std::expected<void, std::string> read_json_value(const json::Value& value, PairingCodeResponse& out);
std::expected<void, std::string> read_json_value(const json::Value& value, DeviceListResponse& out);
std::expected<void, std::string> read_json_value(const json::Value& value, SessionEndResponse& out);

// ---- Writing ----

// Trees with the members in the records' declared order, for embedding in
// larger documents (request bodies, the configuration file, event payloads);
// dump them with json::dump_compact or json::dump_indented.
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const RelayCandidate& candidate);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const RelayRttMeasurement& measurement);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const std::vector<RelayRttMeasurement>& measurements);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const Device& device);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const SessionPeer& peer);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const SignalingInfo& signaling);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const RelayInfo& relay);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const RemoteSession& session);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const DevicePresenceStatus& status);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const WakeDeviceResponse& response);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const SessionWithRole& session_with_role);

// The JSON value form of a session: the same members in objects that keep
// their keys in ascending byte order (the "brokered-host-session" payload).
[[nodiscard]] nlohmann::json remote_session_to_value(const RemoteSession& session);

// Compact text for the front end.
[[nodiscard]] std::string remote_session_to_json(const RemoteSession& session);
[[nodiscard]] std::string session_peer_to_json(const SessionPeer& peer);
[[nodiscard]] std::string session_with_role_to_json(const SessionWithRole& session_with_role);
[[nodiscard]] std::string device_statuses_to_json(std::span<const DevicePresenceStatus> statuses);
[[nodiscard]] std::string wake_device_response_to_json(const WakeDeviceResponse& response);
[[nodiscard]] std::string ice_servers_to_json(std::span<const nlohmann::json> ice_servers);

// A device record in either layout: compact for the front-end snapshot,
// indented for the configuration file (as a document of its own).
[[nodiscard]] std::string device_to_json_compact(const Device& device);
[[nodiscard]] std::string device_to_json_indented(const Device& device);

}  // namespace kavlud::records
