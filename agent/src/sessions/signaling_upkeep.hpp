#pragma once
// Keeping one session's signaling usable, on either side: a "ping" probes
// the session's own connection; only when it cannot be handed over is the
// old connection stopped and a resumed one opened (the initiator sends no
// second "session_request" on it).

#include "sessions/viewer_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace kavlud::sessions {

// The session's own signaling connect (open_session_signaling) within
// env.limits.signaling_connect: past it the attempt is cancelled and the
// answer is "WebSocket connection error: timed out".
[[nodiscard]] boost::asio::awaitable<std::expected<signaling::SignalingConnection, std::string>>
bounded_signaling_open(const SessionEnvironment& env, signaling::SignalingRequest request);

// The identity material of a signaling connect of `session` for `role`,
// with the entry's peer classification (made and stored on first use).
// "Session requires verified identity keys for both devices".
[[nodiscard]] boost::asio::awaitable<std::expected<signaling::SessionIdentityKeys, std::string>>
check_session_identity_keys(SessionEnvironment& env, const records::RemoteSession& session, std::string role);

// One attempt; "host_transport_superseded", "Device is not registered", the
// identity check's or the connect's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> ensure_session_signaling(
    std::shared_ptr<SessionEnvironment> env, records::RemoteSession session, std::string role);

// Reads the session at the service: a final one answers the
// "KAVLUD_SESSION_TERMINAL:" text; a live one comes back with the relay
// defaults applied and is stored in its entry of `role`.
[[nodiscard]] boost::asio::awaitable<std::expected<records::RemoteSession, std::string>> check_session_terminal(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, std::string role);

// Stores a fresh service record (relay defaults applied) in the session's
// entry of `role`; a host entry keeps its live control permission. The
// caller holds session_record_lock. Answers the record as stored.
[[nodiscard]] boost::asio::awaitable<records::RemoteSession> store_session_record(SessionRegistry& registry,
                                                                                records::RemoteSession session,
                                                                                std::string role);

// The command: the superseded test, the registry's role, a fresh record from
// the service, then the upkeep. JSON null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> reconnect_signaling(
    std::shared_ptr<SessionEnvironment> env, std::string session_id);

}  // namespace kavlud::sessions
