#pragma once
// What the parallel transport needs of the session registry, session
// acceptance, supervision, the remote view, the shell and the platform
// areas, as one narrow interface; the application implements it over its
// state, and tests implement it over plain maps. Each call takes whatever
// lock it needs itself and lets it go before it returns, so no registry
// lock is ever held across a call back into this area.

#include "api/client.hpp"
#include "records/records.hpp"
#include "common/watch.hpp"
#include "parallel_transport/candidate_task.hpp"
#include "transport/bridge_queue.hpp"
#include "host_session/capture_hub.hpp"
#include "transport/direct_lanes.hpp"
#include "host_session/host_capture_threads.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/lane_tables.hpp"
#include "transport/session_bridge.hpp"
#include "viewer_session/viewer_receive.hpp"
#include "viewer_session/viewer_thread.hpp"
#include "signaling/session_identity.hpp"
#include "displays/display_gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kavlud::parallel_transport {

// The key state and metrics of a session's registry entry.
struct SessionCrypto {
  signaling::SharedKeyExchange key_exchange;
  TransportMetrics metrics;
};

// A host candidate's paired control lane, handed to the host transport.
struct HostCandidateLane {
  transport::LaneStreamPtr stream;
  std::vector<std::uint8_t> pending;  // read after the pairing, not yet framed
  std::shared_ptr<core::RelayCipher> cipher;
  std::shared_ptr<host_session::CaptureHub> hub;
  TransportMetrics metrics;
};

// What the host's commit installs in the session's host entry.
struct HostTransportInstall {
  transport::RelayBridge bridge;
  transport::RelayHandle relay_handle;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  std::shared_ptr<host_session::CaptureHub> capture_hub;
  TransportMetrics metrics;
  std::string connection_mode;
};

// What the viewer's activation installs in the session's viewer entry.
struct ViewerTransportInstall {
  transport::RelayBridge bridge;
  transport::RelayHandle relay_handle;
  std::shared_ptr<displays::DisplayGate> gate;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  std::shared_ptr<transport::ViewerVideoQueueSlot> video_sender;
  TransportMetrics metrics;
  std::string connection_mode;
};

// The host session's share of its direct and relay lanes.
struct HostLaneContext {
  std::shared_ptr<transport::VideoLaneTable> video_lanes;
  transport::CaptureSignals capture;
  transport::FileChunkHandler on_chunk;
};

class ParallelServices {
 public:
  ParallelServices() = default;
  ParallelServices(const ParallelServices&) = delete;
  ParallelServices& operator=(const ParallelServices&) = delete;
  virtual ~ParallelServices() = default;

  // ---- session registry ----
  // The session's agreement: true (agreed), false (not agreed), none while
  // unknown or when neither registry holds the session (host sessions first).
  virtual boost::asio::awaitable<std::optional<bool>> parallel_transport_negotiated(const std::string& session_id) = 0;
  // The session record and this device's role ("target" among the host
  // sessions, "initiator" among the viewer sessions); "Session not found".
  virtual boost::asio::awaitable<std::expected<std::pair<records::RemoteSession, std::string>, std::string>>
  find_session_with_role(const std::string& session_id) = 0;
  // The key state and metrics of the role's entry; none without an entry.
  virtual boost::asio::awaitable<std::optional<SessionCrypto>> session_crypto(const std::string& role,
                                                                              const std::string& session_id) = 0;
  // Whether the role's registry still holds the session.
  virtual boost::asio::awaitable<bool> session_registered(const std::string& role, const std::string& session_id) = 0;
  // The registered device's ID from the configuration.
  virtual boost::asio::awaitable<std::optional<std::string>> registered_device_id() = 0;
  // Queues an envelope on the session's signaling connection (or the
  // application-wide one): "Signaling is not connected", "Signaling channel closed".
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_session_signal(std::string session_id,
                                                                                       std::string device_id,
                                                                                       std::string type,
                                                                                       nlohmann::json payload) = 0;

  // ---- supervision ----
  // "host_transport_superseded" when a newer start replaced the session's
  // host transport; success otherwise (an unknown session too).
  virtual boost::asio::awaitable<std::expected<void, std::string>> check_transport_superseded(
      const std::string& session_id) = 0;
  // Publishes the list of live transports (it reads the setup registry).
  virtual boost::asio::awaitable<void> collect_live_transports() = 0;
  // A fresh set of counters that copies the session's marks.
  virtual TransportMetrics clone_metrics_for_candidate(const TransportMetrics& session) = 0;
  // One decoded and presented probe frame.
  virtual void record_decoder_result(const TransportMetrics& metrics) = 0;
  // Starts (or restarts) the host's capture and waits for its first frame.
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_native_relay_capture(
      const std::string& session_id, bool verify, bool preserve_display) = 0;
  // A capture start of the session failed with `error`: whether that ends
  // the hosted session; not for a start that was stopped or superseded, or a
  // session no longer hosted.
  virtual boost::asio::awaitable<bool> capture_failure_ends_session(std::string /*session_id*/,
                                                                    std::string /*error*/) {
    co_return false;
  }
  // Ends the session at the service with the failure's class (the viewer
  // reads it from there).
  virtual boost::asio::awaitable<void> report_capture_failure(std::string /*session_id*/, std::string /*error*/) {
    co_return;
  }

  // ---- acceptance and the service ----
  // PATCH status "active"; the result is ignored.
  virtual boost::asio::awaitable<void> confirm_session_active(const std::string& session_id) = 0;
  // The service API client built from the configuration.
  virtual boost::asio::awaitable<std::expected<api::ApiClient, std::string>> api_client() = 0;

  // ---- host sessions ----
  virtual boost::asio::awaitable<bool> host_session_exists(const std::string& session_id) = 0;
  // Whether the host's own SAS check still holds the session back (the
  // selection clock does not run meanwhile).
  virtual bool host_selection_blocked(const std::string& /*session_id*/) { return false; }
  // Whether the host's capture waits for its user's answer in the desktop's
  // sharing dialog (no side's selection clock runs meanwhile).
  virtual bool host_capture_awaiting_permission() { return false; }
  // Starts the host transport on a candidate's lane (capture writer, control
  // loop and their hooks, built from the session's entry).
  virtual boost::asio::awaitable<std::expected<host_session::HostCaptureThreads, std::string>> start_host_transport(
      const std::string& session_id, HostCandidateLane lane) = 0;
  // Installs the committed candidate; without a host entry the bridge comes back.
  virtual boost::asio::awaitable<std::optional<transport::RelayBridge>> install_host_transport(const std::string& session_id,
                                                                                   HostTransportInstall install) = 0;
  // A receiver of the host entry's lane stop signal; none without an entry.
  virtual boost::asio::awaitable<std::optional<StopReceiver>> host_session_stop(const std::string& session_id) = 0;
  virtual HostLaneContext host_lane_context(const std::string& session_id) = 0;
  virtual void bump_wake_counter() = 0;
  virtual std::expected<void, std::string> acquire_session_sleep_inhibitor(const std::string& session_id) = 0;
  // The post-connect task of a connected session, until `stop` reads true.
  virtual void watch_session_record(StopReceiver stop, std::string session_id, std::string role,
                                    std::shared_ptr<transport::JoinTokenSlot> join_token) = 0;

  // ---- viewer sessions and the remote view ----
  virtual bool is_viewer_sas_visible(const std::string& session_id) = 0;
  virtual std::optional<std::uint32_t> lookup_viewer_display(const std::string& peer_device_id) = 0;
  // A decoder of its own for one probe (decode and reset only; present is
  // never called).
  virtual std::shared_ptr<viewer_session::ViewerDecoderSink> make_probe_decoder(const std::string& session_id) = 0;
  virtual void present_parallel_frame(const std::string& session_id, const std::string& mode,
                                      const ProbeFrame& frame, bool screen_locked) = 0;
  virtual void bind_viewer_connection(const std::string& session_id, transport::RelayHandle handle) = 0;
  virtual void set_viewer_screen_locked(const std::string& session_id, bool locked) = 0;
  // Shows the probe's last picture in the session's view.
  virtual void present_viewer_frame(const std::string& session_id, ProbeFrame frame) = 0;
  // The hooks of the session's relay viewer (decoder, sinks, clipboard).
  virtual viewer_session::RelayViewerHooks relay_viewer_hooks(const std::string& session_id) = 0;
  // Installs the activated candidate; without a viewer entry the bridge comes back.
  virtual boost::asio::awaitable<std::optional<transport::RelayBridge>> install_viewer_transport(
      const std::string& session_id, ViewerTransportInstall install) = 0;
  // Another sender of the viewer entry's lane reconnect signal.
  virtual boost::asio::awaitable<std::optional<transport::ReconnectSender>> viewer_reconnect_signal(
      const std::string& session_id) = 0;
  virtual transport::FileChunkHandler viewer_file_chunk_handler(const std::string& session_id) = 0;
};

}  // namespace kavlud::parallel_transport
