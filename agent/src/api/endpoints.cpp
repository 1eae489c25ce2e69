#include "api/endpoints.hpp"

#include "common/json.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <array>
#include <random>

namespace kavlud::api {
namespace {

namespace asio = boost::asio;

template <class T>
ApiResult<T> read_as(asio::awaitable<std::expected<HttpResponse, ApiError>> sent) {
  auto response = co_await std::move(sent);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_json_response(*response, [](std::string_view body) { return records::parse_record<T>(body); });
}

std::string session_path(std::string_view session_id, std::string_view action = {}) {
  std::string path = "/api/sessions/" + encode_path_value(session_id);
  if (!action.empty()) (path += '/') += action;
  return path;
}

}  // namespace

std::string new_poll_value() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Freshness, not secrecy, is what the value is for.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

ApiResult<records::DeviceWithToken> register_device(const ApiClient& client, DeviceRegistration body) {
  return read_as<records::DeviceWithToken>(send_post(client, "/api/devices", to_json_body(body), TokenUse::Without));
}

ApiResult<records::Device> send_heartbeat(const ApiClient& client, DeviceHeartbeat body) {
  return read_as<records::Device>(send_post(client, "/api/devices/heartbeat", to_json_body(body), TokenUse::With));
}

ApiResult<records::Device> update_device_settings(const ApiClient& client, DeviceSettingsUpdate body) {
  return read_as<records::Device>(send_patch(client, "/api/devices/me", to_json_body(body)));
}

ApiResult<records::Device> update_device_language(const ApiClient& client, std::string language) {
  return read_as<records::Device>(send_patch(client, "/api/devices/me", language_update_body(language)));
}

ApiResult<records::DeviceListResponse> fetch_device_statuses(const ApiClient& client, DeviceStatusQuery body) {
  return read_as<records::DeviceListResponse>(
      send_post(client, "/api/devices/statuses", to_json_body(body), TokenUse::With));
}

ApiResult<records::WakeDeviceResponse> request_device_wake(const ApiClient& client, std::string kavlud_id) {
  return read_as<records::WakeDeviceResponse>(
      send_post(client, "/api/devices/" + encode_path_value(kavlud_id) + "/wake", std::nullopt, TokenUse::With));
}

ApiResult<records::PairingCodeResponse> fetch_pairing_code(const ApiClient& client) {
  return read_as<records::PairingCodeResponse>(send_get(client, "/api/devices/pairing-code"));
}

ApiResult<records::PairingCodeInfo> request_pairing_code_rotation(const ApiClient& client) {
  return read_as<records::PairingCodeInfo>(
      send_post(client, "/api/devices/pairing-code/rotate", std::nullopt, TokenUse::With));
}

ApiResult<records::DeviceWithToken> rotate_identity_key_at_service(const ApiClient& client,
                                                                   IdentityRotationRequest body) {
  return read_as<records::DeviceWithToken>(
      send_post(client, "/api/devices/identity/rotate", to_json_body(body), TokenUse::With));
}

ApiResult<records::DeviceIdentityRecoveryChallenge> request_recovery_challenge(const ApiClient& client,
                                                                               RecoveryChallengeRequest body) {
  return read_as<records::DeviceIdentityRecoveryChallenge>(
      send_post(client, "/api/devices/identity/recovery-challenge", to_json_body(body), TokenUse::Without));
}

ApiResult<records::DeviceWithToken> recover_device_token(const ApiClient& client, RecoveryTokenRequest body) {
  return read_as<records::DeviceWithToken>(
      send_post(client, "/api/devices/identity/recover-token", to_json_body(body), TokenUse::Without));
}

ApiResult<HttpResponse> send_device_events_request(const ApiClient& client) {
  return send_get(client, "/api/devices/events");
}

ApiResult<records::IceServersResponse> fetch_ice_servers(const ApiClient& client, std::string session_id) {
  return read_as<records::IceServersResponse>(
      send_get(client, "/api/rtc/ice-servers?session_id=" + encode_path_value(session_id)));
}

ApiResult<records::RemoteSession> request_session(const ApiClient& client, SessionCreateRequest body) {
  return read_as<records::RemoteSession>(
      send_post(client, "/api/sessions/request", to_json_body(body), TokenUse::With));
}

ApiResult<records::IncomingSessionResponse> poll_incoming_sessions(const ApiClient& client) {
  return read_as<records::IncomingSessionResponse>(
      send_get(client, "/api/sessions/incoming?poll=" + encode_path_value(new_poll_value())));
}

ApiResult<std::uint32_t> recover_sessions(const ApiClient& client, SessionRecoverRequest body) {
  auto answer = co_await read_as<records::SessionEndResponse>(
      send_post(client, "/api/sessions/recover", to_json_body(body), TokenUse::With));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->ended;
}

ApiResult<records::RemoteSession> get_session(const ApiClient& client, std::string session_id) {
  return read_as<records::RemoteSession>(send_get(client, session_path(session_id)));
}

ApiResult<records::RemoteSession> patch_session(const ApiClient& client, std::string session_id,
                                                SessionStatusUpdate body) {
  return read_as<records::RemoteSession>(send_patch(client, session_path(session_id), to_json_body(body)));
}

ApiResult<records::RemoteSession> delete_session(const ApiClient& client, std::string session_id,
                                                 SessionEndRequest body) {
  return read_as<records::RemoteSession>(send_delete(client, session_path(session_id), to_json_body(body)));
}

ApiResult<records::RemoteSession> accept_session(const ApiClient& client, std::string session_id) {
  return read_as<records::RemoteSession>(
      send_post(client, session_path(session_id, "accept"), std::nullopt, TokenUse::With));
}

ApiResult<records::RemoteSession> authorize_session(const ApiClient& client, std::string session_id,
                                                    SessionAuthorization body) {
  return read_as<records::RemoteSession>(
      send_post(client, session_path(session_id, "authorize"), to_json_body(body), TokenUse::With));
}

ApiResult<records::RemoteSession> update_session_control(const ApiClient& client, std::string session_id,
                                                         SessionControlUpdate body) {
  return read_as<records::RemoteSession>(
      send_post(client, session_path(session_id, "control"), to_json_body(body), TokenUse::With));
}

ApiResult<records::RemoteSession> request_session_reconnect(const ApiClient& client, std::string session_id,
                                                            SessionReconnectRequest body) {
  return read_as<records::RemoteSession>(
      send_post(client, session_path(session_id, "reconnect"), to_json_body(body), TokenUse::With));
}

ApiResult<records::RemoteSession> report_session_traffic(const ApiClient& client, std::string session_id,
                                                         SessionTrafficReport body) {
  return read_as<records::RemoteSession>(
      send_post(client, session_path(session_id, "traffic"), to_json_body(body), TokenUse::With));
}

ApiResult<void> submit_session_debug_report(const ApiClient& client, std::string session_id,
                                            nlohmann::ordered_json report) {
  auto response = co_await send_post(client, session_path(session_id, "debug-reports"), json::dump_compact(report),
                                     TokenUse::With);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto read = read_json_response(*response, [](std::string_view body) -> std::expected<bool, std::string> {
    auto parsed = json::parse(body, records::max_answer_bytes);
    if (!parsed) return std::unexpected(parsed.error());
    return true;
  });
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::expected<void, ApiError>{};
}

}  // namespace kavlud::api
