#pragma once
// Ending sessions for good, on both sides, and bringing the local state in
// line with the service:
// - end_session_teardown ends every session of the device (the quit path and
//   the last end of a session that is gone from its registry);
// - end_host_session / end_viewer_session end one session and leave the
//   device's other sessions, and the other role's state, alone;
// - teardown_local_session clears every local trace without telling the
//   service or a peer; reconcile_local_sessions removes what the service
//   reports finished;
// - the commands end_active_session, end_session and
//   recover_stale_sessions_cmd, and the quit task shutdown_app.
//
// None of the end paths fails: the failures of their steps are absorbed and
// the next step runs. The session transition lock is the registry's
// session_setup_lock; end_session_teardown and teardown_local_session expect
// their caller to hold it, everything else takes it where it needs it.

#include "supervision/supervision.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::supervision {

// ---- Status rules of the host's capture ----

// "host_capture_failed:input" for a text naming EIS, ":pipewire" for one
// naming PipeWire, else "host_capture_failed" (ASCII case ignored).
[[nodiscard]] std::string classify_capture_failure(std::string_view error_text);

// Tells the service the host cannot share its screen: PATCH status "failed"
// with the classified end reason. Logged, never fails. Every task that
// reports a capture failure calls this one (the relay and LAN host tasks,
// the capture command of the host's window).
[[nodiscard]] boost::asio::awaitable<void> report_host_capture_failure(app_state::AppState& state,
                                                                       std::string session_id,
                                                                       std::string error_text);
[[nodiscard]] boost::asio::awaitable<void> report_host_capture_failure(std::shared_ptr<SupervisionEnvironment> env,
                                                                       std::string session_id,
                                                                       std::string error_text);

// ---- Ending every session ----

struct TeardownFlags {
  // Tell the peers of the running sessions ("hangup").
  bool send_hangup = false;
  // Show the main window at once, withdraw the remote view in the
  // background and emit "session-ended" {} at the end; otherwise the remote
  // view is withdrawn before the teardown goes on and no event is sent.
  bool notify_main_window = false;
};

// Every session of the device ends: hangups (when asked) to the host
// sessions, else the viewer sessions, else the active session; windows,
// signaling, capture, listeners and relays stopped; the traffic of every
// registered session reported; the registries and the active slot emptied;
// the active session ended at the service. The caller holds the transition
// lock.
[[nodiscard]] boost::asio::awaitable<void> end_session_teardown(std::shared_ptr<SupervisionEnvironment> env,
                                                                TeardownFlags flags);

// The quit path: with an active session, the full teardown with hangups
// under the transition lock.
[[nodiscard]] boost::asio::awaitable<void> end_sessions_for_exit(std::shared_ptr<SupervisionEnvironment> env);

// end_sessions_for_exit within the quit limit (what is left is cancelled
// when the limit passes), then exit code 0.
[[nodiscard]] boost::asio::awaitable<void> shutdown_app(std::shared_ptr<SupervisionEnvironment> env);

// ---- Ending one session ----

// Ends one host session (see the header comment); hands over to the full
// teardown only when the session has no entry any more, was the active one
// and no host session is left.
[[nodiscard]] boost::asio::awaitable<void> end_host_session(std::shared_ptr<SupervisionEnvironment> env,
                                                            std::string session_id, bool send_hangup);

// The viewer's twin; the device-wide viewer state is cleared only when no
// viewer session is left and no viewer connect is under way.
[[nodiscard]] boost::asio::awaitable<void> end_viewer_session(std::shared_ptr<SupervisionEnvironment> env,
                                                              std::string session_id, bool send_hangup);

// ---- Local teardown and reconciliation ----

// Clears every local trace of every session; sends nothing, emits nothing.
// The caller holds the transition lock.
[[nodiscard]] boost::asio::awaitable<void> teardown_local_session(std::shared_ptr<SupervisionEnvironment> env);
// The same under the transition lock.
[[nodiscard]] boost::asio::awaitable<void> teardown_local_session_locked(std::shared_ptr<SupervisionEnvironment> env);

// Removes the sessions of one role (host first) that the service reports
// finished; with none registered, tears down an active session the service
// finished.
[[nodiscard]] boost::asio::awaitable<void> reconcile_local_sessions(std::shared_ptr<SupervisionEnvironment> env,
                                                                    const api::ApiClient& client);

// ---- Commands ----

// POST /api/sessions/recover {}: the number of sessions the service ended;
// 0 without a request on an unregistered device.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint32_t, std::string>> recover_stale_sessions_cmd(
    std::shared_ptr<SupervisionEnvironment> env);

// Ends the given or the active session by the registry that holds it; JSON
// null. A session no registry holds is ended at the service only when it is
// the active session.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> end_active_session(
    std::shared_ptr<SupervisionEnvironment> env, std::optional<bool> send_hangup,
    std::optional<std::string> session_id);

// Ends one session by its id; JSON null. An id that no registry holds and
// that is not the active session sends nothing to the service.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> end_session(
    std::shared_ptr<SupervisionEnvironment> env, std::string session_id, std::optional<bool> send_hangup,
    std::optional<std::string> reason);

// The metrics panel's snapshot of the given session (host entry, then
// viewer entry, else the application-wide metrics); only tries the registry
// locks. The JSON record.
[[nodiscard]] nlohmann::ordered_json get_session_metrics(SupervisionEnvironment& env,
                                                         const std::optional<std::string>& session_id);

}  // namespace kavlud::supervision
