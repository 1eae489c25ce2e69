#pragma once
// Small updates of a session's state at the service and here: the status
// patch the page sends, the record watch that keeps the relay join token
// fresh, and the host's control permission.

#include "sessions/viewer_connect.hpp"
#include "transport/lane_tasks.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::sessions {

// PATCH /api/sessions/{id} with the status and, when given, the connection
// mode, which then also goes into the stored records. "No active session"
// without an id and without an active session.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> patch_session_status(
    std::shared_ptr<SessionEnvironment> env, std::optional<std::string> session_id, std::string status,
    std::optional<std::string> connection_mode);

// Re-reads the session every record_watch_period (at once when the stop
// signal turns false) and stores the fallback relay's join token in
// `join_token`. Never ends the session; ends when `stop` turns true or its
// sender is gone.
boost::asio::awaitable<void> watch_session_record(std::shared_ptr<SessionEnvironment> env, std::string session_id,
                                                  std::string role, StopReceiver stop,
                                                  std::shared_ptr<transport::JoinTokenSlot> join_token);

// The host's control permission of one session. It takes effect here at
// once. A grant the service refuses is rolled back; a revoke stays in force
// whatever the service answers, and a failed report is retried in the
// background (the answer is still the service's error text).
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> set_session_control(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, bool can_control);

}  // namespace kavlud::sessions
