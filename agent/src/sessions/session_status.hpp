#pragma once
// Session status words and the user's message for a session that ended.

#include <optional>
#include <string>
#include <string_view>

namespace kavlud::sessions {

inline constexpr std::string_view kTerminalPrefix = "KAVLUD_SESSION_TERMINAL:";

// "active", "signaling", "connecting".
[[nodiscard]] bool is_live_session_status(std::string_view status);
// "ended", "failed", "rejected", "cancelled", "superseded".
[[nodiscard]] bool is_terminal_session_status(std::string_view status);
// The user's message chosen by the end reason.
[[nodiscard]] std::string session_end_message(std::string_view status, const std::optional<std::string>& end_reason);
// "KAVLUD_SESSION_TERMINAL:" and that message.
[[nodiscard]] std::string terminal_session_error(std::string_view status, const std::optional<std::string>& end_reason);

}  // namespace kavlud::sessions
