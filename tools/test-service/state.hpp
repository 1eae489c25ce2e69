#pragma once
// What the test service remembers: devices with their tokens and pairing
// codes, sessions, and what devices reported. One object, guarded by the
// service's lock; routes read and change it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::test_service {

struct DeviceEntry {
  nlohmann::ordered_json record;  // the Device as the service answers it
  std::string token;
  std::string public_key;
  std::optional<std::string> unattended_password;
  std::optional<std::string> recovery_challenge;
  nlohmann::ordered_json last_heartbeat;  // the last heartbeat body
  std::vector<nlohmann::ordered_json> wake_requests;
};

// What GET /api/devices/events hands out; tests change it to script wrong or
// short-lived credentials.
struct DeviceEventCredentialsScript {
  std::uint32_t version = 1;
  std::optional<std::string> device_id;      // in place of the caller's id
  std::optional<std::string> url;            // in place of the channel's own URL
  std::int64_t lifetime_seconds = 900;       // expires_at is now plus this
  std::optional<std::int64_t> expires_at;    // in place of now plus the lifetime
};

struct ServiceState {
  std::string host_port;  // "127.0.0.1:<port>" of the service itself
  std::string scheme;     // "https" or "http"
  std::map<std::string, DeviceEntry> devices;            // by device id
  std::map<std::string, nlohmann::ordered_json> sessions;  // by session id
  // Unattended-access credentials handed out with incoming sessions.
  std::map<std::string, std::string> unattended_by_session;
  std::vector<nlohmann::json> debug_reports;
  std::vector<nlohmann::ordered_json> relay_candidates;  // offered to every device
  std::uint64_t next_id = 1;
  DeviceEventCredentialsScript device_event_credentials;
  // Channel tokens handed out, with the device id each is for.
  std::map<std::string, std::string> device_event_tokens;
  // Rotations and token recoveries need valid Ed25519 proofs; tests of the
  // request layout alone, with placeholder signatures, turn this off.
  bool check_identity_proofs = true;

  [[nodiscard]] DeviceEntry* device_by_token(std::string_view token);
  [[nodiscard]] DeviceEntry* device_by_kavlud_id(std::string_view kavlud_id);
};

struct RecordedRequest;
struct Answer;

// The service's own behaviour for a request (no script applies).
[[nodiscard]] Answer route_request(ServiceState& state, const RecordedRequest& request);

}  // namespace kavlud::test_service
