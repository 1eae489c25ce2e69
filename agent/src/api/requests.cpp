#include "api/requests.hpp"

#include "common/json.hpp"

#include <nlohmann/json.hpp>

namespace kavlud::api {
namespace {

using nlohmann::ordered_json;

template <class T>
void put_if(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

template <class T>
void put_or_null(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

ordered_json strings(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

std::string to_json_body(const DeviceRegistration& b) {
  ordered_json out = ordered_json::object();
  out["name"] = b.name;
  out["platform"] = b.platform;
  put_or_null(out, "hostname", b.hostname);
  out["agent_version"] = b.agent_version;
  out["public_key"] = b.public_key;
  out["language"] = b.language;
  return json::dump_compact(out);
}

std::string to_json_body(const DeviceHeartbeat& b) {
  ordered_json out = ordered_json::object();
  out["name"] = b.name;
  put_if(out, "hostname", b.hostname);
  out["agent_version"] = b.agent_version;
  out["public_key"] = b.public_key;
  out["relay_rtt_measurements"] = records::to_ordered_json(b.relay_rtt_measurements);
  out["wake_on_lan_macs"] = strings(b.wake_on_lan_macs);
  return json::dump_compact(out);
}

std::string to_json_body(const DeviceSettingsUpdate& b) {
  ordered_json out = ordered_json::object();
  put_if(out, "name", b.name);
  put_if(out, "unattended_enabled", b.unattended_enabled);
  put_if(out, "unattended_password", b.unattended_password);
  put_if(out, "wake_on_lan_enabled", b.wake_on_lan_enabled);
  return json::dump_compact(out);
}

std::string to_json_body(const DeviceStatusQuery& b) {
  ordered_json out = ordered_json::object();
  out["kavlud_ids"] = strings(b.kavlud_ids);
  return json::dump_compact(out);
}

std::string to_json_body(const IdentityRotationRequest& b) {
  ordered_json out = ordered_json::object();
  out["current_key_version"] = b.current_key_version;
  out["new_public_key"] = b.new_public_key;
  out["old_key_signature"] = b.old_key_signature;
  out["new_key_signature"] = b.new_key_signature;
  return json::dump_compact(out);
}

std::string to_json_body(const RecoveryChallengeRequest& b) {
  ordered_json out = ordered_json::object();
  out["device_id"] = b.device_id;
  return json::dump_compact(out);
}

std::string to_json_body(const RecoveryTokenRequest& b) {
  ordered_json out = ordered_json::object();
  out["device_id"] = b.device_id;
  out["challenge"] = b.challenge;
  out["signature"] = b.signature;
  return json::dump_compact(out);
}

std::string to_json_body(const SessionCreateRequest& b) {
  ordered_json out = ordered_json::object();
  out["target_kavlud_id"] = b.target_kavlud_id;
  return json::dump_compact(out);
}

std::string to_json_body(const SessionAuthorization& b) {
  ordered_json out = ordered_json::object();
  put_if(out, "pairing_code", b.pairing_code);
  put_if(out, "unattended_password", b.unattended_password);
  return json::dump_compact(out);
}

std::string to_json_body(const SessionStatusUpdate& b) {
  ordered_json out = ordered_json::object();
  out["status"] = b.status;
  put_if(out, "connection_mode", b.connection_mode);
  put_if(out, "end_reason", b.end_reason);
  return json::dump_compact(out);
}

std::string to_json_body(const SessionEndRequest& b) {
  ordered_json out = ordered_json::object();
  out["reason"] = b.reason;
  return json::dump_compact(out);
}

std::string to_json_body(const SessionControlUpdate& b) {
  ordered_json out = ordered_json::object();
  out["can_control"] = b.can_control;
  return json::dump_compact(out);
}

std::string to_json_body(const SessionReconnectRequest& b) {
  ordered_json out = ordered_json::object();
  out["ensure_relay"] = b.ensure_relay;
  return json::dump_compact(out);
}

std::string to_json_body(const SessionTrafficReport& b) {
  ordered_json out = ordered_json::object();
  out["sent_bytes"] = b.sent_bytes;
  out["received_bytes"] = b.received_bytes;
  put_if(out, "time_to_first_video_ms", b.time_to_first_video_ms);
  return json::dump_compact(out);
}

std::string to_json_body(const SessionRecoverRequest& b) {
  ordered_json out = ordered_json::object();
  put_if(out, "exclude_session_id", b.exclude_session_id);
  put_if(out, "pending_before", b.pending_before);
  return json::dump_compact(out);
}

std::string language_update_body(std::string_view language) {
  nlohmann::json out = nlohmann::json::object();
  out["language"] = std::string(language);
  return json::dump_compact(out);
}

}  // namespace kavlud::api
