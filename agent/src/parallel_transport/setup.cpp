#include "parallel_transport/setup.hpp"

#include "parallel_transport/messages.hpp"

namespace kavlud::parallel_transport {

std::string_view mode_text(SelectedMode mode) noexcept {
  switch (mode) {
    case SelectedMode::lan:
      return kModeLan;
    case SelectedMode::relay:
      return kModeRelay;
    case SelectedMode::none:
      break;
  }
  return {};
}

TransportCandidate::TransportCandidate(std::string candidate_mode, std::shared_ptr<core::RelayCipher> cipher,
                                       TransportMetrics candidate_metrics)
    : mode(std::move(candidate_mode)), lane_cipher(std::move(cipher)), metrics(std::move(candidate_metrics)) {
  auto [tx, rx] = make_watch<std::uint8_t>(static_cast<std::uint8_t>(CandidateState::live));
  state = std::move(tx);
}

TransportCandidate::~TransportCandidate() { cancel_candidate(*this); }

ParallelSetup::ParallelSetup(records::RemoteSession record, std::string own_role, std::string own_device,
                             CandidatePtr lan_candidate, CandidatePtr relay_candidate,
                             std::optional<std::string> negotiation_id)
    : session(std::move(record)),
      role(std::move(own_role)),
      device_id(std::move(own_device)),
      lan(std::move(lan_candidate)),
      relay(std::move(relay_candidate)),
      setup_id(std::move(negotiation_id)) {}

std::string ParallelSetup::lane_session_id() const {
  return session.relay.session_id ? *session.relay.session_id : session.id;
}

const std::string& ParallelSetup::peer_device_id() const noexcept {
  return is_target() ? session.initiator_device_id : session.target_device_id;
}

std::expected<CandidatePtr, std::string> setup_parallel_lane(std::string mode, core::RelayCipher& session_keys,
                                                             TransportMetrics metrics) {
  const std::string_view lane_id = mode == kModeLan ? kLanLaneId : kRelayLaneId;
  auto cipher = core::transport_lane_cipher(session_keys, lane_id);
  if (!cipher) return std::unexpected(std::move(cipher).error());
  return std::make_shared<TransportCandidate>(std::move(mode), std::move(*cipher), std::move(metrics));
}

void cancel_candidate(TransportCandidate& candidate) {
  if (candidate.state) candidate.state.set(static_cast<std::uint8_t>(CandidateState::cancelled));
  candidate.ready->store(false, std::memory_order_release);
  std::optional<transport::RelayBridge> bridge;
  {
    std::lock_guard lock(candidate.bridge_mutex);
    bridge.swap(candidate.bridge);
  }
  if (bridge) transport::drop_relay_bridge(std::move(*bridge));
  std::optional<CandidateTaskHandle> task;
  {
    std::lock_guard lock(candidate.task_mutex);
    task.swap(candidate.setup_task);
  }
  if (task) task->abort();
}

bool candidate_ready(TransportCandidate& candidate, std::string_view role) {
  if (role == "target") {
    std::lock_guard lock(candidate.bridge_mutex);
    // A host transport runs until its tasks say stop on the bridge's signal.
    return candidate.bridge && candidate.bridge->stop && !candidate.bridge->stop.get();
  }
  return candidate.ready->load(std::memory_order_acquire);
}

void stop_accept_loop(transport::P2pListenerHandle handle) { handle.stop_handle.fire(); }

void finish_parallel_setup(ParallelSetup& setup) {
  setup.finished.store(true);
  cancel_candidate(*setup.lan);
  cancel_candidate(*setup.relay);
  std::optional<transport::P2pListenerHandle> loop;
  {
    std::lock_guard lock(setup.accept_loop_mutex);
    loop.swap(setup.accept_loop);
  }
  if (loop) stop_accept_loop(std::move(*loop));
}

CandidatePtr selected_candidate(const ParallelSetup& setup) {
  switch (static_cast<SelectedMode>(setup.selected_mode.load())) {
    case SelectedMode::lan:
      return setup.lan;
    case SelectedMode::relay:
      return setup.relay;
    case SelectedMode::none:
      break;
  }
  return nullptr;
}

CandidatePtr candidate_by_mode(const ParallelSetup& setup, std::string_view mode) {
  if (mode == kModeRelay) return setup.relay;
  if (mode == kModeLan) return setup.lan;
  return nullptr;
}

void allow_selection(ParallelSetup& setup) { setup.selection_allowed.store(true); }

SetupPtr ParallelSetupRegistry::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = setups_.find(session_id);
  return it == setups_.end() ? nullptr : it->second;
}

std::pair<SetupPtr, bool> ParallelSetupRegistry::insert(SetupPtr setup) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = setups_.emplace(setup->session_id(), setup);
  return {it->second, inserted};
}

void ParallelSetupRegistry::remove(const std::optional<std::string>& session_id) {
  std::vector<SetupPtr> removed;
  {
    std::lock_guard lock(mutex_);
    if (session_id) {
      const auto it = setups_.find(*session_id);
      if (it != setups_.end()) {
        removed.push_back(std::move(it->second));
        setups_.erase(it);
      }
    } else {
      for (auto& [id, setup] : setups_) removed.push_back(std::move(setup));
      setups_.clear();
    }
  }
  for (const SetupPtr& setup : removed) finish_parallel_setup(*setup);
}

std::vector<std::pair<std::shared_ptr<core::RelayCipher>, transport::RelayHandle>> ParallelSetupRegistry::take_parallel_setups()
    const {
  std::vector<std::pair<std::shared_ptr<core::RelayCipher>, transport::RelayHandle>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, setup] : setups_) {
    if (!setup->is_target() || setup->finished.load()) continue;
    if (setup->selected.load()) {
      if (CandidatePtr chosen = selected_candidate(*setup)) out.emplace_back(chosen->lane_cipher, chosen->relay_handle);
      continue;
    }
    out.emplace_back(setup->lan->lane_cipher, setup->lan->relay_handle);
    out.emplace_back(setup->relay->lane_cipher, setup->relay->relay_handle);
  }
  return out;
}

std::shared_ptr<core::RelayCipher> ParallelSetupRegistry::selected_transport_lane(const std::string& session_id) const {
  SetupPtr setup = find(session_id);
  if (!setup || setup->finished.load() || !setup->selected.load()) return nullptr;
  CandidatePtr chosen = selected_candidate(*setup);
  return chosen ? chosen->lane_cipher : nullptr;
}

std::size_t ParallelSetupRegistry::size() const {
  std::lock_guard lock(mutex_);
  return setups_.size();
}

}  // namespace kavlud::parallel_transport
