#pragma once
// The per-session parallel setup: two transport candidates, a direct LAN
// lane ("p2p") and a relay lane ("relay"), raced after the key exchange, and
// the registry that keeps one setup per session.
//
// Plain locks (the registry's and every field lock below) are held only to
// read or swap a value, never across a wait. The setup's step lock is the
// only lock held across waits.

#include "records/records.hpp"
#include "common/async_mutex.hpp"
#include "common/watch.hpp"
#include "parallel_transport/candidate_task.hpp"
#include "transport/bridge_queue.hpp"
#include "host_session/capture_hub.hpp"
#include "transport/direct_lanes.hpp"
#include "transport/lane_run.hpp"
#include "transport/lane_tables.hpp"
#include "transport/session_bridge.hpp"
#include "viewer_session/viewer_receive.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::parallel_transport {

inline constexpr std::string_view kLanLaneId = "setup-lan-v1";
inline constexpr std::string_view kRelayLaneId = "setup-relay-v1";

enum class SelectedMode : std::uint8_t { none = 0, lan = 1, relay = 2 };
enum class CandidateState : std::uint8_t { live = 0, hand_over = 1, cancelled = 2 };

[[nodiscard]] std::string_view mode_text(SelectedMode mode) noexcept;

// Where a viewer's LAN candidate connects.
struct LanEndpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct TransportCandidate {
  TransportCandidate(std::string candidate_mode, std::shared_ptr<core::RelayCipher> cipher, TransportMetrics metrics);
  TransportCandidate(const TransportCandidate&) = delete;
  TransportCandidate& operator=(const TransportCandidate&) = delete;
  // Cancels first (as cancel_candidate), then lets the fields go.
  ~TransportCandidate();

  const std::string mode;  // "p2p" or "relay"
  const std::shared_ptr<core::RelayCipher> lane_cipher;
  const TransportMetrics metrics;
  const transport::RelayHandle relay_handle = transport::make_relay_handle();
  const std::shared_ptr<transport::FileLaneTable> file_lanes = std::make_shared<transport::FileLaneTable>();
  const std::shared_ptr<host_session::CaptureHub> capture_hub = std::make_shared<host_session::CaptureHub>();
  const std::shared_ptr<transport::ViewerVideoQueueSlot> video_sender = std::make_shared<transport::ViewerVideoQueueSlot>();
  // Viewer: set by the first presented frame of this candidate.
  const std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  // 0 live, 1 hand over, 2 cancelled. Cancellation is final.
  WatchSender<std::uint8_t> state;

  [[nodiscard]] CandidateState current_state() const { return static_cast<CandidateState>(state.get()); }
  [[nodiscard]] WatchReceiver<std::uint8_t> watch_state() const { return state.subscribe(); }

  // Host: the bridge of the transport brought up on this candidate.
  std::mutex bridge_mutex;
  std::optional<transport::RelayBridge> bridge;  // guarded by bridge_mutex
  // Viewer: the task that brings the candidate up.
  std::mutex task_mutex;
  std::optional<CandidateTaskHandle> setup_task;  // guarded by task_mutex
  // Viewer's LAN candidate: the port offered, then the address that won.
  std::mutex endpoint_mutex;
  std::optional<LanEndpoint> lan_endpoint;  // guarded by endpoint_mutex
};

using CandidatePtr = std::shared_ptr<TransportCandidate>;

struct ParallelSetup {
  ParallelSetup(records::RemoteSession record, std::string own_role, std::string own_device, CandidatePtr lan_candidate,
                CandidatePtr relay_candidate, std::optional<std::string> negotiation_id);
  ParallelSetup(const ParallelSetup&) = delete;
  ParallelSetup& operator=(const ParallelSetup&) = delete;

  const records::RemoteSession session;
  const std::string role;       // "target" or "initiator"
  const std::string device_id;  // this device
  const CandidatePtr lan;
  const CandidatePtr relay;

  [[nodiscard]] const std::string& session_id() const noexcept { return session.id; }
  [[nodiscard]] bool is_target() const noexcept { return role == "target"; }
  // The relay record's session_id when present, else the session's ID; every
  // lane's hello carries it.
  [[nodiscard]] std::string lane_session_id() const;
  // The peer's device: the initiator's for the host, the target's for the viewer.
  [[nodiscard]] const std::string& peer_device_id() const noexcept;

  std::mutex setup_id_mutex;
  std::optional<std::string> setup_id;  // guarded by setup_id_mutex
  std::mutex offer_mutex;
  nlohmann::json offer_payload = nlohmann::json::object();  // guarded by offer_mutex
  std::mutex accept_loop_mutex;
  std::optional<transport::P2pListenerHandle> accept_loop;  // guarded by accept_loop_mutex

  AsyncMutex step_lock;

  std::atomic<bool> offer_started{false};
  std::atomic<bool> capture_started{false};
  std::atomic<bool> selection_allowed{false};
  // The viewer's side: until when (steady clock, nanoseconds) the host's
  // last offer said its capture waits for its user's permission.
  std::atomic<std::int64_t> host_permission_hold_until{0};
  std::atomic<std::uint8_t> selected_mode{0};
  std::atomic<bool> selected{false};
  std::atomic<bool> finished{false};
};

using SetupPtr = std::shared_ptr<ParallelSetup>;

// One candidate: state live, lane cipher for "setup-lan-v1" ("p2p") or
// "setup-relay-v1" (any other mode) from `session_keys`. The cipher's error
// text comes back unchanged.
[[nodiscard]] std::expected<CandidatePtr, std::string> setup_parallel_lane(std::string mode,
                                                                           core::RelayCipher& session_keys,
                                                                           TransportMetrics metrics);

// State 2, readiness cleared, the bridge dropped, the setup task aborted.
void cancel_candidate(TransportCandidate& candidate);
// Target: a bridge is stored and running. Viewer: the ready flag.
[[nodiscard]] bool candidate_ready(TransportCandidate& candidate, std::string_view role);
// Finished; both candidates cancelled; the accept loop stopped.
void finish_parallel_setup(ParallelSetup& setup);
// Sets the loop's stop value and lets the handle go.
void stop_accept_loop(transport::P2pListenerHandle handle);

[[nodiscard]] CandidatePtr selected_candidate(const ParallelSetup& setup);
[[nodiscard]] CandidatePtr candidate_by_mode(const ParallelSetup& setup, std::string_view mode);

// The viewer's user hid the SAS overlay: the viewer may now choose (what
// the remote view's set_viewer_sas_visible calls with false).
void allow_selection(ParallelSetup& setup);

// The setups of every session, one per session ID.
class ParallelSetupRegistry {
 public:
  [[nodiscard]] SetupPtr find(const std::string& session_id) const;
  // Inserts unless the session already has a setup; returns the one that
  // is registered afterwards and whether it is `setup`.
  std::pair<SetupPtr, bool> insert(SetupPtr setup);
  // Removes the session's setup, or every setup without an ID, and finishes
  // what it removed (after letting the lock go).
  void remove(const std::optional<std::string>& session_id);
  // Live transports of unfinished target setups: the committed candidate, or
  // both (LAN first) before a commit.
  [[nodiscard]] std::vector<std::pair<std::shared_ptr<core::RelayCipher>, transport::RelayHandle>> take_parallel_setups() const;
  // The committed candidate's lane cipher of an unfinished, selected setup.
  [[nodiscard]] std::shared_ptr<core::RelayCipher> selected_transport_lane(const std::string& session_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SetupPtr, std::less<>> setups_;  // guarded by mutex_
};

}  // namespace kavlud::parallel_transport
