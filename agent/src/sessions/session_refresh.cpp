#include "sessions/session_refresh.hpp"

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;

bool signaling_changed(const records::RemoteSession& stored, const records::RemoteSession& fresh) {
  const records::SignalingInfo& a = stored.signaling;
  const records::SignalingInfo& b = fresh.signaling;
  return a.url != b.url || a.channel_id != b.channel_id || a.join_token != b.join_token || a.epoch != b.epoch;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> check_transport_superseded(SessionRegistry& registry,
                                                                             std::string session_id) {
  auto hosts = co_await registry.host.lock();
  const HostSessionEntry* entry = find_host_session(*hosts, session_id);
  if (entry != nullptr && entry->superseded) co_return std::unexpected(std::string(kTransportSuperseded));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> refresh_host_session_record(SessionRegistry& registry,
                                                                              std::string session_id,
                                                                              std::string role,
                                                                              records::RemoteSession fresh,
                                                                              ReleaseAllInputs release_all_inputs) {
  auto superseded = co_await check_transport_superseded(registry, session_id);
  if (!superseded) co_return superseded;
  std::optional<signaling::SignalingConnection> stopped;
  if (role == kRoleTarget) {
    auto hosts = co_await registry.host.lock();
    HostSessionEntry* entry = find_session_entry(*hosts, session_id);
    if (entry == nullptr) co_return std::unexpected(std::string("No active session"));
    if (entry->superseded) co_return std::unexpected(std::string(kTransportSuperseded));
    const bool changed = signaling_changed(entry->session, fresh);
    const bool allowed = entry->can_control->load();
    if (allowed && !fresh.can_control) {
      if (release_all_inputs) {
        release_all_inputs(entry->input.get(), false);
      } else {
        entry->can_control->store(false);
      }
    }
    fresh.can_control = entry->can_control->load();
    entry->session = fresh;
    if (changed && entry->signaling) {
      stopped = std::move(entry->signaling);
      entry->signaling.reset();
    }
  } else {
    auto viewers = co_await registry.viewer.lock();
    auto found = viewers->sessions.find(session_id);
    if (found == viewers->sessions.end()) co_return std::unexpected(std::string("No active session"));
    ViewerSessionEntry& entry = found->second;
    const bool changed = signaling_changed(entry.session, fresh);
    entry.session = fresh;
    if (changed && entry.signaling) {
      stopped = std::move(entry.signaling);
      entry.signaling.reset();
    }
  }
  if (stopped) signaling::stop_signaling_task(std::move(*stopped));
  bool active = false;
  {
    auto id = co_await registry.active_session_id.lock();
    active = *id == session_id;
  }
  if (active) {
    auto record = co_await registry.active_session.lock();
    *record = fresh;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kavlud::sessions
