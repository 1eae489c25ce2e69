#include "sessions/viewer_transport.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_updates.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/session_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNoActiveSession = "No active session";

// Events nobody hears, for an environment without windows.
struct NoEvents final : AppEvents {
  std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
};

// A viewer that shows nothing, for a program without a remote view.
struct NoDecoder final : viewer_session::ViewerDecoderSink {
  std::optional<viewer_session::DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  void present(viewer_session::DecodedVideoFrame) override {}
  void reset_decoder() override {}
};

struct NoSinks final : viewer_session::ViewerSessionSinks {
  void handle_clipboard_message(std::span<const std::uint8_t>) override {}
  std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t>) override { return std::nullopt; }
  void set_viewer_screen_locked(bool) override {}
  void clear_viewer_frames() override {}
  void record_file_ack(std::string_view) override {}
  void handle_file_chunk_frame(std::span<const std::uint8_t>) override {}
  void schedule_background_thumbnail(std::vector<std::uint8_t>) override {}
};

// The session's record and the cells a start works with: the viewer entry's
// own, or the application-wide ones for an active session without an entry.
struct ViewerCells {
  records::RemoteSession session;
  bool has_entry = false;
  signaling::SharedKeyExchange key_state;
  transport::RelayHandle bridge_slot;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  std::shared_ptr<transport::ViewerVideoQueueSlot> video_cell;
  transport::ReconnectSender video_lane_control;
  std::shared_ptr<displays::DisplayGate> display_state;
  MetricsPair metrics;
};

asio::awaitable<std::expected<std::string, std::string>> resolve_session_id(SessionRegistry& registry,
                                                                            std::optional<std::string> given) {
  if (given) co_return std::move(*given);
  auto active = co_await registry.active_session_id.lock();
  if (!*active) co_return std::unexpected(std::string(kNoActiveSession));
  co_return **active;
}

asio::awaitable<std::expected<ViewerCells, std::string>> viewer_cells(SessionRegistry& registry,
                                                                      const std::string& session_id) {
  ViewerCells cells;
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end()) {
      const ViewerSessionEntry& entry = found->second;
      cells.session = entry.session;
      cells.has_entry = true;
      cells.key_state = entry.key_state;
      cells.bridge_slot = entry.bridge_slot;
      cells.file_lanes = entry.file_lanes;
      cells.video_cell = entry.viewer_video_cell;
      cells.video_lane_control = entry.video_lane_control;
      cells.display_state = entry.display_state;
      cells.metrics = entry.metrics;
      co_return cells;
    }
  }
  {
    auto active = co_await registry.active_session.lock();
    if (!*active || (*active)->id != session_id) co_return std::unexpected(std::string(kNoActiveSession));
    cells.session = **active;
  }
  cells.key_state = registry.app.key_state;
  cells.bridge_slot = registry.app.viewer_bridge_slot();
  cells.file_lanes = std::make_shared<transport::FileLaneTable>();
  cells.video_cell = std::make_shared<transport::ViewerVideoQueueSlot>();
  cells.video_lane_control = transport::make_reconnect_signal().first;
  cells.display_state = registry.app.display_state;
  cells.metrics = registry.app.metrics;
  co_return cells;
}

asio::awaitable<std::expected<std::string, std::string>> registered_device_id(app_state::AppState& state) {
  auto config = co_await state.config.lock();
  if (!config->device) co_return std::unexpected(std::string("Device is not registered"));
  co_return config->device->id;
}

asio::awaitable<bool> other_viewer_sessions(SessionRegistry& registry, const std::string& session_id) {
  auto viewers = co_await registry.viewer.lock();
  for (const auto& [id, entry] : viewers->sessions)
    if (id != session_id) co_return true;
  co_return false;
}

// The session's installed transport, taken out of its entry and stopped.
asio::awaitable<void> stop_entry_transport(SessionRegistry& registry, const std::string& session_id) {
  std::optional<transport::RelayBridge> old;
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end()) {
      old.swap(found->second.transport);
    }
  }
  if (old) transport::drop_relay_bridge(std::move(*old));
}

asio::awaitable<void> clear_slot(const transport::RelayHandle& slot) {
  if (!slot) co_return;
  std::optional<transport::BridgeSender> dropped;
  {
    auto guard = co_await slot->lock.lock();
    dropped.swap(slot->sender);
  }
}

// The application-wide transport stopped, the two bridge slots emptied, each
// under its own lock; the relay-viewer generation is left as it is.
asio::awaitable<void> clear_application_transport(SessionRegistry& registry) {
  std::unique_ptr<transport::DroppableBridge> old;
  {
    auto guard = co_await registry.app.relay.bridge_lock.lock();
    old.swap(registry.app.relay.bridge);
  }
  old.reset();
  co_await clear_slot(registry.app.viewer_bridge_slot());
  co_await clear_slot(registry.app.host_bridge_slot());
}

void begin_metrics(const SessionEnvironment& env, const MetricsPair& metrics) {
  if (env.viewer_transport.begin_connection_metrics) env.viewer_transport.begin_connection_metrics(metrics, kRoleInitiator);
}

// The display remembered for the peer, and the display gate reset for it.
std::optional<std::uint32_t> reset_display(const SessionEnvironment& env, const ViewerCells& cells, bool single) {
  std::optional<std::uint32_t> remembered;
  if (env.viewer_transport.lookup_viewer_display && !cells.session.target_device_id.empty()) {
    remembered = env.viewer_transport.lookup_viewer_display(cells.session.target_device_id);
  }
  if (cells.display_state) cells.display_state->reset_display_gate(remembered);
  if (single && env.viewer_transport.reset_native_view) env.viewer_transport.reset_native_view(remembered.has_value());
  return remembered;
}

std::string relay_session_of(const records::RemoteSession& session) {
  return session.relay_fallback.session_id.value_or(session.id);
}

// What the start and the transport reconnection share from the session
// record on: a paired (or opened) control lane becomes a running viewer.
struct ViewerLaunch {
  std::string session_id;
  ViewerCells cells;
  std::string device_id;
  std::shared_ptr<core::RelayCipher> cipher;
  std::optional<std::uint32_t> display;
  transport::OpenedLane lane;
};

asio::awaitable<std::expected<std::pair<transport::RelayBridge, StopReceiver>, std::string>> launch_viewer(
    const SessionEnvironment& env, ViewerLaunch& launch) {
  viewer_session::RelayViewerStart start;
  start.events = env.viewer_transport.events ? env.viewer_transport.events
                                             : (env.signaling ? env.signaling->hooks.events : nullptr);
  if (!start.events) start.events = std::make_shared<NoEvents>();
  start.leftover = std::move(launch.lane.pending);
  start.session_id = launch.session_id;
  start.preferred_display = launch.display;
  start.control = std::move(launch.lane.stream);
  start.bridge = launch.cells.bridge_slot;
  start.cipher = launch.cipher;
  start.metrics = launch.cells.metrics.traffic;
  start.counters = launch.cells.metrics.viewer ? launch.cells.metrics.viewer
                                               : std::make_shared<viewer_session::ViewerCounters>();
  start.gate = launch.cells.display_state;
  start.video_sender = launch.cells.video_cell;
  if (env.viewer_transport.relay_viewer_hooks) start.hooks = env.viewer_transport.relay_viewer_hooks(launch.session_id);
  if (!start.hooks.decoder) start.hooks.decoder = std::make_shared<NoDecoder>();
  if (!start.hooks.sinks) start.hooks.sinks = std::make_shared<NoSinks>();
  start.limits = env.limits.viewer;
  auto started = co_await viewer_session::start_relay_viewer_thread(std::move(start));
  if (!started) co_return std::unexpected(std::move(started).error());
  StopReceiver stop = started->stop.subscribe();
  co_return std::pair{std::move(*started), std::move(stop)};
}

// Steps after the lanes are running: the bridge installed, the
// application-wide sender pointed at the session's, the session presented
// as the viewed one and the machine kept awake.
asio::awaitable<std::expected<void, std::string>> install_viewer_bridge(SessionEnvironment& env,
                                                                        const std::string& session_id,
                                                                        const ViewerCells& cells,
                                                                        transport::RelayBridge bridge) {
  SessionRegistry& registry = env.state->sessions;
  std::optional<transport::RelayBridge> replaced;
  bool vanished = false;
  {
    auto viewers = co_await registry.viewer.lock();
    auto found = viewers->sessions.find(session_id);
    if (found != viewers->sessions.end()) {
      replaced.swap(found->second.transport);
      found->second.transport.emplace(std::move(bridge));
    } else if (cells.has_entry) {
      // The session was ended while its transport came up: its lanes must
      // not outlive it in the application-wide slot.
      vanished = true;
    } else {
      std::unique_ptr<transport::DroppableBridge> old;
      auto guard = co_await registry.app.relay.bridge_lock.lock();
      old.swap(registry.app.relay.bridge);
      registry.app.relay.bridge = transport::make_droppable_bridge(std::move(bridge));
    }
  }
  if (vanished) {
    transport::drop_relay_bridge(std::move(bridge));
    co_return std::unexpected(std::string(kNoActiveSession));
  }
  if (replaced) transport::drop_relay_bridge(std::move(*replaced));

  if (cells.has_entry) {
    const transport::RelayHandle& app_slot = registry.app.viewer_bridge_slot();
    if (cells.bridge_slot && cells.bridge_slot != app_slot) {
      auto own = co_await cells.bridge_slot->lock.lock();
      std::optional<transport::BridgeSender> copy = cells.bridge_slot->sender;
      auto app_guard = co_await app_slot->lock.lock();
      app_slot->sender = std::move(copy);
    }
  }

  if (env.presentation.set_active_viewer) env.presentation.set_active_viewer(session_id);
  env.remote_view_active->store(true);

  if (env.viewer_transport.acquire_sleep_inhibitor) {
    auto held = co_await env.viewer_transport.acquire_sleep_inhibitor(session_id);
    if (!held) log_line("agent", "sleep inhibitor unavailable: " + held.error());
  }
  co_return std::expected<void, std::string>{};
}

// The lanes name the relay's session; the chunks belong to the service's
// session, which the transfers and their events are keyed by.
transport::FileChunkHandler session_chunk_handler(const SessionEnvironment& env, const std::string& session_id) {
  transport::FileChunkHandler hook = env.viewer_transport.file_chunk_handler;
  if (!hook) return {};
  return [hook = std::move(hook), session_id](const std::string&, std::vector<std::uint8_t> payload) {
    hook(session_id, std::move(payload));
  };
}

// The common first steps of both starts; `relay` says which start runs.
struct Prepared {
  std::string session_id;
  ViewerCells cells;
  std::string device_id;
  bool single = false;
};

asio::awaitable<std::expected<Prepared, std::string>> prepare_start(SessionEnvironment& env,
                                                                    std::optional<std::string> given, bool relay) {
  SessionRegistry& registry = env.state->sessions;
  Prepared prepared;
  auto id = co_await resolve_session_id(registry, std::move(given));
  if (!id) co_return std::unexpected(id.error());
  prepared.session_id = std::move(*id);
  if (relay && env.viewer_transport.remove_parallel_setup) env.viewer_transport.remove_parallel_setup(prepared.session_id);
  auto cells = co_await viewer_cells(registry, prepared.session_id);
  if (!cells) co_return std::unexpected(cells.error());
  prepared.cells = std::move(*cells);
  auto device = co_await registered_device_id(*env.state);
  if (!device) co_return std::unexpected(device.error());
  prepared.device_id = std::move(*device);
  co_return prepared;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_relay_viewer_start(std::shared_ptr<SessionEnvironment> env,
                                                                         std::optional<std::string> session_id,
                                                                         RelayViewerStartOptions options) {
  SessionRegistry& registry = env->state->sessions;
  // 1-4.
  auto prepared = co_await prepare_start(*env, std::move(session_id), true);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string id = prepared->session_id;
  ViewerCells& cells = prepared->cells;

  // 5. The endpoint is the fallback relay's; the record's own relay is the
  // parallel transport's business.
  const records::RelayInfo& fallback = cells.session.relay_fallback;
  if (!fallback.tcp_host) co_return std::unexpected(std::string("Relay address is missing"));
  if (!fallback.tcp_port) co_return std::unexpected(std::string("Relay port is missing"));
  const transport::RelayTarget target{*fallback.tcp_host, *fallback.tcp_port, fallback.tcp_tls};
  const std::string relay_session = relay_session_of(cells.session);
  const std::optional<std::string> join_token = fallback.join_token;

  // 6-9. Made before broken: the old transports wait for step 19.
  const bool keep_previous = options.keep_previous_until_connected;
  begin_metrics(*env, cells.metrics);
  const bool single = !co_await other_viewer_sessions(registry, id);
  if (!keep_previous) co_await stop_entry_transport(registry, id);
  if (single) {
    if (!keep_previous) co_await clear_application_transport(registry);
    begin_metrics(*env, registry.app.metrics);
  }

  // 10.
  const std::optional<std::uint32_t> display = reset_display(*env, cells, single);

  // 11. The connect, bounded as a whole.
  const auto executor = co_await asio::this_coro::executor;
  transport::LaneIdentity identity{relay_session, prepared->device_id, std::string(kRoleInitiator), "control"};
  transport::LaneStreamPtr stream;
  {
    asio::steady_timer timer(executor, env->limits.relay_connect);
    auto raced = co_await (transport::connect_relay(target, identity, join_token) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return std::unexpected("Connection to " + target.host + ":" + std::to_string(target.port) + " timed out");
    }
    auto connected = std::move(std::get<0>(raced));
    if (!connected) co_return std::unexpected(std::move(connected).error());
    stream = std::move(*connected);
  }

  // 12. The pairing, within its own bound and the start's.
  transport::OpenedLane lane;
  {
    transport::LaneLimits pairing_limits = env->limits.lanes;
    asio::steady_timer timer(executor, env->limits.relay_pairing);
    auto raced = co_await (transport::await_relay_pairing(std::move(stream), pairing_limits) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::unexpected(std::string("Waiting for the host on the relay timed out"));
    auto paired = std::move(std::get<0>(raced));
    if (!paired) co_return std::unexpected(std::move(paired).error());
    lane = std::move(*paired);
  }

  // 13.
  std::shared_ptr<core::RelayCipher> cipher = cipher_of(cells.key_state);
  if (!cipher) {
    if (lane.stream) lane.stream->close();
    co_return std::unexpected(std::string(kKeysNotReady));
  }

  // 14.
  ViewerLaunch launch{id, cells, prepared->device_id, cipher, display, std::move(lane)};
  auto launched = co_await launch_viewer(*env, launch);
  if (!launched) co_return std::unexpected(launched.error());
  transport::RelayBridge bridge = std::move(launched->first);
  StopReceiver stop = std::move(launched->second);

  // 15-16.
  auto token = std::make_shared<transport::JoinTokenSlot>();
  token->token = join_token;
  spawn(executor, "session", watch_session_record(env, id, std::string(kRoleInitiator), stop, token));

  // 17-18.
  const transport::SessionLaneInputs inputs{relay_session,         prepared->device_id, cipher,
                                            cells.metrics.traffic, stop,                env->limits.lanes};
  const transport::ViewerVideoInputs video{cells.bridge_slot, cells.video_cell};
  transport::start_relay_viewer_video_lanes(executor, target, inputs, token, video, cells.video_lane_control);
  transport::start_relay_file_lanes(executor, target, inputs, std::string(kRoleInitiator), token, cells.file_lanes,
                                    session_chunk_handler(*env, id));

  // 19-22. A kept application-wide transport of another session goes now;
  // an entry's own old bridge is replaced by the installation.
  if (keep_previous && single && cells.has_entry) co_await clear_application_transport(registry);
  co_return co_await install_viewer_bridge(*env, id, cells, std::move(bridge));
}

asio::awaitable<std::expected<void, std::string>> run_p2p_viewer_start(std::shared_ptr<SessionEnvironment> env,
                                                                       std::string host, std::uint16_t port,
                                                                       std::optional<std::string> session_id) {
  SessionRegistry& registry = env->state->sessions;
  // 1-5. The parallel-transport setup is left as it is.
  auto prepared = co_await prepare_start(*env, std::move(session_id), false);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string id = prepared->session_id;
  ViewerCells& cells = prepared->cells;
  const std::string relay_session = relay_session_of(cells.session);

  // 6-10. Only this session's listener: the LAN listeners of sessions this
  // device hosts meanwhile are theirs.
  begin_metrics(*env, cells.metrics);
  if (env->viewer_transport.stop_lan_listeners) co_await env->viewer_transport.stop_lan_listeners(id);
  const bool single = !co_await other_viewer_sessions(registry, id);
  co_await stop_entry_transport(registry, id);
  if (single) {
    co_await transport::stop_relay_bridge(registry.app.relay);
    begin_metrics(*env, registry.app.metrics);
  }

  // 11. The keys before any connection.
  std::shared_ptr<core::RelayCipher> cipher = cipher_of(cells.key_state);
  if (!cipher) co_return std::unexpected(std::string(kKeysNotReady));

  // 12.
  const std::optional<std::uint32_t> display = reset_display(*env, cells, single);

  // 13. Connect and handshake, bounded as a whole; the host answers nothing.
  const auto executor = co_await asio::this_coro::executor;
  transport::OpenedLane lane;
  {
    asio::steady_timer timer(executor, env->limits.direct_connect);
    auto raced = co_await (transport::open_control_lane(host, port, relay_session, prepared->device_id,
                                                        std::string(kRoleInitiator)) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return std::unexpected("Connection to " + host + ":" + std::to_string(port) + " timed out");
    }
    auto opened = std::move(std::get<0>(raced));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    lane = std::move(*opened);
  }

  // 14.
  ViewerLaunch launch{id, cells, prepared->device_id, cipher, display, std::move(lane)};
  auto launched = co_await launch_viewer(*env, launch);
  if (!launched) co_return std::unexpected(launched.error());
  transport::RelayBridge bridge = std::move(launched->first);
  StopReceiver stop = std::move(launched->second);

  // 15-17. No join token and no record watch on a direct transport.
  const transport::SessionLaneInputs inputs{relay_session,         prepared->device_id, cipher,
                                            cells.metrics.traffic, stop,                env->limits.lanes};
  const transport::ViewerVideoInputs video{cells.bridge_slot, cells.video_cell};
  transport::start_p2p_video_lanes(executor, host, port, inputs, video, cells.video_lane_control);
  transport::start_p2p_file_lanes(executor, host, port, inputs, cells.file_lanes,
                                  session_chunk_handler(*env, id));

  // 18.
  co_return co_await install_viewer_bridge(*env, id, cells, std::move(bridge));
}

asio::awaitable<void> stop_viewer_relay(std::shared_ptr<SessionEnvironment> env, std::string session_id) {
  SessionRegistry& registry = env->state->sessions;
  if (env->viewer_transport.stop_lan_listeners) co_await env->viewer_transport.stop_lan_listeners(session_id);
  registry.app.relay.capture_refresh_requested->store(false);
  registry.app.relay.public_relay_active.store(false);
  const bool others = co_await other_viewer_sessions(registry, session_id);
  co_await stop_entry_transport(registry, session_id);
  {
    std::optional<transport::BridgeSender> dropped;
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end() && found->second.bridge_slot) {
      const transport::RelayHandle slot = found->second.bridge_slot;
      auto guard = co_await slot->lock.lock();
      dropped.swap(slot->sender);
    }
  }
  if (others) {
    co_await clear_application_transport(registry);
  } else {
    co_await transport::stop_relay_bridge(registry.app.relay);
  }
}

}  // namespace kavlud::sessions
