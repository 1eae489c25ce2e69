#pragma once
// Every REST endpoint the agent calls, one function each: the request of
// client.hpp with its method, path, token rule and body, and the answer read
// as its record. No call retries; callers decide. Each takes the client by
// reference, which must outlive the call; values placed into paths and
// queries are percent-encoded here.

#include "api/client.hpp"
#include "api/requests.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavlud::api {

template <class T>
using ApiResult = boost::asio::awaitable<std::expected<T, ApiError>>;

// A fresh poll value: the 32 lower-case hex digits of a random version-4 UUID.
[[nodiscard]] std::string new_poll_value();

// ---- devices ----

// POST /api/devices, without the token even when the client holds one.
[[nodiscard]] ApiResult<records::DeviceWithToken> register_device(const ApiClient& client, DeviceRegistration body);
// POST /api/devices/heartbeat.
[[nodiscard]] ApiResult<records::Device> send_heartbeat(const ApiClient& client, DeviceHeartbeat body);
// PATCH /api/devices/me with a settings change.
[[nodiscard]] ApiResult<records::Device> update_device_settings(const ApiClient& client, DeviceSettingsUpdate body);
// PATCH /api/devices/me with {"language": …}.
[[nodiscard]] ApiResult<records::Device> update_device_language(const ApiClient& client, std::string language);
// POST /api/devices/statuses.
[[nodiscard]] ApiResult<records::DeviceListResponse> fetch_device_statuses(const ApiClient& client,
                                                                           DeviceStatusQuery body);
// POST /api/devices/{kavlud_id}/wake, no body.
[[nodiscard]] ApiResult<records::WakeDeviceResponse> request_device_wake(const ApiClient& client,
                                                                         std::string kavlud_id);
// GET /api/devices/pairing-code.
[[nodiscard]] ApiResult<records::PairingCodeResponse> fetch_pairing_code(const ApiClient& client);
// POST /api/devices/pairing-code/rotate, no body.
[[nodiscard]] ApiResult<records::PairingCodeInfo> request_pairing_code_rotation(const ApiClient& client);
// POST /api/devices/identity/rotate.
[[nodiscard]] ApiResult<records::DeviceWithToken> rotate_identity_key_at_service(const ApiClient& client,
                                                                                 IdentityRotationRequest body);
// POST /api/devices/identity/recovery-challenge, without the token.
[[nodiscard]] ApiResult<records::DeviceIdentityRecoveryChallenge> request_recovery_challenge(
    const ApiClient& client, RecoveryChallengeRequest body);
// POST /api/devices/identity/recover-token, without the token.
[[nodiscard]] ApiResult<records::DeviceWithToken> recover_device_token(const ApiClient& client,
                                                                       RecoveryTokenRequest body);
// GET /api/devices/events: the answer as it came, for the device event
// stream to read as its channel credentials with read_json_response.
[[nodiscard]] ApiResult<HttpResponse> send_device_events_request(const ApiClient& client);

// ---- sessions ----

// GET /api/rtc/ice-servers?session_id={session_id}.
[[nodiscard]] ApiResult<records::IceServersResponse> fetch_ice_servers(const ApiClient& client, std::string session_id);
// POST /api/sessions/request.
[[nodiscard]] ApiResult<records::RemoteSession> request_session(const ApiClient& client, SessionCreateRequest body);
// GET /api/sessions/incoming?poll={fresh poll value}.
[[nodiscard]] ApiResult<records::IncomingSessionResponse> poll_incoming_sessions(const ApiClient& client);
// POST /api/sessions/recover: how many sessions the service ended.
[[nodiscard]] ApiResult<std::uint32_t> recover_sessions(const ApiClient& client, SessionRecoverRequest body);
// GET /api/sessions/{session_id}.
[[nodiscard]] ApiResult<records::RemoteSession> get_session(const ApiClient& client, std::string session_id);
// PATCH /api/sessions/{session_id}.
[[nodiscard]] ApiResult<records::RemoteSession> patch_session(const ApiClient& client, std::string session_id,
                                                              SessionStatusUpdate body);
// DELETE /api/sessions/{session_id}.
[[nodiscard]] ApiResult<records::RemoteSession> delete_session(const ApiClient& client, std::string session_id,
                                                               SessionEndRequest body);
// POST /api/sessions/{session_id}/accept, no body.
[[nodiscard]] ApiResult<records::RemoteSession> accept_session(const ApiClient& client, std::string session_id);
// POST /api/sessions/{session_id}/authorize.
[[nodiscard]] ApiResult<records::RemoteSession> authorize_session(const ApiClient& client, std::string session_id,
                                                                  SessionAuthorization body);
// POST /api/sessions/{session_id}/control.
[[nodiscard]] ApiResult<records::RemoteSession> update_session_control(const ApiClient& client, std::string session_id,
                                                                       SessionControlUpdate body);
// POST /api/sessions/{session_id}/reconnect.
[[nodiscard]] ApiResult<records::RemoteSession> request_session_reconnect(const ApiClient& client,
                                                                          std::string session_id,
                                                                          SessionReconnectRequest body);
// POST /api/sessions/{session_id}/traffic.
[[nodiscard]] ApiResult<records::RemoteSession> report_session_traffic(const ApiClient& client, std::string session_id,
                                                                       SessionTrafficReport body);
// POST /api/sessions/{session_id}/debug-reports with the report written
// compactly; the answer must be JSON of any kind and is discarded.
[[nodiscard]] ApiResult<void> submit_session_debug_report(const ApiClient& client, std::string session_id,
                                                          nlohmann::ordered_json report);

}  // namespace kavlud::api
