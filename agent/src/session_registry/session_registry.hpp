#pragma once
// The session registry: the in-memory record of every session this device
// takes part in. Two maps keyed by the service's session id, each behind one
// asynchronous lock: the host registry (sessions this device serves as the
// "target") and the viewer registry (sessions it views as the "initiator",
// plus the per-target connect locks). Beside them the active-session slot
// (three separate locks) and the application-wide fallbacks that lookups use
// when no entry matches.
//
// Every cell an entry holds is shared by reference counting: a task that
// cloned a cell keeps it alive after the entry is gone. The registry owns the
// entries; nothing else holds an entry itself.
//
// Locking rules:
// - At most one registry lock is held at a time. An operation that visits
//   several parts takes them one after another.
// - An entry's key-state mutex is a short blocking lock, taken (if at all)
//   while a registry lock is held, never the other way round.
// - A bridge slot's own lock is only tried while a registry lock is held.
// - Synchronous callers (commands running on the GTK thread) only try the
//   registry locks; a busy part counts as empty.

#include "common/async_guarded.hpp"
#include "common/async_mutex.hpp"
#include "displays/display_gate.hpp"
#include "input/injector.hpp"
#include "parallel_transport/candidate_task.hpp"
#include "records/records.hpp"
#include "signaling/session_identity.hpp"
#include "signaling/signaling_connection.hpp"
#include "transport/app_relay.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/direct_lanes.hpp"
#include "transport/lane_tables.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/session_bridge.hpp"
#include "video/capture_signals.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::sessions {

inline constexpr std::string_view kRoleTarget = "target";
inline constexpr std::string_view kRoleInitiator = "initiator";

// The session metrics of an entry: the counters and marks, the lane traffic,
// and (viewer entries) the viewer's counters.
using MetricsPair = parallel_transport::TransportMetrics;

// The lanes' traffic and crypto counters, added to the current connection of
// a session's metrics.
class SessionLaneTraffic final : public transport::LaneTrafficMetrics {
 public:
  explicit SessionLaneTraffic(std::shared_ptr<metrics::SessionMetrics> metrics);
  void add_transport_bytes_sent(std::uint64_t bytes) override;
  void add_transport_bytes_received(std::uint64_t bytes) override;
  void replay_rejected() override;
  void decrypt_failed() override;

 private:
  std::shared_ptr<metrics::SessionMetrics> metrics_;
};

// A metrics pair over `session`: its lane counters, and (viewer entries)
// the viewer's counters, all pointing into the session's store.
[[nodiscard]] MetricsPair metrics_pair_over(std::shared_ptr<metrics::SessionMetrics> session,
                                            bool with_viewer_counters);
// A fresh metrics pair, all zero; `with_viewer_counters` for viewer entries.
[[nodiscard]] MetricsPair make_metrics_pair(bool with_viewer_counters);
// The pair of a transport candidate (clone_metrics_for_candidate).
[[nodiscard]] MetricsPair clone_metrics_pair_for_candidate(const MetricsPair& from);

// A fresh key-exchange state for `session_id`.
[[nodiscard]] signaling::SharedKeyExchange make_key_state(std::string session_id, bool role_is_target);

// Whether `bridge` still runs: not told to stop and not yet reported closed.
[[nodiscard]] bool bridge_running(const transport::RelayBridge& bridge);

// One session this device serves as the target.
struct HostSessionEntry {
  // The record as this host last stored it; its can_control always equals
  // the `can_control` cell.
  records::RemoteSession session;
  signaling::SharedKeyExchange key_state;
  // Whether the viewer may send input. Changed together with
  // session.can_control.
  std::shared_ptr<std::atomic<bool>> can_control;
  // The session's input state over `can_control` (wheel remainders, held
  // keys), what injection looks up by session.
  std::shared_ptr<input::InputSession> input;
  // The sending side of the session's bridge; empty until a transport runs.
  transport::RelayHandle bridge_slot;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  std::shared_ptr<transport::VideoLaneTable> host_lanes;
  MetricsPair metrics;
  // The peer's parallel-transport classification; null until the identity
  // key check of the session makes it.
  std::shared_ptr<signaling::ParallelTransportSupport> peer_kind;
  std::optional<signaling::SignalingConnection> signaling;
  // The installed bridge of the session's transport, relay or LAN.
  std::optional<transport::RelayBridge> transport;
  // The LAN listener registered for the session; its owner token says which
  // listener start registered it. Dropping it stops the listener.
  std::optional<transport::P2pListenerStop> p2p_listener;
  // Generation of the newest relay start.
  std::uint64_t relay_generation = 0;
  // Never cleared once set: the host transport counts as replaced.
  bool superseded = false;
  // The relay start of generation `relay_generation` is current.
  bool relay_start_pending = false;
  bool transport_start_running = false;
  bool watchdog_running = false;
};

// One session this device views as the initiator.
struct ViewerSessionEntry {
  records::RemoteSession session;
  signaling::SharedKeyExchange key_state;
  transport::RelayHandle bridge_slot;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  // The video queue the viewer thread and the session's video lanes share.
  std::shared_ptr<transport::ViewerVideoQueueSlot> viewer_video_cell;
  // Steers the viewer's video lanes (the video-lane reconnect).
  transport::ReconnectSender video_lane_control;
  // The viewer's display list and chosen display.
  std::shared_ptr<displays::DisplayGate> display_state;
  MetricsPair metrics;
  std::shared_ptr<signaling::ParallelTransportSupport> peer_kind;
  std::optional<signaling::SignalingConnection> signaling;
  std::optional<transport::RelayBridge> transport;
};

using HostRegistry = std::map<std::string, HostSessionEntry, std::less<>>;

struct ViewerRegistry {
  std::map<std::string, ViewerSessionEntry, std::less<>> sessions;
  // Per connect key (the target device id): the connect lock, held weakly.
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> connect_locks;
};

// The connect lock for `key`: the live one, or a new one stored in place of
// a dead reference. Dead references of other keys are dropped on the way.
// The caller holds the viewer registry lock.
[[nodiscard]] std::shared_ptr<AsyncMutex> connect_lock_for(ViewerRegistry& viewers, const std::string& key);

// The wake notifier of the capture side (a 32-bit counter under a lock with
// a condition variable).
using WakeNotifier = video::WakeNotifier;

// The application-wide fallbacks: used by lookups when no entry matches,
// and by sessions that keep their parts outside an entry.
struct AppWideSessionParts {
  signaling::SignalingSlot signaling;
  // The application-wide transport slot (`relay.bridge`) and the viewer and
  // host bridge slots (`relay.handles`).
  transport::AppRelayState relay;
  signaling::SharedKeyExchange key_state = make_key_state({}, false);
  MetricsPair metrics = make_metrics_pair(true);
  std::shared_ptr<displays::DisplayGate> display_state = std::make_shared<displays::DisplayGate>();

  [[nodiscard]] const transport::RelayHandle& viewer_bridge_slot() const { return relay.handles[0]; }
  [[nodiscard]] const transport::RelayHandle& host_bridge_slot() const { return relay.handles[1]; }
};

// Every registry part, created with the application state.
struct SessionRegistry {
  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  AsyncGuarded<HostRegistry> host;
  AsyncGuarded<ViewerRegistry> viewer;
  // The active-session slot: three locks, written one after the other.
  AsyncGuarded<std::optional<std::string>> active_session_id;
  AsyncGuarded<std::optional<records::RemoteSession>> active_session;
  AsyncGuarded<std::optional<std::string>> active_role;

  AppWideSessionParts app;
  // Wakes the capture side (bump_wake_counter / reset_wake_counter).
  std::shared_ptr<WakeNotifier> wake = std::make_shared<WakeNotifier>();

  // Guard no data: creating, committing or ending a session; refreshing a
  // session's service record; joining a session as the target.
  AsyncMutex session_setup_lock;
  AsyncMutex session_record_lock;
  AsyncMutex host_join_lock;
  // Per session id: the upkeep lock of its signaling, held weakly.
  AsyncGuarded<std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>>> signaling_upkeep_locks;
  // Viewer connects in progress; the viewer teardown skips its
  // application-wide clean-up while it is not 0.
  std::atomic<std::uint64_t> pending_connects{0};
};

// ---- Host registry: lookups and listings (caller holds the lock) ----

[[nodiscard]] const HostSessionEntry* find_host_session(const HostRegistry& hosts, std::string_view session_id);
[[nodiscard]] HostSessionEntry* find_session_entry(HostRegistry& hosts, std::string_view session_id);
[[nodiscard]] std::vector<std::string> list_host_session_ids(const HostRegistry& hosts);
// Moves every entry out; the map is left empty.
[[nodiscard]] std::vector<HostSessionEntry> drain_host_sessions(HostRegistry& hosts);
// The installed bridges moved out: the one entry's, or every entry's.
[[nodiscard]] std::vector<transport::RelayBridge> take_host_transport_handles(
    HostRegistry& hosts, const std::optional<std::string>& session_id);
// Clones of the bridge slots: the one entry's, or every entry's.
[[nodiscard]] std::vector<transport::RelayHandle> collect_host_runtimes(const HostRegistry& hosts,
                                                                        const std::optional<std::string>& session_id);

struct SessionLanes {
  std::shared_ptr<core::RelayCipher> cipher;
  transport::RelayHandle bridge_slot;
};
// (cipher, bridge slot) of one host session; none without an entry or before
// the keys are agreed.
[[nodiscard]] std::optional<SessionLanes> lookup_host_lanes(const HostRegistry& hosts, std::string_view session_id);
// (cipher, bridge slot) of every host session whose keys are agreed.
[[nodiscard]] std::vector<SessionLanes> collect_host_lanes(const HostRegistry& hosts);

// The entry's cipher under its key-state lock; null without one.
[[nodiscard]] std::shared_ptr<core::RelayCipher> cipher_of(const signaling::SharedKeyExchange& key_state);
// The entry's SAS under its key-state lock.
[[nodiscard]] std::optional<std::string> sas_of(const signaling::SharedKeyExchange& key_state);

// ---- Host registry: relay and LAN start bookkeeping (caller holds the lock) ----

// A new relay start: increments the generation, sets the pending flag and
// answers the start's own generation; none without an entry.
[[nodiscard]] std::optional<std::uint64_t> begin_relay_start(HostRegistry& hosts, std::string_view session_id);
// Invalidates any relay start in progress: generation + 1, pending cleared.
// False without an entry.
bool invalidate_relay_start(HostRegistry& hosts, std::string_view session_id);
// Whether the start of generation `generation` is still current.
[[nodiscard]] bool relay_start_current(const HostRegistry& hosts, std::string_view session_id,
                                       std::uint64_t generation);
// A current start claims itself (pending cleared, generation moved past);
// false, changing nothing, when it is not current.
bool claim_relay_start(HostRegistry& hosts, std::string_view session_id, std::uint64_t generation);
// For a current start: stores `bridge` and answers what was installed before
// (possibly nothing). Otherwise gives `bridge` back as the error.
[[nodiscard]] std::expected<std::optional<transport::RelayBridge>, transport::RelayBridge> install_pending_relay_handle(
    HostRegistry& hosts, std::string_view session_id, std::uint64_t generation, transport::RelayBridge bridge);
// For the listener start that registered `owner_token`: stores `bridge` and
// answers the previous one; the listener registration stays. Otherwise gives
// `bridge` back.
[[nodiscard]] std::expected<std::optional<transport::RelayBridge>, transport::RelayBridge> take_pending_p2p_handle(
    HostRegistry& hosts, std::string_view session_id, std::uint64_t owner_token, transport::RelayBridge bridge);
// A relay start is pending, a listener is registered or the installed
// bridge runs. False for an unknown id.
[[nodiscard]] bool host_transport_active(const HostRegistry& hosts, std::string_view session_id);

// ---- Entry construction ----

// A re-commit's carry-over of a running part: `from`'s value goes to `to`
// when `to` holds none, and `from` is left empty (a moved-from optional still
// holds a value), so what `from` keeps afterwards is only a part the new
// entry replaced, for the caller to stop.
template <class T>
void carry_over_if_absent(std::optional<T>& to, std::optional<T>& from) {
  if (to || !from) return;
  to = std::move(from);
  from.reset();
}

// A new host entry with fresh cells for `session`.
[[nodiscard]] HostSessionEntry prepare_target_session_runtime(const records::RemoteSession& session);
// Stores `entry` under its session id. An entry already stored there hands
// over its cells (keys, bridge slot, lanes, metrics, peer kind, control cell,
// generation), its signaling, transport and listener where the new entry has
// none, and ORs its flags in; only the record is replaced.
void build_target_session_state(HostRegistry& hosts, HostSessionEntry entry);

// A new viewer entry with fresh cells for `session`.
[[nodiscard]] ViewerSessionEntry prepare_viewer_session_runtime(const records::RemoteSession& session);

}  // namespace kavlud::sessions
