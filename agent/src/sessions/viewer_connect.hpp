#pragma once
// The viewer's road to a session: the connect request and its status, and
// connect_to_device, which authorises (one-time code, unattended password or
// the host's own acceptance), builds the viewer entry, checks the identity
// keys, opens signaling as the "initiator" and commits the session as the
// active one. Every command body here runs as a task of the runtime; its
// error text goes to the page unchanged.

#include "app_state/app_state.hpp"
#include "platform/platform_profile.hpp"
#include "records/records.hpp"
#include "session_registry/session_registry.hpp"
#include "signaling/signaling_connection.hpp"
#include "transport/lane_limits.hpp"
#include "transport/lane_run.hpp"
#include "update/update_lock.hpp"
#include "viewer_session/viewer_thread.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::sessions {

// The time limits of the session flows; tests shorten them.
struct SessionLimits {
  // How long the viewer waits for the host to accept, and how often it looks.
  std::chrono::milliseconds confirmation_wait{60'000};
  std::chrono::milliseconds confirmation_poll{500};
  // Bound of one signaling connect, either role.
  std::chrono::milliseconds signaling_connect{15'000};
  // A revoke of control that the service did not take is reported again
  // this many times, this far apart.
  int control_report_retries = 5;
  std::chrono::milliseconds control_report_retry{2'000};
  // The record watch re-reads a connected session this often.
  std::chrono::milliseconds record_watch_period{480'000};
  // The viewer's relay start: the control lane's connect, then the wait for
  // the relay to pair it with the host.
  std::chrono::milliseconds relay_connect{5'000};
  std::chrono::milliseconds relay_pairing{45'000};
  // The viewer's direct start: connect and handshake of the control lane.
  std::chrono::milliseconds direct_connect{4'000};
  // The lanes of a started transport, and the viewer thread's own.
  transport::LaneLimits lanes;
  viewer_session::RelayViewerStartLimits viewer;
};

// What the remote view does when a viewer session is made or activated;
// empty hooks do nothing.
struct ViewerPresentationHooks {
  std::function<void(const std::string& session_id, bool native_capable)> register_presentation;
  std::function<void(const std::string& session_id, transport::RelayHandle bridge_slot)> bind_connection;
  std::function<void(const std::optional<std::string>& session_id)> set_active_viewer;
};

// What a viewer transport start needs of the remote view, the parallel
// transport, supervision and the platform. Empty hooks do nothing (or, for
// the viewer hooks, give a viewer that shows nothing).
struct ViewerTransportHooks {
  // The events the viewer thread emits; the signaling's events when null.
  std::shared_ptr<AppEvents> events;
  // The decoder, sinks and clipboard start of the session's relay viewer.
  std::function<viewer_session::RelayViewerHooks(const std::string& session_id)> relay_viewer_hooks;
  // Where the file lanes' chunks go.
  transport::FileChunkHandler file_chunk_handler;
  // Drops the session's parallel-transport setup, whatever its phase (every
  // setup without an ID).
  std::function<void(const std::optional<std::string>& session_id)> remove_parallel_setup;
  // Stops the LAN listeners this device runs for host sessions: the one of
  // `session_id`, or all of them without one.
  std::function<boost::asio::awaitable<void>(std::optional<std::string> session_id)> stop_lan_listeners;
  // A transport of this role connected: the connection's metrics begin.
  std::function<void(const MetricsPair& metrics, std::string_view role)> begin_connection_metrics;
  // The display remembered for the peer device.
  std::function<std::optional<std::uint32_t>(const std::string& target_device_id)> lookup_viewer_display;
  // Single-session starts: the native view forgets its last paint, and
  // resets its picture when a display is remembered and no remote-view
  // window exists.
  std::function<void(bool remembered_display)> reset_native_view;
  // Keeps the machine awake for the session ("Active Kavlud remote session").
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string session_id)>
      acquire_sleep_inhibitor;
};

// The host's transport pieces that session acceptance builds, for the
// transport reconnection of a target session; empty hooks refuse with a
// clear text.
struct HostTransportHooks {
  // The host relay start of one session (generation claimed, the old relay
  // replaced once the new one is paired).
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string session_id)> start_relay_host;
  // Starts (or restarts) the host capture of the session and waits for its
  // first frame.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string session_id, bool verify,
                                                                          bool preserve_display)>
      restart_capture;
};

// What the listener of a replaced peer starts; each hook spawns its task
// and returns at once.
struct PeerReplacedHooks {
  // The host relay restart after the viewer's page reloaded.
  std::function<void(const std::string& session_id)> restart_host_relay_after_reload;
  // The parallel transport of a peer that offers it.
  std::function<void(const std::string& session_id)> begin_parallel_transport;
};

// Everything the session flows reach besides their arguments. Shared by the
// command bodies and the tasks; lives as long as the program.
struct SessionEnvironment {
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<const signaling::SignalingEnvironment> signaling;
  platform::PlatformProfile profile;
  update::UpdateLockSettings update_lock;
  // The device record refresh a connect runs first.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> refresh_device_record;
  ViewerPresentationHooks presentation;
  ViewerTransportHooks viewer_transport;
  HostTransportHooks host_transport;
  PeerReplacedHooks peer_replaced;
  // This process is a host worker started for a hand-off.
  bool host_handoff = false;
  // Set while a viewer session is up and the remote view is wanted.
  std::shared_ptr<std::atomic<bool>> remote_view_active = std::make_shared<std::atomic<bool>>(false);
  // Stores the permission into the session's control cell and releases
  // every key and button injection holds down (the process-wide injector in
  // the program).
  std::function<void(input::InputSession* session, bool allowed)> release_all_inputs;
  SessionLimits limits;
};

// ---- Commands ----

// POST /api/sessions/request towards the typed ID; the record as JSON.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> request_connect(
    std::shared_ptr<SessionEnvironment> env, std::string target_kavlud_id);
// The session's status as the service has it (never fails on a final one).
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_connect_status(
    std::shared_ptr<SessionEnvironment> env, std::string session_id);
// DELETE with the reason "cancelled"; JSON null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> cancel_connect_request(
    std::shared_ptr<SessionEnvironment> env, std::string session_id);
// {"session","role":"initiator"} once the session is committed and active.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> connect_to_device(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, std::optional<std::string> remote_password);

// ---- Steps, for the other session flows ----

struct ConnectedSession {
  records::RemoteSession session;
  std::string role;
};
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectedSession, std::string>> run_viewer_connect(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, std::optional<std::string> password);

// Reads the session every poll period until it is live; the end message of
// a finished one, "The session cannot be resumed." for another status, "The
// remote computer has not confirmed the connection yet." at the limit. With
// `news` (the state's service news), news from the service ends a pause at
// once: the host's acceptance is read as soon as the service tells of it.
[[nodiscard]] boost::asio::awaitable<std::expected<records::RemoteSession, std::string>>
wait_for_target_confirmation(const api::ApiClient& client, std::string session_id, SessionLimits limits,
                             Notifier* news = nullptr);

// A new viewer entry for `session` (its presentation registered).
[[nodiscard]] ViewerSessionEntry new_viewer_session_state(const SessionEnvironment& env,
                                                          const records::RemoteSession& session);
// Stores `entry`; a stored entry of the same id hands over its cells, and its
// signaling and transport where the new entry has none.
void register_viewer_session(ViewerRegistry& viewers, ViewerSessionEntry entry);
// Makes the stored viewer session the active one: "Viewer session not found".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> activate_viewer_session(
    SessionEnvironment& env, std::string session_id);

// The API client from the configuration.
[[nodiscard]] boost::asio::awaitable<api::ApiClient> session_api_client(app_state::AppState& state);

}  // namespace kavlud::sessions
