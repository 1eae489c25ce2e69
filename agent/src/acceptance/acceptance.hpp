#pragma once
// The host's answer to an incoming request: accepting it at the service
// (with one retry and a check whether the service committed an acceptance
// whose answer was lost), handing the join to a background task, and the
// second step of an acceptance or the whole of a refusal.

#include "acceptance/host_services.hpp"
#include "acceptance/incoming_rules.hpp"
#include "acceptance/unattended.hpp"
#include "api/api_error.hpp"
#include "common/app_events.hpp"
#include "records/records.hpp"
#include "sessions/viewer_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kavlud::acceptance {

// The pauses of the accept loop; tests shorten them.
struct AcceptanceLimits {
  // Before the session is read back after a failed accept.
  std::chrono::milliseconds accept_read_back{100};
  // Before the second accept.
  std::chrono::milliseconds accept_retry{300};
  // The target's signaling connect: this many attempts, the first retry
  // after `commit_retry_base`, each later one after twice the pause before.
  int commit_attempts = 4;
  std::chrono::milliseconds commit_retry_base{150};
  // The host relay start: the key checks and their pause, the bound of the
  // relay connect with its TLS handshake, the wait for the viewer's pairing.
  int relay_key_checks = 30;
  std::chrono::milliseconds relay_key_pause{100};
  std::chrono::milliseconds relay_connect{5'000};
  std::chrono::milliseconds relay_pairing{45'000};
  // The active-session confirmation: attempts, and the first pause (doubled
  // up to eight times it).
  int confirm_attempts = 6;
  std::chrono::milliseconds confirm_retry_base{250};
  // The host worker's transport start: the checks for the parallel
  // transport's agreement and their pause, the wait for a record without the
  // viewer's details, the LAN wait's passes and their pause.
  int parallel_checks = 300;
  std::chrono::milliseconds parallel_pause{100};
  std::chrono::milliseconds initiator_wait{2'000};
  int lan_wait_passes = 50;
  std::chrono::milliseconds lan_wait_pause{200};
  // The host watchdog.
  std::chrono::milliseconds watchdog_tick{2'000};
  std::chrono::seconds browser_link_loss{45};
  std::chrono::seconds transport_grace{10};
  std::chrono::seconds frame_stall{6};
  std::chrono::milliseconds signaling_keep_up{10'000};
  std::chrono::milliseconds capture_verify{25'000};
};

using StepResult = boost::asio::awaitable<std::expected<void, std::string>>;

// What acceptance reaches besides its arguments. The hooks are the steps of
// joining and ending a host session; an empty hook fails with a clear text.
struct AcceptanceEnvironment {
  std::shared_ptr<sessions::SessionEnvironment> sessions;
  // Events to the main window.
  std::shared_ptr<AppEvents> events;
  // Joins the session as the target (stores the host entry).
  std::function<StepResult(records::RemoteSession)> commit_target_session;
  // Tells the windows (or, in a host worker, the transport start) that the
  // committed session is ready.
  std::function<StepResult(records::RemoteSession)> emit_target_session_ready;
  // Ends a hosted session locally, without a hangup to the peer and with
  // "session-ended".
  std::function<StepResult(std::string session_id)> end_host_session;
  // Tears down the active local session.
  std::function<StepResult()> teardown_local_session;
  // This process is a host-session worker.
  bool host_worker = false;
  // Shows the main window (not in a hidden host worker); may be empty.
  std::function<void()> show_main_window;
  // The sessions this device accepted; only these are joined again unasked.
  std::shared_ptr<AcceptedSessions> accepted = std::make_shared<AcceptedSessions>();
  // Slows repeated wrong unattended passwords.
  std::shared_ptr<UnattendedThrottle> unattended_throttle = std::make_shared<UnattendedThrottle>();
  // The host side of a session's transports.
  HostSessionServices host;
  AcceptanceLimits limits;
};

inline constexpr std::string_view kMainWindow = "main";

// Whether a failed accept is worth one more try: a network failure, 408, or
// any 5xx answer.
[[nodiscard]] bool is_retryable_accept_failure(const api::ApiError& error);

// Accepts `session_id` at the service and starts the background join; JSON
// null, or the error text.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> accept_pending_session(
    std::shared_ptr<AcceptanceEnvironment> env, std::string session_id);

// With `accept`: joins a live session if not yet held and sends
// "session_accept". Without: "session_reject" to a joined session, status
// "rejected" at the service, and the local end.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> respond_session(
    std::shared_ptr<AcceptanceEnvironment> env, std::string session_id, bool accept);

// The background join after an acceptance: under the join lock, commits
// unless the host registry already holds the session, then reports it
// ready. A failure is logged and left to the incoming check.
[[nodiscard]] boost::asio::awaitable<void> join_accepted_session(std::shared_ptr<AcceptanceEnvironment> env,
                                                                 records::RemoteSession session);

// Accepts a pending `session` unattended when `supplied_hash` (the
// service's) matches what this computer keeps. A wrong one rejects the
// session at the service ("wrong_password") and sends the prompt-closing
// "incoming-session-cleared". While the throttle holds after wrong answers
// the session is left for a later run. Problems are logged.
[[nodiscard]] boost::asio::awaitable<void> accept_unattended(std::shared_ptr<AcceptanceEnvironment> env,
                                                             records::RemoteSession session,
                                                             std::string supplied_hash);

// Whether the host registry holds `session_id`.
[[nodiscard]] boost::asio::awaitable<bool> host_holds(sessions::SessionRegistry& registry, std::string session_id);

}  // namespace kavlud::acceptance
