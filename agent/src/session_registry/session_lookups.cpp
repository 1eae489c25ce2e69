#include "session_registry/session_lookups.hpp"

#include "parallel_transport/setup.hpp"

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> given_or_active(SessionRegistry& registry,
                                                            std::optional<std::string> session_id) {
  if (session_id) co_return session_id;
  auto active = co_await registry.active_session_id.lock();
  co_return *active;
}

// The active id without waiting; none when the slot is busy or empty.
std::optional<std::string> try_active_id(SessionRegistry& registry) {
  auto active = registry.active_session_id.try_lock();
  if (!active) return std::nullopt;
  return **active;
}

std::shared_ptr<core::RelayCipher> try_host_cipher(SessionRegistry& registry, const std::string& id) {
  auto hosts = registry.host.try_lock();
  if (!hosts) return nullptr;
  const HostSessionEntry* entry = find_host_session(**hosts, id);
  return entry == nullptr ? nullptr : cipher_of(entry->key_state);
}

std::shared_ptr<core::RelayCipher> try_viewer_cipher(SessionRegistry& registry, const std::string& id) {
  auto viewers = registry.viewer.try_lock();
  if (!viewers) return nullptr;
  auto found = (*viewers)->sessions.find(id);
  return found == (*viewers)->sessions.end() ? nullptr : cipher_of(found->second.key_state);
}

}  // namespace

asio::awaitable<std::expected<SessionWithRoleCopy, std::string>> find_session_with_role(SessionRegistry& registry,
                                                                                      std::string session_id) {
  {
    auto hosts = co_await registry.host.lock();
    if (const HostSessionEntry* entry = find_host_session(*hosts, session_id)) {
      co_return SessionWithRoleCopy{entry->session, std::string(kRoleTarget)};
    }
  }
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end()) {
      co_return SessionWithRoleCopy{found->second.session, std::string(kRoleInitiator)};
    }
  }
  std::optional<records::RemoteSession> active;
  {
    auto slot = co_await registry.active_session.lock();
    active = *slot;
  }
  std::optional<std::string> role;
  {
    auto slot = co_await registry.active_role.lock();
    role = *slot;
  }
  if (active && role && active->id == session_id) co_return SessionWithRoleCopy{std::move(*active), std::move(*role)};
  co_return std::unexpected(std::string(kSessionNotFound));
}

asio::awaitable<std::shared_ptr<transport::FileLaneTable>> resolve_file_lanes(SessionRegistry& registry,
                                                                               std::optional<std::string> session_id,
                                                                               std::string role) {
  std::optional<std::string> id = co_await given_or_active(registry, std::move(session_id));
  if (!id) co_return nullptr;
  if (role == kRoleInitiator) {
    auto viewers = co_await registry.viewer.lock();
    auto found = viewers->sessions.find(*id);
    co_return found == viewers->sessions.end() ? nullptr : found->second.file_lanes;
  }
  auto hosts = co_await registry.host.lock();
  const HostSessionEntry* entry = find_host_session(*hosts, *id);
  co_return entry == nullptr ? nullptr : entry->file_lanes;
}

asio::awaitable<transport::RelayHandle> resolve_host_runtime(SessionRegistry& registry,
                                                             std::optional<std::string> session_id) {
  std::optional<std::string> id = co_await given_or_active(registry, std::move(session_id));
  if (id) {
    auto hosts = co_await registry.host.lock();
    if (const HostSessionEntry* entry = find_host_session(*hosts, *id)) co_return entry->bridge_slot;
  }
  co_return registry.app.host_bridge_slot();
}

asio::awaitable<transport::RelayHandle> resolve_relay_handle(SessionRegistry& registry,
                                                             std::optional<std::string> session_id) {
  std::optional<std::string> id = co_await given_or_active(registry, std::move(session_id));
  if (id) {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(*id); found != viewers->sessions.end()) {
      co_return found->second.bridge_slot;
    }
  }
  co_return registry.app.viewer_bridge_slot();
}

asio::awaitable<MetricsPair> resolve_session_view_state(SessionRegistry& registry,
                                                        std::optional<std::string> session_id) {
  if (session_id) {
    {
      auto hosts = co_await registry.host.lock();
      if (const HostSessionEntry* entry = find_host_session(*hosts, *session_id)) co_return entry->metrics;
    }
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(*session_id); found != viewers->sessions.end()) {
      co_return found->second.metrics;
    }
  }
  co_return registry.app.metrics;
}

asio::awaitable<std::expected<SessionLanes, std::string>> resolve_session_lanes(
    SessionRegistry& registry, const parallel_transport::ParallelSetupRegistry* setups,
    std::optional<std::string> session_id) {
  if (session_id) {
    // Only the named session's own keys seal its frames.
    if (setups != nullptr) {
      if (auto cipher = setups->selected_transport_lane(*session_id)) {
        auto hosts = co_await registry.host.lock();
        if (const HostSessionEntry* entry = find_host_session(*hosts, *session_id)) {
          co_return SessionLanes{std::move(cipher), entry->bridge_slot};
        }
      }
    }
    {
      auto hosts = co_await registry.host.lock();
      if (find_host_session(*hosts, *session_id) != nullptr) {
        auto lanes = lookup_host_lanes(*hosts, *session_id);
        if (lanes) co_return std::move(*lanes);
        co_return std::unexpected(std::string(kKeysNotReady));
      }
    }
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(*session_id); found != viewers->sessions.end()) {
      if (auto cipher = cipher_of(found->second.key_state)) {
        co_return SessionLanes{std::move(cipher), found->second.bridge_slot};
      }
    }
    co_return std::unexpected(std::string(kKeysNotReady));
  }
  std::optional<std::string> active;
  {
    auto slot = co_await registry.active_session_id.lock();
    active = *slot;
  }
  {
    auto hosts = co_await registry.host.lock();
    if (active) {
      if (auto lanes = lookup_host_lanes(*hosts, *active)) co_return std::move(*lanes);
    }
    auto all = collect_host_lanes(*hosts);
    if (!all.empty()) co_return std::move(all.front());
  }
  auto cipher = lookup_session_keys(registry, setups, std::nullopt);
  if (!cipher) co_return std::unexpected(cipher.error());
  co_return SessionLanes{std::move(*cipher), registry.app.host_bridge_slot()};
}

std::expected<std::shared_ptr<core::RelayCipher>, std::string> lookup_session_keys(
    SessionRegistry& registry, const parallel_transport::ParallelSetupRegistry* setups,
    std::optional<std::string> session_id) {
  std::optional<std::string> id = session_id ? std::move(session_id) : try_active_id(registry);
  if (id) {
    if (setups != nullptr) {
      if (auto cipher = setups->selected_transport_lane(*id)) return cipher;
    }
    if (auto cipher = try_host_cipher(registry, *id)) return cipher;
    if (auto cipher = try_viewer_cipher(registry, *id)) return cipher;
  }
  if (auto cipher = cipher_of(registry.app.key_state)) return cipher;
  return std::unexpected(std::string(kKeysNotReady));
}

asio::awaitable<std::expected<void, std::string>> send_session_signal(SessionRegistry& registry,
                                                                      std::string session_id, std::string device_id,
                                                                      std::string type, nlohmann::json payload) {
  {
    auto hosts = co_await registry.host.lock();
    if (HostSessionEntry* entry = find_session_entry(*hosts, session_id); entry != nullptr && entry->signaling) {
      co_return signaling::envelope_to_text(*entry->signaling, session_id, device_id, type, payload);
    }
  }
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session_id);
        found != viewers->sessions.end() && found->second.signaling) {
      co_return signaling::envelope_to_text(*found->second.signaling, session_id, device_id, type, payload);
    }
  }
  co_return co_await signaling::send_signaling_envelope(registry.app.signaling, session_id, device_id, type,
                                                        std::move(payload));
}

bool is_session_crypto_ready(SessionRegistry& registry, const std::optional<std::string>& session_id) {
  std::optional<std::string> id = session_id ? session_id : try_active_id(registry);
  if (id) {
    if (auto hosts = registry.host.try_lock()) {
      if (const HostSessionEntry* entry = find_host_session(**hosts, *id)) return cipher_of(entry->key_state) != nullptr;
    }
    if (auto viewers = registry.viewer.try_lock()) {
      auto found = (*viewers)->sessions.find(*id);
      if (found != (*viewers)->sessions.end()) return cipher_of(found->second.key_state) != nullptr;
    }
  }
  return cipher_of(registry.app.key_state) != nullptr;
}

std::optional<std::string> get_session_sas(SessionRegistry& registry) {
  auto active = registry.active_session_id.try_lock();
  if (active && **active) {
    const std::string& id = ***active;
    if (auto hosts = registry.host.try_lock()) {
      if (const HostSessionEntry* entry = find_host_session(**hosts, id)) {
        if (auto sas = sas_of(entry->key_state)) return sas;
      }
    }
    if (auto viewers = registry.viewer.try_lock()) {
      auto found = (*viewers)->sessions.find(id);
      if (found != (*viewers)->sessions.end()) {
        if (auto sas = sas_of(found->second.key_state)) return sas;
      }
    }
  }
  return sas_of(registry.app.key_state);
}

SharedFlagPair new_shared_flag_pair() {
  return SharedFlagPair{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint32_t>>(0)};
}

}  // namespace kavlud::sessions
