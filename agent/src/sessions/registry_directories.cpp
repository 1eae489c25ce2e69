#include "sessions/registry_directories.hpp"

#include "session_registry/session_lookups.hpp"
#include "transport/bridge_queue.hpp"

#include <utility>

namespace kavlud::sessions {

namespace asio = boost::asio;

remote_view::SessionRecordInfo record_info(const records::RemoteSession& session) {
  remote_view::SessionRecordInfo info;
  info.session_id = session.id;
  if (!session.target_device_id.empty()) info.target_device_id = session.target_device_id;
  info.connection_mode = session.connection_mode;
  info.relay_node_id = session.relay.node_id;
  info.fallback_relay_node_id = session.relay_fallback.node_id;
  return info;
}

asio::awaitable<std::optional<remote_view::ViewerSessionEntry>> RegistryViewerDirectory::find_viewer_session(
    const std::string& id) {
  auto viewers = co_await env_->state->sessions.viewer.lock();
  auto found = viewers->sessions.find(id);
  if (found == viewers->sessions.end()) co_return std::nullopt;
  // The session's view is known by its bridge slot, the handle the remote
  // view binds the connection with.
  remote_view::ViewerSessionEntry entry{record_info(found->second.session), found->second.display_state,
                                        found->second.bridge_slot};
  co_return entry;
}

asio::awaitable<std::optional<remote_view::SessionRecordInfo>> RegistryViewerDirectory::find_host_session(
    const std::string& id) {
  auto hosts = co_await env_->state->sessions.host.lock();
  const HostSessionEntry* entry = sessions::find_host_session(*hosts, id);
  if (entry == nullptr) co_return std::nullopt;
  co_return record_info(entry->session);
}

asio::awaitable<std::optional<std::string>> RegistryViewerDirectory::active_session_id() {
  co_return *(co_await env_->state->sessions.active_session_id.lock());
}

asio::awaitable<std::optional<std::string>> RegistryViewerDirectory::active_role() {
  co_return *(co_await env_->state->sessions.active_role.lock());
}

asio::awaitable<std::optional<remote_view::SessionRecordInfo>> RegistryViewerDirectory::active_session_record() {
  std::optional<records::RemoteSession> active = *(co_await env_->state->sessions.active_session.lock());
  if (!active) co_return std::nullopt;
  co_return record_info(*active);
}

asio::awaitable<void> RegistryViewerDirectory::make_active_viewer_session(const remote_view::ViewerSessionEntry& entry) {
  // The registry's own record goes into the slot, not the remote view's
  // excerpt of it; an entry ended meanwhile changes nothing.
  (void)co_await activate_viewer_session(*env_, entry.record.session_id);
}

asio::awaitable<nlohmann::json> RegistryViewerDirectory::metrics_snapshot(const std::optional<std::string>& id,
                                                                          std::uint32_t capture_fps_target) {
  if (!hooks_.metrics_snapshot) co_return nlohmann::json(nullptr);
  co_return co_await hooks_.metrics_snapshot(id, capture_fps_target);
}

std::uint8_t RegistryViewerDirectory::capture_fps_level() {
  return hooks_.capture_fps_level ? hooks_.capture_fps_level() : std::uint8_t{0};
}

void RegistryViewerDirectory::count_keyframe_request(const std::optional<std::string>& id) {
  // Runs on any thread: only tries the registry lock, and counts on the
  // application-wide counters when the part is busy or holds no entry.
  SessionRegistry& registry = env_->state->sessions;
  std::shared_ptr<viewer_session::ViewerCounters> counters = registry.app.metrics.viewer;
  if (id) {
    if (auto viewers = registry.viewer.try_lock()) {
      if (auto found = (*viewers)->sessions.find(*id); found != (*viewers)->sessions.end() && found->second.metrics.viewer)
        counters = found->second.metrics.viewer;
    }
  }
  if (counters) counters->keyframe_requests_sent.fetch_add(1);
}

asio::awaitable<std::expected<void, std::string>> RegistryViewerDirectory::send_relay_frame(
    const std::optional<std::string>& id, std::uint8_t type, std::vector<std::uint8_t> payload,
    std::string oversize_text) {
  transport::RelayHandle handle = co_await resolve_relay_handle(env_->state->sessions, id);
  co_return co_await transport::send_relay_frame(std::move(handle), type, std::move(payload), oversize_text);
}

asio::awaitable<void> RegistryViewerDirectory::allow_parallel_commit(const std::string& id) {
  if (hooks_.allow_parallel_commit) co_await hooks_.allow_parallel_commit(id);
}

displays::DisplayGate& RegistryViewerDirectory::default_gate() { return *env_->state->sessions.app.display_state; }

std::expected<void, std::string> RegistryViewerDirectory::save_viewer_display(const std::string& target_device_id,
                                                                              std::uint32_t index) {
  if (!hooks_.save_viewer_display) return {};
  return hooks_.save_viewer_display(target_device_id, index);
}

// ---- The relay stop's view ----

asio::awaitable<std::optional<std::string>> RegistryStopRelaySessions::active_session_id() {
  co_return *(co_await env_->state->sessions.active_session_id.lock());
}

asio::awaitable<std::optional<std::string>> RegistryStopRelaySessions::active_role() {
  co_return *(co_await env_->state->sessions.active_role.lock());
}

asio::awaitable<std::optional<std::string>> RegistryStopRelaySessions::find_session_role(const std::string& session_id) {
  SessionRegistry& registry = env_->state->sessions;
  {
    auto hosts = co_await registry.host.lock();
    if (sessions::find_host_session(*hosts, session_id) != nullptr) co_return std::string(kRoleTarget);
  }
  auto viewers = co_await registry.viewer.lock();
  if (viewers->sessions.contains(session_id)) co_return std::string(kRoleInitiator);
  co_return std::nullopt;
}

void RegistryStopRelaySessions::remove_parallel_setup(const std::optional<std::string>& session_id) {
  if (env_->viewer_transport.remove_parallel_setup) env_->viewer_transport.remove_parallel_setup(session_id);
}

asio::awaitable<void> RegistryStopRelaySessions::stop_lan_p2p_listener(const std::optional<std::string>& session_id) {
  if (env_->viewer_transport.stop_lan_listeners) co_await env_->viewer_transport.stop_lan_listeners(session_id);
}

asio::awaitable<bool> RegistryStopRelaySessions::other_viewer_session_exists(
    const std::optional<std::string>& session_id) {
  auto viewers = co_await env_->state->sessions.viewer.lock();
  if (!session_id) co_return viewers->sessions.size() > 1;
  for (const auto& [id, entry] : viewers->sessions)
    if (id != *session_id) co_return true;
  co_return false;
}

asio::awaitable<std::optional<transport::RelayBridge>> RegistryStopRelaySessions::take_viewer_bridge(
    const std::string& session_id) {
  std::optional<transport::RelayBridge> taken;
  auto viewers = co_await env_->state->sessions.viewer.lock();
  if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end()) taken.swap(found->second.transport);
  co_return taken;
}

asio::awaitable<transport::RelayHandle> RegistryStopRelaySessions::find_viewer_relay_handle(
    const std::string& session_id) {
  auto viewers = co_await env_->state->sessions.viewer.lock();
  if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end()) co_return found->second.bridge_slot;
  co_return nullptr;
}

asio::awaitable<bool> RegistryStopRelaySessions::has_host_session(const std::string& session_id) {
  auto hosts = co_await env_->state->sessions.host.lock();
  co_return sessions::find_host_session(*hosts, session_id) != nullptr;
}

asio::awaitable<bool> RegistryStopRelaySessions::at_most_one_host_session() {
  auto hosts = co_await env_->state->sessions.host.lock();
  co_return hosts->size() < 2;
}

asio::awaitable<void> RegistryStopRelaySessions::cancel_relay_start(const std::string& session_id) {
  auto hosts = co_await env_->state->sessions.host.lock();
  (void)invalidate_relay_start(*hosts, session_id);
}

asio::awaitable<std::vector<transport::RelayBridge>> RegistryStopRelaySessions::take_host_transport_handles(
    const std::optional<std::string>& session_id) {
  auto hosts = co_await env_->state->sessions.host.lock();
  co_return sessions::take_host_transport_handles(*hosts, session_id);
}

asio::awaitable<std::vector<transport::RelayHandle>> RegistryStopRelaySessions::collect_host_runtimes(
    const std::optional<std::string>& session_id) {
  auto hosts = co_await env_->state->sessions.host.lock();
  co_return sessions::collect_host_runtimes(*hosts, session_id);
}

}  // namespace kavlud::sessions
