#include "parallel_sessions/parallel_sessions.hpp"

#include "acceptance/host_join.hpp"
#include "acceptance/host_lan.hpp"
#include "common/log.hpp"
#include "host_capture/host_capture.hpp"
#include "metrics/session_metrics.hpp"
#include "parallel_transport/messages.hpp"
#include "pipewire_capture/shared_texts.hpp"
#include "remote_view/video_decoder.hpp"
#include "remote_view/viewer_decoder_sink.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_refresh.hpp"
#include "sessions/session_updates.hpp"
#include "supervision/teardown.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace kavlud::parallel_sessions {
namespace asio = boost::asio;
namespace pt = parallel_transport;

namespace {

constexpr std::string_view kArea = "parallel";

// Whether a failed capture start ends its session: not a start that was
// stopped (the session ends or another start took over) or superseded.
bool ends_the_session(const std::string& error) {
  return error != pipewire_capture::canceled_text && error != sessions::kTransportSuperseded;
}

// A probe's own decoder: it decodes so the probe can show that frames
// arrive, and presents nothing (the probe hands its frames on itself).
class ProbeDecoder final : public viewer_session::ViewerDecoderSink {
 public:
  std::optional<viewer_session::DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t> packet) override {
    return remote_view::decode_viewer_frame(state_, packet);
  }
  void present(viewer_session::DecodedVideoFrame) override {}
  void reset_decoder() override { state_ = remote_view::VideoDecoderState(); }

 private:
  remote_view::VideoDecoderState state_;
};

std::optional<bool> agreement_of(const std::shared_ptr<signaling::ParallelTransportSupport>& kind) {
  if (!kind) return std::nullopt;
  const std::uint8_t value = kind->negotiated.load();
  if (value == signaling::kParallelSupported) return true;
  if (value == signaling::kParallelUnsupported) return false;
  return std::nullopt;
}

class RegistryParallelServices final : public pt::ParallelServices {
 public:
  RegistryParallelServices(Runtime& runtime, std::shared_ptr<acceptance::AcceptanceEnvironment> env,
                           ParallelViewHooks view)
      : runtime_(runtime), env_(std::move(env)), view_(std::move(view)) {}

  // ---- session registry ----

  asio::awaitable<std::optional<bool>> parallel_transport_negotiated(const std::string& session_id) override {
    sessions::SessionRegistry& registry = this->registry();
    {
      auto hosts = co_await registry.host.lock();
      if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id))
        co_return agreement_of(entry->peer_kind);
    }
    auto viewers = co_await registry.viewer.lock();
    const auto found = viewers->sessions.find(session_id);
    if (found == viewers->sessions.end()) co_return std::nullopt;
    co_return agreement_of(found->second.peer_kind);
  }

  asio::awaitable<std::expected<std::pair<records::RemoteSession, std::string>, std::string>> find_session_with_role(
      const std::string& session_id) override {
    auto found = co_await sessions::find_session_with_role(registry(), session_id);
    if (!found) co_return std::unexpected(std::move(found).error());
    co_return std::pair<records::RemoteSession, std::string>{std::move(found->session), std::move(found->role)};
  }

  asio::awaitable<std::optional<pt::SessionCrypto>> session_crypto(const std::string& role,
                                                                   const std::string& session_id) override {
    sessions::SessionRegistry& registry = this->registry();
    if (role == sessions::kRoleTarget) {
      auto hosts = co_await registry.host.lock();
      const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
      if (entry == nullptr) co_return std::nullopt;
      co_return pt::SessionCrypto{entry->key_state, entry->metrics};
    }
    auto viewers = co_await registry.viewer.lock();
    const auto found = viewers->sessions.find(session_id);
    if (found == viewers->sessions.end()) co_return std::nullopt;
    co_return pt::SessionCrypto{found->second.key_state, found->second.metrics};
  }

  asio::awaitable<bool> session_registered(const std::string& role, const std::string& session_id) override {
    sessions::SessionRegistry& registry = this->registry();
    if (role == sessions::kRoleTarget) {
      auto hosts = co_await registry.host.lock();
      co_return sessions::find_host_session(*hosts, session_id) != nullptr;
    }
    auto viewers = co_await registry.viewer.lock();
    co_return viewers->sessions.contains(session_id);
  }

  asio::awaitable<std::optional<std::string>> registered_device_id() override {
    auto config = co_await env_->sessions->state->config.lock();
    if (!config->device) co_return std::nullopt;
    co_return config->device->id;
  }

  asio::awaitable<std::expected<void, std::string>> send_session_signal(std::string session_id, std::string device_id,
                                                                        std::string type,
                                                                        nlohmann::json payload) override {
    co_return co_await sessions::send_session_signal(registry(), std::move(session_id), std::move(device_id),
                                                     std::move(type), std::move(payload));
  }

  // ---- supervision ----

  asio::awaitable<std::expected<void, std::string>> check_transport_superseded(const std::string& session_id) override {
    co_return co_await sessions::check_transport_superseded(registry(), session_id);
  }

  asio::awaitable<void> collect_live_transports() override {
    if (!env_->host.capture) co_return;
    co_await host_capture::collect_live_transports(env_->host.capture, registry());
  }

  pt::TransportMetrics clone_metrics_for_candidate(const pt::TransportMetrics& session) override {
    return sessions::clone_metrics_pair_for_candidate(session);
  }

  void record_decoder_result(const pt::TransportMetrics& metrics) override {
    if (metrics.session) metrics::record_decoder_result(*metrics.session);
  }

  asio::awaitable<std::expected<void, std::string>> start_native_relay_capture(const std::string& session_id,
                                                                               bool verify,
                                                                               bool preserve_display) override {
    if (!env_->host.capture) co_return std::unexpected(std::string("Screen sharing is not available in this process"));
    co_return co_await host_capture::start_native_relay_capture_inner(env_->host.capture, registry(), session_id,
                                                                      preserve_display, verify);
  }

  asio::awaitable<bool> capture_failure_ends_session(std::string session_id, std::string error) override {
    // Plain values only: this compiler mishandles temporaries in a
    // coroutine's conditions.
    const bool failed = ends_the_session(error);
    if (!failed) co_return false;
    const bool hosted = co_await host_session_exists(session_id);
    co_return hosted;
  }

  asio::awaitable<void> report_capture_failure(std::string session_id, std::string error) override {
    co_await supervision::report_host_capture_failure(*env_->sessions->state, std::move(session_id), std::move(error));
  }

  bool host_capture_awaiting_permission() override {
    return env_->host.capture && env_->host.capture->awaiting_permission();
  }

  // ---- acceptance and the service ----

  asio::awaitable<void> confirm_session_active(const std::string& session_id) override {
    std::string mode(pt::kModeRelay);
    {
      auto hosts = co_await registry().host.lock();
      const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
      if (entry == nullptr) co_return;
      if (entry->session.connection_mode) mode = *entry->session.connection_mode;
    }
    auto confirmed = co_await acceptance::confirm_session_active(env_, session_id, mode);
    if (!confirmed) log_line(kArea, "could not confirm session " + session_id + ": " + confirmed.error());
  }

  asio::awaitable<std::expected<api::ApiClient, std::string>> api_client() override {
    co_return co_await sessions::session_api_client(*env_->sessions->state);
  }

  // ---- host sessions ----

  asio::awaitable<bool> host_session_exists(const std::string& session_id) override {
    auto hosts = co_await registry().host.lock();
    co_return sessions::find_host_session(*hosts, session_id) != nullptr;
  }

  asio::awaitable<std::expected<host_session::HostCaptureThreads, std::string>> start_host_transport(
      const std::string& session_id, pt::HostCandidateLane lane) override {
    acceptance::HostBridgeCells cells;
    cells.session_id = session_id;
    cells.cipher = lane.cipher;
    transport::RelayHandle bridge_slot;
    std::shared_ptr<transport::FileLaneTable> file_lanes;
    {
      auto hosts = co_await registry().host.lock();
      const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
      if (entry == nullptr) co_return std::unexpected(std::string("Host ended"));
      cells.can_control = entry->can_control;
      cells.input = entry->input;
      cells.host_lanes = entry->host_lanes;
      bridge_slot = entry->bridge_slot;
      file_lanes = entry->file_lanes;
    }
    remember_host_lanes(session_id, cells.host_lanes);
    // The control loop answers the session's file messages; its fetch worker
    // moves to the chosen transport's slot and lanes when that is installed.
    cells.files = acceptance::attach_host_files(*env_, session_id, cells.can_control, std::move(bridge_slot),
                                                std::move(file_lanes));
    transport::OpenedLane control{std::move(lane.stream), std::move(lane.pending)};
    co_return acceptance::start_host_bridge(*env_, std::move(control), cells);
  }

  asio::awaitable<std::optional<transport::RelayBridge>> install_host_transport(const std::string& session_id,
                                                                                pt::HostTransportInstall install) override {
    std::optional<transport::RelayBridge> previous;
    std::shared_ptr<std::atomic<bool>> can_control;
    transport::RelayHandle bridge_slot;
    std::shared_ptr<transport::FileLaneTable> file_lanes;
    {
      auto hosts = co_await registry().host.lock();
      sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
      if (entry == nullptr) co_return std::move(install.bridge);
      previous.swap(entry->transport);
      entry->transport.emplace(std::move(install.bridge));
      if (install.relay_handle) entry->bridge_slot = std::move(install.relay_handle);
      if (install.file_lanes) entry->file_lanes = std::move(install.file_lanes);
      if (install.metrics.session) entry->metrics = install.metrics;
      entry->session.connection_mode = install.connection_mode;
      can_control = entry->can_control;
      bridge_slot = entry->bridge_slot;
      file_lanes = entry->file_lanes;
    }
    if (previous) transport::drop_relay_bridge(std::move(*previous));
    // The session's file side fetches over the installed transport.
    (void)acceptance::attach_host_files(*env_, session_id, std::move(can_control), std::move(bridge_slot),
                                        std::move(file_lanes));
    if (install.metrics.session) metrics::begin_connection_metrics(*install.metrics.session, std::string(sessions::kRoleTarget));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StopReceiver>> host_session_stop(const std::string& session_id) override {
    auto hosts = co_await registry().host.lock();
    const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
    if (entry == nullptr || !entry->transport) co_return std::nullopt;
    co_return entry->transport->stop.subscribe();
  }

  pt::HostLaneContext host_lane_context(const std::string& session_id) override {
    pt::HostLaneContext out;
    {
      std::lock_guard lock(mutex_);
      if (auto found = host_lanes_.find(session_id); found != host_lanes_.end()) out.video_lanes = found->second.lock();
    }
    if (!out.video_lanes) {
      // Never waits: a busy registry leaves the lanes to the cache above.
      if (auto hosts = registry().host.try_lock()) {
        if (const sessions::HostSessionEntry* entry = sessions::find_host_session(**hosts, session_id))
          out.video_lanes = entry->host_lanes;
      }
    }
    if (!out.video_lanes) out.video_lanes = std::make_shared<transport::VideoLaneTable>();
    if (std::shared_ptr<host_capture::HostCapture> capture = env_->host.capture) {
      out.capture = transport::CaptureSignals{.keyframe_wanted = capture->keyframe_flag(),
                                              .wake_capture = [capture] { capture->signals->wake.bump(); }};
    }
    out.on_chunk = acceptance::host_session_file_chunks(*env_, session_id);
    return out;
  }

  void bump_wake_counter() override {
    if (env_->host.capture) env_->host.capture->signals->wake.bump();
    sessions::bump_wake_counter(*registry().wake);
  }

  std::expected<void, std::string> acquire_session_sleep_inhibitor(const std::string& session_id) override {
    if (!env_->host.acquire_sleep_inhibitor) return {};
    return env_->host.acquire_sleep_inhibitor(session_id);
  }

  void watch_session_record(StopReceiver stop, std::string session_id, std::string role,
                            std::shared_ptr<transport::JoinTokenSlot> join_token) override {
    spawn(runtime_, "session",
          sessions::watch_session_record(env_->sessions, std::move(session_id), std::move(role), std::move(stop),
                                         std::move(join_token)));
  }

  // ---- viewer sessions and the remote view ----

  bool is_viewer_sas_visible(const std::string& session_id) override {
    return view_.sas_visible && view_.sas_visible(session_id);
  }

  std::optional<std::uint32_t> lookup_viewer_display(const std::string& peer_device_id) override {
    const auto& hook = env_->sessions->viewer_transport.lookup_viewer_display;
    if (!hook) return std::nullopt;
    return hook(peer_device_id);
  }

  std::shared_ptr<viewer_session::ViewerDecoderSink> make_probe_decoder(const std::string&) override {
    return std::make_shared<ProbeDecoder>();
  }

  void present_parallel_frame(const std::string& session_id, const std::string& mode, const pt::ProbeFrame& frame,
                              bool screen_locked) override {
    if (view_.present_probe_frame) view_.present_probe_frame(session_id, mode, frame, screen_locked);
  }

  void bind_viewer_connection(const std::string& session_id, transport::RelayHandle handle) override {
    if (view_.bind_viewer_connection) view_.bind_viewer_connection(session_id, std::move(handle));
    if (env_->sessions->presentation.bind_connection) env_->sessions->presentation.bind_connection(session_id, handle);
  }

  void set_viewer_screen_locked(const std::string& session_id, bool locked) override {
    if (view_.set_screen_locked) view_.set_screen_locked(session_id, locked);
  }

  void present_viewer_frame(const std::string& session_id, pt::ProbeFrame frame) override {
    if (view_.present_viewer_frame) view_.present_viewer_frame(session_id, std::move(frame));
  }

  viewer_session::RelayViewerHooks relay_viewer_hooks(const std::string& session_id) override {
    const auto& hook = env_->sessions->viewer_transport.relay_viewer_hooks;
    if (hook) return hook(session_id);
    viewer_session::RelayViewerHooks hooks;
    hooks.decoder = std::make_shared<ProbeDecoder>();
    return hooks;
  }

  asio::awaitable<std::optional<transport::RelayBridge>> install_viewer_transport(
      const std::string& session_id, pt::ViewerTransportInstall install) override {
    sessions::SessionEnvironment& sessions = *env_->sessions;
    sessions::SessionRegistry& registry = this->registry();
    std::optional<transport::RelayBridge> previous;
    transport::RelayHandle slot;
    {
      auto viewers = co_await registry.viewer.lock();
      const auto found = viewers->sessions.find(session_id);
      if (found == viewers->sessions.end()) co_return std::move(install.bridge);
      sessions::ViewerSessionEntry& entry = found->second;
      previous.swap(entry.transport);
      entry.transport.emplace(std::move(install.bridge));
      if (install.relay_handle) entry.bridge_slot = std::move(install.relay_handle);
      if (install.gate) entry.display_state = std::move(install.gate);
      if (install.file_lanes) entry.file_lanes = std::move(install.file_lanes);
      if (install.video_sender) entry.viewer_video_cell = std::move(install.video_sender);
      if (install.metrics.session) entry.metrics = install.metrics;
      entry.session.connection_mode = install.connection_mode;
      slot = entry.bridge_slot;
    }
    if (previous) transport::drop_relay_bridge(std::move(*previous));
    // The application-wide viewer slot sends on the session's bridge.
    const transport::RelayHandle& app_slot = registry.app.viewer_bridge_slot();
    if (slot && slot != app_slot) {
      std::optional<transport::BridgeSender> copy;
      {
        auto own = co_await slot->lock.lock();
        copy = slot->sender;
      }
      auto app_guard = co_await app_slot->lock.lock();
      app_slot->sender = std::move(copy);
    }
    if (sessions.viewer_transport.begin_connection_metrics)
      sessions.viewer_transport.begin_connection_metrics(install.metrics, sessions::kRoleInitiator);
    if (sessions.presentation.set_active_viewer) sessions.presentation.set_active_viewer(session_id);
    sessions.remote_view_active->store(true);
    if (sessions.viewer_transport.acquire_sleep_inhibitor) {
      auto held = co_await sessions.viewer_transport.acquire_sleep_inhibitor(session_id);
      if (!held) log_line("agent", "sleep inhibitor unavailable: " + held.error());
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<transport::ReconnectSender>> viewer_reconnect_signal(
      const std::string& session_id) override {
    auto viewers = co_await registry().viewer.lock();
    const auto found = viewers->sessions.find(session_id);
    if (found == viewers->sessions.end()) co_return std::nullopt;
    co_return found->second.video_lane_control;
  }

  transport::FileChunkHandler viewer_file_chunk_handler(const std::string& session_id) override {
    transport::FileChunkHandler hook = env_->sessions->viewer_transport.file_chunk_handler;
    if (!hook) return {};
    // The lanes name their lane session; the chunk belongs to this session.
    return [hook = std::move(hook), session_id](const std::string&, std::vector<std::uint8_t> payload) {
      hook(session_id, std::move(payload));
    };
  }

 private:
  sessions::SessionRegistry& registry() { return env_->sessions->state->sessions; }

  void remember_host_lanes(const std::string& session_id, const std::shared_ptr<transport::VideoLaneTable>& lanes) {
    std::lock_guard lock(mutex_);
    for (auto it = host_lanes_.begin(); it != host_lanes_.end();) {
      it = it->second.expired() ? host_lanes_.erase(it) : std::next(it);
    }
    host_lanes_[session_id] = lanes;
  }

  Runtime& runtime_;
  std::shared_ptr<acceptance::AcceptanceEnvironment> env_;
  ParallelViewHooks view_;
  std::mutex mutex_;
  // The host entries' video lane tables, for the synchronous lane context.
  std::map<std::string, std::weak_ptr<transport::VideoLaneTable>, std::less<>> host_lanes_;  // guarded by mutex_
};

asio::awaitable<void> begin_logged(std::shared_ptr<const pt::ParallelContext> context, std::string session_id) {
  auto begun = co_await pt::begin_parallel_transport(context, std::move(session_id));
  if (!begun) log_line(kArea, begun.error());
}

}  // namespace

std::shared_ptr<pt::ParallelServices> make_registry_parallel_services(
    Runtime& runtime, std::shared_ptr<acceptance::AcceptanceEnvironment> env, ParallelViewHooks view) {
  return std::make_shared<RegistryParallelServices>(runtime, std::move(env), std::move(view));
}

std::shared_ptr<const pt::ParallelContext> make_parallel_context(Runtime& runtime, std::shared_ptr<AppEvents> events,
                                                                 std::shared_ptr<acceptance::AcceptanceEnvironment> env,
                                                                 ParallelViewHooks view, pt::ParallelLimits limits) {
  auto setups = std::make_shared<pt::ParallelSetupRegistry>();
  env->host.setups = setups.get();
  if (env->host.capture) env->host.capture->setups = setups.get();
  auto context = std::make_shared<pt::ParallelContext>(
      pt::ParallelContext{runtime, std::move(events), make_registry_parallel_services(runtime, env, std::move(view)),
                          std::move(setups), limits});
  context->lane_limits = env->host.lane_limits;
  if (env->host.advertised_addresses) context->advertised_addresses = env->host.advertised_addresses;
  return context;
}

void install_parallel_hooks(sessions::SessionEnvironment& sessions, std::shared_ptr<const pt::ParallelContext> context,
                            std::shared_ptr<acceptance::AcceptanceEnvironment> env) {
  std::shared_ptr<pt::ParallelSetupRegistry> setups = context->registry;
  sessions.viewer_transport.remove_parallel_setup = [setups](const std::optional<std::string>& session_id) {
    setups->remove(session_id);
  };
  std::weak_ptr<acceptance::AcceptanceEnvironment> weak_env = env;
  sessions.viewer_transport.stop_lan_listeners = [weak_env](std::optional<std::string> session_id)
      -> asio::awaitable<void> {
    std::shared_ptr<acceptance::AcceptanceEnvironment> held = weak_env.lock();
    if (!held) co_return;
    const pt::LanListenerContext listeners = acceptance::lan_listener_context(held);
    co_await pt::stop_lan_p2p_listener(listeners, std::move(session_id));
  };
  // Weak: the context reaches the session environment through its services.
  std::weak_ptr<const pt::ParallelContext> weak_context = context;
  sessions.peer_replaced.begin_parallel_transport = [weak_context](const std::string& session_id) {
    std::shared_ptr<const pt::ParallelContext> held = weak_context.lock();
    if (!held) return;
    spawn(held->runtime, std::string(kArea), begin_logged(held, session_id));
  };
}

void allow_parallel_commit(const pt::ParallelContext& context, const std::string& session_id) {
  if (pt::SetupPtr setup = context.registry->find(session_id)) setup->selection_allowed.store(true);
}

}  // namespace kavlud::parallel_sessions
