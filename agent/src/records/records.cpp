#include "records/records.hpp"

#include <array>
#include <utility>

namespace kavlud::records {
namespace {

using json::field;
using json::FieldKind;
using json::RecordSpec;

constexpr json::FieldKind required = json::FieldKind::required;
constexpr json::FieldKind optional = json::FieldKind::optional;
constexpr json::FieldKind defaulted = json::FieldKind::defaulted;
constexpr json::FieldKind optional_defaulted = json::FieldKind::optional_defaulted;

// ---- Field tables, in declared order (which is also the written order) ----

constexpr std::array relay_candidate_fields = {
    json::field<&RelayCandidate::id>("id", required),
    json::field<&RelayCandidate::name>("name", required),
    json::field<&RelayCandidate::region>("region", required),
    json::field<&RelayCandidate::tcp_host>("tcp_host", required),
    json::field<&RelayCandidate::tcp_port>("tcp_port", required),
    json::field<&RelayCandidate::tcp_tls>("tcp_tls", required),
};

constexpr std::array recovery_challenge_fields = {
    json::field<&DeviceIdentityRecoveryChallenge::challenge>("challenge", required),
    json::field<&DeviceIdentityRecoveryChallenge::expires_at>("expires_at", required),
};

constexpr std::array pairing_code_info_fields = {
    json::field<&PairingCodeInfo::code>("code", required, "pairing_code"),
    json::field<&PairingCodeInfo::expires_at>("expires_at", required, "pairing_code_expires_at"),
};

constexpr std::array device_fields = {
    json::field<&Device::id>("id", required),
    json::field<&Device::language>("language", optional_defaulted),
    json::field<&Device::kavlud_id>("kavlud_id", required),
    json::field<&Device::identity_key_version>("identity_key_version", required),
    json::field<&Device::name>("name", required),
    json::field<&Device::platform>("platform", required),
    json::field<&Device::hostname>("hostname", optional),
    json::field<&Device::agent_version>("agent_version", optional),
    json::field<&Device::last_seen_at>("last_seen_at", optional),
    json::field<&Device::unattended_enabled>("unattended_enabled", defaulted),
    json::field<&Device::wake_on_lan_enabled>("wake_on_lan_enabled", defaulted),
    json::field<&Device::wake_on_lan_available>("wake_on_lan_available", defaulted),
    json::field<&Device::wake_on_lan_capable>("wake_on_lan_capable", defaulted),
    json::field<&Device::created_at>("created_at", optional),
    json::field<&Device::pairing_code>("pairing_code", optional_defaulted),
    json::field<&Device::pairing_code_expires_at>("pairing_code_expires_at", optional_defaulted),
    json::field<&Device::relay_candidates>("relay_candidates", defaulted),
};

constexpr std::array token_fields = {
    json::field<&DeviceWithToken::token>("token", required),
};

constexpr std::array session_peer_fields = {
    json::field<&SessionPeer::name>("name", required),
    json::field<&SessionPeer::kavlud_id>("kavlud_id", defaulted),
    json::field<&SessionPeer::hostname>("hostname", optional),
    json::field<&SessionPeer::platform>("platform", optional),
    json::field<&SessionPeer::identity_public_key>("identity_public_key", optional),
    json::field<&SessionPeer::identity_key_version>("identity_key_version", defaulted),
};

constexpr std::array signaling_info_fields = {
    json::field<&SignalingInfo::protocol_version>("protocol_version", required),
    json::field<&SignalingInfo::url>("url", required),
    json::field<&SignalingInfo::channel_id>("channel_id", required),
    json::field<&SignalingInfo::join_token>("join_token", optional),
    json::field<&SignalingInfo::epoch>("epoch", defaulted),
};

constexpr std::array relay_info_fields = {
    json::field<&RelayInfo::node_id>("node_id", optional, "relay_node_id"),
    json::field<&RelayInfo::session_id>("session_id", optional, "relay_session_id"),
    json::field<&RelayInfo::tcp_host>("tcp_host", optional, "relay_tcp_host"),
    json::field<&RelayInfo::tcp_port>("tcp_port", optional, "relay_tcp_port"),
    json::field<&RelayInfo::tcp_tls>("tcp_tls", required, "relay_tcp_tls"),
    json::field<&RelayInfo::join_token>("join_token", optional),
    json::field<&RelayInfo::epoch>("epoch", defaulted),
};

constexpr std::array remote_session_fields = {
    json::field<&RemoteSession::id>("id", required),
    json::field<&RemoteSession::status>("status", required),
    json::field<&RemoteSession::connection_mode>("connection_mode", optional),
    json::field<&RemoteSession::initiator_device_id>("initiator_device_id", required),
    json::field<&RemoteSession::target_device_id>("target_device_id", required),
    json::field<&RemoteSession::initiator>("initiator", optional),
    json::field<&RemoteSession::target>("target", optional),
    json::field<&RemoteSession::signaling>("signaling", required),
    json::field<&RemoteSession::relay>("relay", required),
    json::field<&RemoteSession::relay_fallback>("relay_fallback", required),
    json::field<&RemoteSession::end_reason>("end_reason", optional),
    json::field<&RemoteSession::started_at>("started_at", optional),
    json::field<&RemoteSession::ended_at>("ended_at", optional),
    json::field<&RemoteSession::created_at>("created_at", optional),
    json::field<&RemoteSession::target_acknowledged>("target_acknowledged", defaulted),
    json::field<&RemoteSession::target_acknowledged_at>("target_acknowledged_at", optional),
    json::field<&RemoteSession::target_accepted>("target_accepted", defaulted),
    json::field<&RemoteSession::target_accepted_at>("target_accepted_at", optional),
    json::field<&RemoteSession::unattended>("unattended", defaulted),
    json::field<&RemoteSession::can_control>("can_control", defaulted),
    json::field<&RemoteSession::sas_required>("sas_required", defaulted),
    json::field<&RemoteSession::e2e_identity_required>("e2e_identity_required", defaulted),
    json::field<&RemoteSession::pairing_code>("pairing_code", optional),
};

constexpr std::array wake_request_fields = {
    json::field<&WakeRequest::id>("id", required),
    json::field<&WakeRequest::target_device_id>("target_device_id", required),
    json::field<&WakeRequest::target_kavlud_id>("target_kavlud_id", required),
    json::field<&WakeRequest::mac_addresses>("mac_addresses", defaulted),
    json::field<&WakeRequest::expires_at>("expires_at", required),
};

constexpr std::array incoming_session_fields = {
    json::field<&IncomingSessionResponse::session>("session", optional),
    json::field<&IncomingSessionResponse::sessions>("sessions", defaulted),
    json::field<&IncomingSessionResponse::pairing_code>("pairing_code", optional_defaulted),
    json::field<&IncomingSessionResponse::pairing_code_expires_at>("pairing_code_expires_at", optional_defaulted),
    json::field<&IncomingSessionResponse::unattended_password_hash>("unattended_password_hash", optional_defaulted),
    json::field<&IncomingSessionResponse::unattended_by_session>("unattended_by_session", defaulted),
    json::field<&IncomingSessionResponse::wake_requests>("wake_requests", defaulted),
};

constexpr std::array device_presence_fields = {
    json::field<&DevicePresenceStatus::kavlud_id>("kavludId", required, "kavlud_id"),
    json::field<&DevicePresenceStatus::online>("online", required),
    json::field<&DevicePresenceStatus::last_seen_at>("lastSeenAt", optional_defaulted, "last_seen_at"),
    json::field<&DevicePresenceStatus::wake_on_lan_available>("wakeOnLanAvailable", defaulted, "wake_on_lan_available"),
};

constexpr std::array wake_device_response_fields = {
    json::field<&WakeDeviceResponse::status>("status", required),
    json::field<&WakeDeviceResponse::request_id>("request_id", optional_defaulted),
    json::field<&WakeDeviceResponse::target_kavlud_id>("target_kavlud_id", required),
    json::field<&WakeDeviceResponse::expires_at>("expires_at", optional_defaulted),
};

constexpr std::array ice_servers_fields = {
    json::field<&IceServersResponse::ice_servers>("ice_servers", required),
};

constexpr std::array pairing_code_response_fields = {
    json::field<&PairingCodeResponse::pairing_code>("pairing_code", optional),
    json::field<&PairingCodeResponse::pairing_code_expires_at>("pairing_code_expires_at", optional),
};

constexpr std::array device_list_fields = {
    json::field<&DeviceListResponse::devices>("devices", required),
};

constexpr std::array session_end_fields = {
    json::field<&SessionEndResponse::ended>("ended", required),
};

// ---- Writing helpers ----

template <class J>
J optional_value(const std::optional<std::string>& value) {
  return value ? J(*value) : J(nullptr);
}

template <class J>
J peer_tree(const SessionPeer& peer) {
  J j = J::object();
  j["name"] = peer.name;
  j["kavlud_id"] = peer.kavlud_id;
  j["hostname"] = optional_value<J>(peer.hostname);
  j["platform"] = optional_value<J>(peer.platform);
  j["identity_public_key"] = optional_value<J>(peer.identity_public_key);
  j["identity_key_version"] = peer.identity_key_version;
  return j;
}

template <class J>
J signaling_tree(const SignalingInfo& signaling) {
  J j = J::object();
  j["protocol_version"] = signaling.protocol_version;
  j["url"] = signaling.url;
  j["channel_id"] = signaling.channel_id;
  j["join_token"] = optional_value<J>(signaling.join_token);
  j["epoch"] = signaling.epoch;
  return j;
}

template <class J>
J relay_tree(const RelayInfo& relay) {
  J j = J::object();
  j["node_id"] = optional_value<J>(relay.node_id);
  j["session_id"] = optional_value<J>(relay.session_id);
  j["tcp_host"] = optional_value<J>(relay.tcp_host);
  j["tcp_port"] = relay.tcp_port ? J(*relay.tcp_port) : J(nullptr);
  j["tcp_tls"] = relay.tcp_tls;
  j["join_token"] = optional_value<J>(relay.join_token);
  j["epoch"] = relay.epoch;
  return j;
}

template <class J>
J session_tree(const RemoteSession& s) {
  J j = J::object();
  j["id"] = s.id;
  j["status"] = s.status;
  j["connection_mode"] = optional_value<J>(s.connection_mode);
  j["initiator_device_id"] = s.initiator_device_id;
  j["target_device_id"] = s.target_device_id;
  j["initiator"] = s.initiator ? peer_tree<J>(*s.initiator) : J(nullptr);
  j["target"] = s.target ? peer_tree<J>(*s.target) : J(nullptr);
  j["signaling"] = signaling_tree<J>(s.signaling);
  j["relay"] = relay_tree<J>(s.relay);
  j["relay_fallback"] = relay_tree<J>(s.relay_fallback);
  j["end_reason"] = optional_value<J>(s.end_reason);
  j["started_at"] = optional_value<J>(s.started_at);
  j["ended_at"] = optional_value<J>(s.ended_at);
  j["created_at"] = optional_value<J>(s.created_at);
  j["target_acknowledged"] = s.target_acknowledged;
  j["target_acknowledged_at"] = optional_value<J>(s.target_acknowledged_at);
  j["target_accepted"] = s.target_accepted;
  j["target_accepted_at"] = optional_value<J>(s.target_accepted_at);
  j["unattended"] = s.unattended;
  j["can_control"] = s.can_control;
  j["sas_required"] = s.sas_required;
  j["e2e_identity_required"] = s.e2e_identity_required;
  j["pairing_code"] = optional_value<J>(s.pairing_code);
  return j;
}

}  // namespace

// ---- Reading ----

std::expected<void, std::string> read_json_value(const json::Value& value, RelayCandidate& out) {
  return json::read_record(value, json::RecordSpec{"struct RelayCandidate"}, relay_candidate_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, DeviceIdentityRecoveryChallenge& out) {
  return json::read_record(value, json::RecordSpec{"struct DeviceIdentityRecoveryChallenge"}, recovery_challenge_fields,
                           out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, PairingCodeInfo& out) {
  return json::read_record(value, json::RecordSpec{"struct PairingCodeInfo"}, pairing_code_info_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, Device& out) {
  return json::read_record(value, json::RecordSpec{"struct Device"}, device_fields, out);
}

// The token is settled first, over the whole object, so that a missing token
// is reported before anything of the device; the device is then read from the
// same members, where "token" is just a key it does not know.
std::expected<void, std::string> read_json_value(const json::Value& value, DeviceWithToken& out) {
  if (value.as_object() == nullptr) return std::unexpected(json::invalid_type(value, "struct DeviceWithToken"));
  DeviceWithToken record;
  KAVLUD_TRY(json::read_record(value, json::RecordSpec{"struct DeviceWithToken", json::ArrayForm::refused},
                               token_fields, record));
  KAVLUD_TRY(read_json_value(value, record.device));
  out = std::move(record);
  return {};
}

std::expected<void, std::string> read_json_value(const json::Value& value, SessionPeer& out) {
  return json::read_record(value, json::RecordSpec{"struct SessionPeer"}, session_peer_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, SignalingInfo& out) {
  return json::read_record(value, json::RecordSpec{"struct SignalingInfo"}, signaling_info_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, RelayInfo& out) {
  return json::read_record(value, json::RecordSpec{"struct RelayInfo"}, relay_info_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, RemoteSession& out) {
  return json::read_record(value, json::RecordSpec{"struct RemoteSession"}, remote_session_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, WakeRequest& out) {
  return json::read_record(value, json::RecordSpec{"struct WakeRequest"}, wake_request_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, IncomingSessionResponse& out) {
  return json::read_record(value, json::RecordSpec{"struct IncomingSessionResponse"}, incoming_session_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, DevicePresenceStatus& out) {
  return json::read_record(value, json::RecordSpec{"struct DevicePresenceStatus"}, device_presence_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, WakeDeviceResponse& out) {
  return json::read_record(value, json::RecordSpec{"struct WakeDeviceResponse"}, wake_device_response_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, IceServersResponse& out) {
  return json::read_record(value, json::RecordSpec{"struct Response"}, ice_servers_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, PairingCodeResponse& out) {
  return json::read_record(value, json::RecordSpec{"struct Response"}, pairing_code_response_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, DeviceListResponse& out) {
  return json::read_record(value, json::RecordSpec{"struct Response"}, device_list_fields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, SessionEndResponse& out) {
  return json::read_record(value, json::RecordSpec{"struct Response"}, session_end_fields, out);
}

template <class T>
std::expected<T, std::string> parse_record(std::string_view body) {
  return json::read_text<T>(body, max_answer_bytes);
}

template std::expected<DeviceIdentityRecoveryChallenge, std::string> parse_record(std::string_view);
template std::expected<PairingCodeInfo, std::string> parse_record(std::string_view);
template std::expected<Device, std::string> parse_record(std::string_view);
template std::expected<DeviceWithToken, std::string> parse_record(std::string_view);
template std::expected<RemoteSession, std::string> parse_record(std::string_view);
template std::expected<IncomingSessionResponse, std::string> parse_record(std::string_view);
template std::expected<WakeDeviceResponse, std::string> parse_record(std::string_view);
template std::expected<IceServersResponse, std::string> parse_record(std::string_view);
template std::expected<PairingCodeResponse, std::string> parse_record(std::string_view);
template std::expected<DeviceListResponse, std::string> parse_record(std::string_view);
template std::expected<SessionEndResponse, std::string> parse_record(std::string_view);

// ---- Writing ----

nlohmann::ordered_json to_ordered_json(const RelayCandidate& candidate) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = candidate.id;
  j["name"] = candidate.name;
  j["region"] = candidate.region;
  j["tcp_host"] = candidate.tcp_host;
  j["tcp_port"] = candidate.tcp_port;
  j["tcp_tls"] = candidate.tcp_tls;
  return j;
}

nlohmann::ordered_json to_ordered_json(const RelayRttMeasurement& measurement) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["relay_node_id"] = measurement.relay_node_id;
  j["rtt_ms"] = measurement.rtt_ms ? nlohmann::ordered_json(*measurement.rtt_ms) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_ordered_json(const std::vector<RelayRttMeasurement>& measurements) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const RelayRttMeasurement& m : measurements) j.push_back(to_ordered_json(m));
  return j;
}

nlohmann::ordered_json to_ordered_json(const Device& d) {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["id"] = d.id;
  if (d.language) j["language"] = *d.language;
  j["kavlud_id"] = d.kavlud_id;
  j["identity_key_version"] = d.identity_key_version;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["hostname"] = optional_value<J>(d.hostname);
  j["agent_version"] = optional_value<J>(d.agent_version);
  j["last_seen_at"] = optional_value<J>(d.last_seen_at);
  j["unattended_enabled"] = d.unattended_enabled;
  j["wake_on_lan_enabled"] = d.wake_on_lan_enabled;
  j["wake_on_lan_available"] = d.wake_on_lan_available;
  j["wake_on_lan_capable"] = d.wake_on_lan_capable;
  j["created_at"] = optional_value<J>(d.created_at);
  if (d.pairing_code) j["pairing_code"] = *d.pairing_code;
  if (d.pairing_code_expires_at) j["pairing_code_expires_at"] = *d.pairing_code_expires_at;
  J candidates = J::array();
  for (const RelayCandidate& c : d.relay_candidates) candidates.push_back(to_ordered_json(c));
  j["relay_candidates"] = std::move(candidates);
  return j;
}

nlohmann::ordered_json to_ordered_json(const SessionPeer& peer) { return peer_tree<nlohmann::ordered_json>(peer); }

nlohmann::ordered_json to_ordered_json(const SignalingInfo& signaling) {
  return signaling_tree<nlohmann::ordered_json>(signaling);
}

nlohmann::ordered_json to_ordered_json(const RelayInfo& relay) { return relay_tree<nlohmann::ordered_json>(relay); }

nlohmann::ordered_json to_ordered_json(const RemoteSession& session) {
  return session_tree<nlohmann::ordered_json>(session);
}

nlohmann::ordered_json to_ordered_json(const DevicePresenceStatus& status) {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["kavludId"] = status.kavlud_id;
  j["online"] = status.online;
  j["lastSeenAt"] = optional_value<J>(status.last_seen_at);
  j["wakeOnLanAvailable"] = status.wake_on_lan_available;
  return j;
}

nlohmann::ordered_json to_ordered_json(const WakeDeviceResponse& response) {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["status"] = response.status;
  j["request_id"] = optional_value<J>(response.request_id);
  j["target_kavlud_id"] = response.target_kavlud_id;
  j["expires_at"] = optional_value<J>(response.expires_at);
  return j;
}

nlohmann::ordered_json to_ordered_json(const SessionWithRole& session_with_role) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session"] = to_ordered_json(session_with_role.session);
  j["role"] = session_with_role.role;
  return j;
}

nlohmann::json remote_session_to_value(const RemoteSession& session) { return session_tree<nlohmann::json>(session); }

std::string remote_session_to_json(const RemoteSession& session) {
  return json::dump_compact(to_ordered_json(session));
}

std::string session_peer_to_json(const SessionPeer& peer) { return json::dump_compact(to_ordered_json(peer)); }

std::string session_with_role_to_json(const SessionWithRole& session_with_role) {
  return json::dump_compact(to_ordered_json(session_with_role));
}

std::string device_statuses_to_json(std::span<const DevicePresenceStatus> statuses) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const DevicePresenceStatus& status : statuses) j.push_back(to_ordered_json(status));
  return json::dump_compact(j);
}

std::string wake_device_response_to_json(const WakeDeviceResponse& response) {
  return json::dump_compact(to_ordered_json(response));
}

std::string ice_servers_to_json(std::span<const nlohmann::json> ice_servers) {
  nlohmann::json j = nlohmann::json::array();
  for (const nlohmann::json& entry : ice_servers) j.push_back(entry);
  return json::dump_compact(j);
}

std::string device_to_json_compact(const Device& device) { return json::dump_compact(to_ordered_json(device)); }

std::string device_to_json_indented(const Device& device) { return json::dump_indented(to_ordered_json(device)); }

}  // namespace kavlud::records
