#include "sessions/session_status.hpp"

namespace kavlud::sessions {
namespace {

// The stage after "<prefix>:", when there is one.
std::optional<std::string> stage_after(std::string_view reason, std::string_view prefix) {
  if (!reason.starts_with(prefix) || reason.size() <= prefix.size() || reason[prefix.size()] != ':') {
    return std::nullopt;
  }
  std::string_view stage = reason.substr(prefix.size() + 1);
  if (stage.empty()) return std::nullopt;
  return std::string(stage);
}

}  // namespace

bool is_live_session_status(std::string_view status) {
  return status == "active" || status == "signaling" || status == "connecting";
}

bool is_terminal_session_status(std::string_view status) {
  return status == "ended" || status == "failed" || status == "rejected" || status == "cancelled" ||
         status == "superseded";
}

std::string session_end_message(std::string_view /*status*/, const std::optional<std::string>& end_reason) {
  const std::string_view reason = end_reason ? std::string_view(*end_reason) : std::string_view();
  if (reason.starts_with("host_capture_failed")) {
    if (auto stage = stage_after(reason, "host_capture_failed")) {
      return "The remote computer could not share its screen. Stage: " + *stage + ".";
    }
    return "The remote computer could not share its screen.";
  }
  if (reason.starts_with("host_launch_failed")) {
    if (auto stage = stage_after(reason, "host_launch_failed")) {
      return "The remote computer could not start background access. Check unattended access and try again. Stage: " +
             *stage + ".";
    }
    return "The remote computer could not start background access. Check unattended access and try again.";
  }
  if (reason == "wrong_password") return "The remote computer's password is incorrect.";
  return "The remote computer declined the connection.";
}

std::string terminal_session_error(std::string_view status, const std::optional<std::string>& end_reason) {
  return std::string(kTerminalPrefix) + session_end_message(status, end_reason);
}

}  // namespace kavlud::sessions
