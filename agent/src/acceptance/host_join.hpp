#pragma once
// The host's road from an accepted session to frames on the wire: joining
// the session as the "target" (signaling, SAS code, identity, watchdog), the
// relay start with its generation claim, the relay host task that waits for
// the viewer's pairing and installs the transport, the confirmation of an
// active session at the service, and the watchdog that keeps a host session
// supplied with signaling, a transport and frames.

#include "acceptance/acceptance.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::acceptance {

// Joins `session` as the target: a host entry with its signaling connection,
// the active session in the role "target" and the watchdog running.
// Success at once when the host registry already holds the session.
[[nodiscard]] StepResult commit_target_session(std::shared_ptr<AcceptanceEnvironment> env,
                                               records::RemoteSession session);

// After a commit: in a host worker the host transports start here;
// otherwise the main window is shown and told "target-session-ready".
// Never fails.
[[nodiscard]] StepResult emit_target_session_ready(std::shared_ptr<AcceptanceEnvironment> env,
                                                   records::RemoteSession session);

// Points the environment's join hooks at the two functions above (held
// weakly, so the environment does not own itself).
void install_host_join(const std::shared_ptr<AcceptanceEnvironment>& env);

// The host worker's own transport start: the relay for the session and the
// relay fallback announcement to the viewer.
[[nodiscard]] StepResult start_host_transports(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id);

// Marks the host session "active" with `connection_mode` ("p2p" or
// "relay") locally and then at the service (six tries, 250 ms doubling to
// 2 s apart).
[[nodiscard]] StepResult confirm_session_active(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                                                std::string connection_mode);

// ---- Host relay ----

// "Relay port is missing" for an absent port.
[[nodiscard]] std::expected<std::uint16_t, std::string> relay_port_or_error(std::optional<std::uint16_t> port);

// Claims a new start generation for the session, tears down its previous
// relay, waits for the session keys, opens the control lane to the relay of
// the session's fallback endpoint and hands it to the relay host task. A
// start that a newer one superseded answers success.
[[nodiscard]] StepResult begin_host_relay_start(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id);

// The body of the start_relay_host command: JSON null or the error text.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_start_relay_host(
    std::shared_ptr<AcceptanceEnvironment> env, std::string session_id);

// The "relay_fallback" message to the viewer: which relay to join.
[[nodiscard]] nlohmann::json relay_fallback_payload(const records::RemoteSession& session, bool handoff_rekey);
[[nodiscard]] StepResult send_relay_fallback(std::shared_ptr<AcceptanceEnvironment> env,
                                             records::RemoteSession session, std::string device_id);

// ---- The host side of one transport ----

// The session's cells a bridge is built with.
struct HostBridgeCells {
  std::string session_id;
  std::shared_ptr<core::RelayCipher> cipher;
  std::shared_ptr<std::atomic<bool>> can_control;
  std::shared_ptr<input::InputSession> input;
  std::shared_ptr<transport::VideoLaneTable> host_lanes;
  // The session's counters; the capture writer counts into its current
  // connection.
  sessions::MetricsPair metrics;
  // The session's file side (attach_host_files); null: the environment's.
  std::shared_ptr<host_session::HostFileTransfer> files;
};

// The file side of a hosted session for a start of its bridge: the
// environment's shared handler when it has one, else the session's own
// (its fetch worker restarted on the session's bridge slot and file lanes).
[[nodiscard]] std::shared_ptr<host_session::HostFileTransfer> attach_host_files(
    AcceptanceEnvironment& env, const std::string& session_id, std::shared_ptr<std::atomic<bool>> can_control,
    transport::RelayHandle bridge_slot, std::shared_ptr<transport::FileLaneTable> file_lanes);

// Where the file lanes' chunks of a session go: the environment's hook,
// else `files`.
[[nodiscard]] transport::FileChunkHandler host_file_chunk_handler(
    AcceptanceEnvironment& env, const std::string& session_id, std::shared_ptr<host_session::HostFileTransfer> files);

// Where the file lanes' chunks of a session go when its file side is
// attached later than its lanes start: the environment's hook, else the file
// side attached for `session_id` at the time a chunk arrives.
[[nodiscard]] transport::FileChunkHandler host_session_file_chunks(AcceptanceEnvironment& env,
                                                                   const std::string& session_id);

// The bridge on a paired control lane: capture writer, control loop, cursor
// poll, clipboard and file worker, from the environment's host services.
[[nodiscard]] std::expected<host_session::HostCaptureThreads, std::string> start_host_bridge(
    AcceptanceEnvironment& env, transport::OpenedLane control, const HostBridgeCells& cells);

// ---- Watchdog ----

// One watchdog per host session, every tick until the session ends: keeps
// signaling up, recovers a missing transport and (with `watch_capture`)
// re-verifies a capture that stopped publishing frames.
[[nodiscard]] boost::asio::awaitable<void> supervise_host_session(std::shared_ptr<AcceptanceEnvironment> env,
                                                                  std::string session_id, bool watch_capture);

}  // namespace kavlud::acceptance
