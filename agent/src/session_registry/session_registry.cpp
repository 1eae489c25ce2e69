#include "session_registry/session_registry.hpp"

#include "metrics/session_metrics.hpp"
#include "viewer_session/viewer_receive.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kavlud::sessions {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A web viewer may replace its ephemeral key (a page reload) without a new
// session; other peers may not.
bool initiator_may_rekey(const records::RemoteSession& session) {
  return session.initiator && session.initiator->platform &&
         equals_ignoring_ascii_case(trim(*session.initiator->platform), "web");
}

template <class Map>
auto find_in(Map& map, std::string_view id) -> decltype(&map.begin()->second) {
  auto found = map.find(id);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

SessionLaneTraffic::SessionLaneTraffic(std::shared_ptr<metrics::SessionMetrics> metrics)
    : metrics_(std::move(metrics)) {}

void SessionLaneTraffic::add_transport_bytes_sent(std::uint64_t bytes) {
  metrics_->current.transport_bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
}
void SessionLaneTraffic::add_transport_bytes_received(std::uint64_t bytes) {
  metrics_->current.transport_bytes_received.fetch_add(bytes, std::memory_order_relaxed);
}
void SessionLaneTraffic::replay_rejected() {
  metrics_->current.crypto_replay_rejected.fetch_add(1, std::memory_order_relaxed);
}
void SessionLaneTraffic::decrypt_failed() {
  metrics_->current.crypto_decrypt_failed.fetch_add(1, std::memory_order_relaxed);
}

MetricsPair metrics_pair_over(std::shared_ptr<metrics::SessionMetrics> session, bool with_viewer_counters) {
  MetricsPair pair;
  pair.session = std::move(session);
  // The lanes and the viewer's receive loop count straight into the
  // session's current connection.
  pair.traffic = std::make_shared<SessionLaneTraffic>(pair.session);
  if (with_viewer_counters) pair.viewer = std::shared_ptr<viewer_session::ViewerCounters>(pair.session, &pair.session->current);
  return pair;
}

MetricsPair make_metrics_pair(bool with_viewer_counters) {
  return metrics_pair_over(std::make_shared<metrics::SessionMetrics>(), with_viewer_counters);
}

MetricsPair clone_metrics_pair_for_candidate(const MetricsPair& from) {
  auto fresh = from.session ? metrics::clone_metrics_for_candidate(*from.session)
                            : std::make_shared<metrics::SessionMetrics>();
  return metrics_pair_over(std::move(fresh), from.viewer != nullptr);
}

signaling::SharedKeyExchange make_key_state(std::string session_id, bool role_is_target) {
  auto state = std::make_shared<signaling::KeyExchange>();
  state->session = core::RelayKeySession(std::move(session_id), role_is_target);
  return state;
}

bool bridge_running(const transport::RelayBridge& bridge) {
  if (bridge.stop && bridge.stop.get()) return false;
  return bridge.closure_pending && bridge.closure_pending->load();
}

std::shared_ptr<AsyncMutex> connect_lock_for(ViewerRegistry& viewers, const std::string& key) {
  std::erase_if(viewers.connect_locks, [&](const auto& item) { return item.first != key && item.second.expired(); });
  if (auto found = viewers.connect_locks.find(key); found != viewers.connect_locks.end()) {
    if (auto live = found->second.lock()) return live;
  }
  auto lock = std::make_shared<AsyncMutex>();
  viewers.connect_locks[key] = lock;
  return lock;
}

// ---- Lookups ----

const HostSessionEntry* find_host_session(const HostRegistry& hosts, std::string_view session_id) {
  return find_in(hosts, session_id);
}

HostSessionEntry* find_session_entry(HostRegistry& hosts, std::string_view session_id) {
  return find_in(hosts, session_id);
}

std::vector<std::string> list_host_session_ids(const HostRegistry& hosts) {
  std::vector<std::string> ids;
  ids.reserve(hosts.size());
  for (const auto& [id, entry] : hosts) ids.push_back(id);
  return ids;
}

std::vector<HostSessionEntry> drain_host_sessions(HostRegistry& hosts) {
  std::vector<HostSessionEntry> drained;
  drained.reserve(hosts.size());
  for (auto& [id, entry] : hosts) drained.push_back(std::move(entry));
  hosts.clear();
  return drained;
}

std::vector<transport::RelayBridge> take_host_transport_handles(HostRegistry& hosts,
                                                                const std::optional<std::string>& session_id) {
  std::vector<transport::RelayBridge> taken;
  auto take = [&](HostSessionEntry& entry) {
    if (entry.transport) {
      taken.push_back(std::move(*entry.transport));
      entry.transport.reset();
    }
  };
  if (session_id) {
    if (HostSessionEntry* entry = find_in(hosts, *session_id)) take(*entry);
  } else {
    for (auto& [id, entry] : hosts) take(entry);
  }
  return taken;
}

std::vector<transport::RelayHandle> collect_host_runtimes(const HostRegistry& hosts,
                                                          const std::optional<std::string>& session_id) {
  std::vector<transport::RelayHandle> slots;
  if (session_id) {
    if (const HostSessionEntry* entry = find_in(hosts, *session_id)) slots.push_back(entry->bridge_slot);
  } else {
    for (const auto& [id, entry] : hosts) slots.push_back(entry.bridge_slot);
  }
  return slots;
}

std::shared_ptr<core::RelayCipher> cipher_of(const signaling::SharedKeyExchange& key_state) {
  if (!key_state) return nullptr;
  std::lock_guard lock(key_state->mutex);
  return key_state->session.cipher;
}

std::optional<std::string> sas_of(const signaling::SharedKeyExchange& key_state) {
  if (!key_state) return std::nullopt;
  std::lock_guard lock(key_state->mutex);
  return key_state->session.sas;
}

std::optional<SessionLanes> lookup_host_lanes(const HostRegistry& hosts, std::string_view session_id) {
  const HostSessionEntry* entry = find_in(hosts, session_id);
  if (entry == nullptr) return std::nullopt;
  auto cipher = cipher_of(entry->key_state);
  if (!cipher) return std::nullopt;
  return SessionLanes{std::move(cipher), entry->bridge_slot};
}

std::vector<SessionLanes> collect_host_lanes(const HostRegistry& hosts) {
  std::vector<SessionLanes> lanes;
  for (const auto& [id, entry] : hosts) {
    if (auto cipher = cipher_of(entry.key_state)) lanes.push_back(SessionLanes{std::move(cipher), entry.bridge_slot});
  }
  return lanes;
}

// ---- Start bookkeeping ----

std::optional<std::uint64_t> begin_relay_start(HostRegistry& hosts, std::string_view session_id) {
  HostSessionEntry* entry = find_in(hosts, session_id);
  if (entry == nullptr) return std::nullopt;
  entry->relay_generation += 1;
  entry->relay_start_pending = true;
  return entry->relay_generation;
}

bool invalidate_relay_start(HostRegistry& hosts, std::string_view session_id) {
  HostSessionEntry* entry = find_in(hosts, session_id);
  if (entry == nullptr) return false;
  entry->relay_generation += 1;
  entry->relay_start_pending = false;
  return true;
}

bool relay_start_current(const HostRegistry& hosts, std::string_view session_id, std::uint64_t generation) {
  const HostSessionEntry* entry = find_in(hosts, session_id);
  return entry != nullptr && entry->relay_start_pending && entry->relay_generation == generation;
}

bool claim_relay_start(HostRegistry& hosts, std::string_view session_id, std::uint64_t generation) {
  if (!relay_start_current(hosts, session_id, generation)) return false;
  HostSessionEntry* entry = find_in(hosts, session_id);
  entry->relay_start_pending = false;
  entry->relay_generation = generation + 1;
  return true;
}

std::expected<std::optional<transport::RelayBridge>, transport::RelayBridge> install_pending_relay_handle(
    HostRegistry& hosts, std::string_view session_id, std::uint64_t generation, transport::RelayBridge bridge) {
  if (!relay_start_current(hosts, session_id, generation)) return std::unexpected(std::move(bridge));
  HostSessionEntry* entry = find_in(hosts, session_id);
  std::optional<transport::RelayBridge> previous = std::exchange(entry->transport, std::move(bridge));
  return previous;
}

std::expected<std::optional<transport::RelayBridge>, transport::RelayBridge> take_pending_p2p_handle(
    HostRegistry& hosts, std::string_view session_id, std::uint64_t owner_token, transport::RelayBridge bridge) {
  HostSessionEntry* entry = find_in(hosts, session_id);
  if (entry == nullptr || !entry->p2p_listener || entry->p2p_listener->owner_token() != owner_token) {
    return std::unexpected(std::move(bridge));
  }
  std::optional<transport::RelayBridge> previous = std::exchange(entry->transport, std::move(bridge));
  return previous;
}

bool host_transport_active(const HostRegistry& hosts, std::string_view session_id) {
  const HostSessionEntry* entry = find_in(hosts, session_id);
  if (entry == nullptr) return false;
  return entry->relay_start_pending || entry->p2p_listener.has_value() ||
         (entry->transport && bridge_running(*entry->transport));
}

// ---- Construction ----

HostSessionEntry prepare_target_session_runtime(const records::RemoteSession& session) {
  HostSessionEntry entry;
  entry.can_control = std::make_shared<std::atomic<bool>>(session.can_control);
  entry.input = std::make_shared<input::InputSession>(entry.can_control);
  entry.key_state = make_key_state(session.id, true);
  entry.key_state->session.rekey_allowed = initiator_may_rekey(session);
  entry.bridge_slot = transport::make_relay_handle();
  entry.file_lanes = std::make_shared<transport::FileLaneTable>();
  entry.host_lanes = std::make_shared<transport::VideoLaneTable>();
  entry.metrics = make_metrics_pair(false);
  entry.session = session;
  return entry;
}

void build_target_session_state(HostRegistry& hosts, HostSessionEntry entry) {
  if (auto found = hosts.find(entry.session.id); found != hosts.end()) {
    HostSessionEntry old = std::move(found->second);
    hosts.erase(found);
    entry.session.can_control = old.can_control->load();
    entry.can_control = std::move(old.can_control);
    entry.input = std::move(old.input);
    entry.key_state = std::move(old.key_state);
    entry.bridge_slot = std::move(old.bridge_slot);
    entry.file_lanes = std::move(old.file_lanes);
    entry.host_lanes = std::move(old.host_lanes);
    entry.metrics = std::move(old.metrics);
    entry.peer_kind = std::move(old.peer_kind);
    // Only a replaced connection or bridge stays in `old`, stopped below.
    carry_over_if_absent(entry.signaling, old.signaling);
    carry_over_if_absent(entry.transport, old.transport);
    carry_over_if_absent(entry.p2p_listener, old.p2p_listener);
    entry.relay_generation = old.relay_generation;
    entry.superseded = entry.superseded || old.superseded;
    entry.relay_start_pending = entry.relay_start_pending || old.relay_start_pending;
    entry.transport_start_running = entry.transport_start_running || old.transport_start_running;
    entry.watchdog_running = entry.watchdog_running || old.watchdog_running;
    // What the old entry still holds was replaced by the new entry's own:
    // stop it rather than leave its tasks running unowned.
    if (old.signaling) signaling::stop_signaling_task(std::move(*old.signaling));
    if (old.transport) transport::drop_relay_bridge(std::move(*old.transport));
  }
  std::string key = entry.session.id;
  hosts.emplace(std::move(key), std::move(entry));
}

ViewerSessionEntry prepare_viewer_session_runtime(const records::RemoteSession& session) {
  ViewerSessionEntry entry;
  entry.session = session;
  entry.key_state = make_key_state(session.id, false);
  entry.bridge_slot = transport::make_relay_handle();
  entry.file_lanes = std::make_shared<transport::FileLaneTable>();
  entry.viewer_video_cell = std::make_shared<transport::ViewerVideoQueueSlot>();
  entry.video_lane_control = transport::make_reconnect_signal().first;
  entry.display_state = std::make_shared<displays::DisplayGate>();
  entry.metrics = make_metrics_pair(true);
  return entry;
}

}  // namespace kavlud::sessions
