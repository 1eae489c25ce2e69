// The host's relay: the start with its generation claim and the relay host
// task that waits for the viewer's pairing and installs the transport.

#include "acceptance/host_join.hpp"

#include "acceptance/run_support.hpp"
#include "api/endpoints.hpp"
#include "clipboard/clipboard_worker.hpp"
#include "common/log.hpp"
#include "file_sessions/file_sessions.hpp"
#include "host_session/video_dispatch.hpp"
#include "metrics/session_metrics.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_updates.hpp"
#include "sessions/signaling_upkeep.hpp"
#include "supervision/teardown.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <variant>

namespace kavlud::acceptance {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kSuperseded = "host_transport_superseded";
constexpr std::string_view kNoSession = "No active session";
constexpr std::string_view kStartSuperseded = "Relay startup was superseded by a new attempt";

asio::awaitable<bool> superseded(sessions::SessionRegistry& registry, const std::string& session_id) {
  auto hosts = co_await registry.host.lock();
  const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
  co_return entry != nullptr && entry->superseded;
}

// What the relay host task is given by the start.
struct RelayHostTask {
  std::shared_ptr<AcceptanceEnvironment> env;
  std::string session_id;
  std::uint64_t generation = 0;
  transport::RelayTarget relay;
  std::string relay_session;
  std::string device_id;
  std::optional<std::string> join_token;
  transport::LaneStreamPtr control;
  std::shared_ptr<core::RelayCipher> cipher;
  sessions::MetricsPair metrics;
  std::shared_ptr<std::atomic<bool>> can_control;
  std::shared_ptr<input::InputSession> input;
  transport::RelayHandle bridge_slot;
  std::shared_ptr<transport::VideoLaneTable> host_lanes;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
};

// The failure path of the task: only a start that is still current reports.
asio::awaitable<void> relay_task_failed(AcceptanceEnvironment& env, const std::string& session_id,
                                        std::uint64_t generation, std::string error) {
  sessions::SessionRegistry& registry = env.sessions->state->sessions;
  bool claimed = false;
  std::size_t entries = 0;
  {
    auto hosts = co_await registry.host.lock();
    claimed = sessions::claim_relay_start(*hosts, session_id, generation);
    if (claimed) {
      if (sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id)) {
        entry->transport_start_running = false;
      }
    }
    entries = hosts->size();
  }
  if (!claimed) co_return;
  if (entries < 2) registry.app.relay.public_relay_active.store(false);
  const nlohmann::json payload = {{"session_id", session_id}, {"error", error}};
  emit_all(env, "relay-host-failed", payload);
}

// Installs `bridge` with its sender when the start is still current;
// otherwise stops it. True when installed.
asio::awaitable<bool> install_relay_bridge(RelayHostTask& task, transport::RelayBridge bridge,
                                           transport::BridgeSender sender) {
  sessions::SessionRegistry& registry = task.env->sessions->state->sessions;
  for (;;) {
    std::optional<transport::RelayBridge> previous;
    {
      auto hosts = co_await registry.host.lock();
      sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, task.session_id);
      const bool current = entry != nullptr && entry->relay_start_pending &&
                           entry->relay_generation == task.generation && entry->bridge_slot == task.bridge_slot;
      if (!current) {
        hosts.unlock();
        transport::drop_relay_bridge(std::move(bridge));
        co_return false;
      }
      std::optional<AsyncMutex::Guard> slot_guard = entry->bridge_slot->lock.try_lock();
      if (!slot_guard) {
        hosts.unlock();
        co_await yield_once();
        continue;
      }
      entry->bridge_slot->sender = sender;
      auto installed =
          sessions::install_pending_relay_handle(*hosts, task.session_id, task.generation, std::move(bridge));
      if (!installed) {
        // Still ours: the slot lock was held since it was set.
        entry->bridge_slot->sender.reset();
        slot_guard.reset();
        hosts.unlock();
        transport::drop_relay_bridge(std::move(installed.error()));
        co_return false;
      }
      previous = std::move(*installed);
    }
    if (previous) transport::drop_relay_bridge(std::move(*previous));
    co_return true;
  }
}

asio::awaitable<void> run_relay_host_task(RelayHostTask task) {
  AcceptanceEnvironment& env = *task.env;
  sessions::SessionRegistry& registry = env.sessions->state->sessions;
  HostSessionServices& host = env.host;

  // 1. The viewer's pairing on the relay.
  transport::LaneLimits pairing_limits = host.lane_limits;
  pairing_limits.pairing_timeout = env.limits.relay_pairing;
  auto paired = co_await transport::await_relay_pairing(std::move(task.control), pairing_limits);
  if (!paired) {
    co_await relay_task_failed(env, task.session_id, task.generation, paired.error());
    co_return;
  }
  if (host.runtime == nullptr || !host.capture) {
    co_await relay_task_failed(env, task.session_id, task.generation,
                               "Screen sharing is not available in this process");
    co_return;
  }

  // 2. The host side of the transport.
  const auto executor = host.runtime->executor();
  std::shared_ptr<host_capture::HostCapture> capture = host.capture;
  std::shared_ptr<host_session::HostFileTransfer> files =
      attach_host_files(env, task.session_id, task.can_control, task.bridge_slot, task.file_lanes);
  HostBridgeCells cells{task.session_id, task.cipher, task.can_control, task.input, task.host_lanes, task.metrics, files};
  auto started = start_host_bridge(env, std::move(*paired), cells);
  if (!started) {
    co_await relay_task_failed(env, task.session_id, task.generation, started.error());
    co_return;
  }
  StopReceiver stop = started->bridge.stop.subscribe();

  // 3.
  if (!co_await install_relay_bridge(task, std::move(started->bridge), std::move(started->sender))) co_return;

  // 4-7.
  auto token = std::make_shared<transport::JoinTokenSlot>();
  token->token = task.join_token;
  spawn(executor, "session",
        sessions::watch_session_record(env.sessions, task.session_id, std::string(sessions::kRoleTarget), stop, token));
  transport::SessionLaneInputs lanes{task.relay_session, task.device_id, task.cipher, task.metrics.traffic, stop,
                                     host.lane_limits};
  transport::CaptureSignals lane_capture{capture->keyframe_flag(), [capture] { capture->signals->wake.bump(); }};
  transport::start_relay_video_lanes(executor, task.relay, lanes, token, task.host_lanes, lane_capture);
  transport::start_relay_file_lanes(executor, task.relay, lanes, std::string(sessions::kRoleTarget), token,
                                    task.file_lanes, host_file_chunk_handler(env, task.session_id, files));

  // 8-10.
  if (host.acquire_sleep_inhibitor) {
    if (auto held = host.acquire_sleep_inhibitor(task.session_id); !held) {
      log_line("agent", "sleep inhibitor unavailable: " + held.error());
    }
  }
  co_await host_capture::collect_live_transports(capture, registry);
  capture->request_keyframe();

  // 11.
  emit_all(env, "relay-host-ready", nlohmann::json{{"session_id", task.session_id}});
  if (!env.host_worker) co_return;

  // 13. The hidden host worker starts its capture itself.
  auto captured =
      co_await host_capture::start_native_relay_capture_inner(capture, registry, task.session_id, true, true);
  if (!captured) {
    co_await supervision::report_host_capture_failure(*env.sessions->state, task.session_id, captured.error());
    emit_all(env, "relay-host-failed", nlohmann::json{{"session_id", task.session_id}, {"error", captured.error()}});
    co_return;
  }
  (void)co_await confirm_session_active(task.env, task.session_id, "relay");
  std::optional<records::RemoteSession> record;
  {
    auto hosts = co_await registry.host.lock();
    if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, task.session_id)) {
      record = entry->session;
    }
  }
  if (record) {
    (void)co_await sessions::ensure_session_signaling(env.sessions, *record, std::string(sessions::kRoleTarget));
  }
  nlohmann::json empty = nlohmann::json::object();
  (void)co_await sessions::send_session_signal(registry, task.session_id, task.device_id, "ready", std::move(empty));
}

// Opens the control lane, bounded: a hung connect or TLS handshake cannot
// keep the start pending.
asio::awaitable<std::expected<transport::LaneStreamPtr, std::string>> bounded_relay_connect(
    std::chrono::milliseconds limit, transport::RelayTarget target, transport::LaneIdentity identity,
    std::optional<std::string> token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (transport::connect_relay(std::move(target), std::move(identity), std::move(token)) ||
                          timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) {
    co_await transport::clear_relay_address_cache();
    co_return std::unexpected(std::string("Relay connection failed: timed out"));
  }
  co_return std::move(std::get<0>(result));
}

StepResult connect_host_relay(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                              std::uint64_t generation) {
  app_state::AppState& state = *env->sessions->state;
  sessions::SessionRegistry& registry = state.sessions;

  // 1.
  records::RemoteSession record;
  sessions::MetricsPair metrics;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  std::shared_ptr<transport::VideoLaneTable> host_lanes;
  {
    auto hosts = co_await registry.host.lock();
    const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
    if (entry == nullptr) co_return std::unexpected(std::string(kNoSession));
    record = entry->session;
    metrics = entry->metrics;
    file_lanes = entry->file_lanes;
    host_lanes = entry->host_lanes;
  }
  // 2.
  std::string device_id;
  {
    auto config = co_await state.config.lock();
    if (!config->device) co_return std::unexpected(std::string("Device is not registered"));
    device_id = config->device->id;
  }
  // 3.
  const records::RelayInfo& fallback = record.relay_fallback;
  if (!fallback.tcp_host) co_return std::unexpected(std::string("Relay address is missing"));
  auto port = relay_port_or_error(fallback.tcp_port);
  if (!port) co_return std::unexpected(port.error());
  const transport::RelayTarget target{*fallback.tcp_host, *port, fallback.tcp_tls};
  const std::string relay_session = fallback.session_id.value_or(record.id);
  const std::optional<std::string> join_token = fallback.join_token;

  // 4.
  if (metrics.session) metrics::begin_connection_metrics(*metrics.session, std::string(sessions::kRoleTarget));

  // 5.
  auto current = [&]() -> asio::awaitable<bool> {
    auto hosts = co_await registry.host.lock();
    co_return sessions::relay_start_current(*hosts, session_id, generation);
  };
  if (!co_await current()) co_return std::unexpected(std::string(kStartSuperseded));

  // 6-7. The session's LAN listener and previous relay go.
  std::optional<transport::P2pListenerStop> listener;
  std::optional<transport::RelayBridge> previous;
  for (;;) {
    auto hosts = co_await registry.host.lock();
    if (!sessions::relay_start_current(*hosts, session_id, generation)) {
      co_return std::unexpected(std::string(kStartSuperseded));
    }
    sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
    std::optional<AsyncMutex::Guard> slot_guard = entry->bridge_slot->lock.try_lock();
    if (!slot_guard) {
      hosts.unlock();
      co_await yield_once();
      continue;
    }
    if (entry->p2p_listener) listener = std::exchange(entry->p2p_listener, std::nullopt);
    entry->bridge_slot->sender.reset();
    previous = std::exchange(entry->transport, std::nullopt);
    break;
  }
  if (listener) listener->fire();
  if (previous) transport::drop_relay_bridge(std::move(*previous));

  // 8. The application-wide relay state, unless another host session uses it.
  std::size_t entries = 0;
  {
    auto hosts = co_await registry.host.lock();
    entries = hosts->size();
  }
  std::shared_ptr<host_capture::HostCapture> capture = env->host.capture;
  if (entries >= 2) {
    registry.app.relay.capture_refresh_requested->store(true);
    if (capture) capture->request_keyframe();
  } else {
    co_await transport::stop_relay_bridge(registry.app.relay);
    registry.app.relay.capture_refresh_requested->store(false);
    if (capture) {
      capture->signals->keyframe_requested.store(false);
      capture->signals->wake.reset();
    }
    registry.wake->reset();
    if (registry.app.metrics.session) {
      metrics::begin_connection_metrics(*registry.app.metrics.session, std::string(sessions::kRoleTarget));
    }
  }

  // 9. The session keys.
  std::shared_ptr<core::RelayCipher> cipher;
  std::shared_ptr<std::atomic<bool>> can_control;
  std::shared_ptr<input::InputSession> input_session;
  transport::RelayHandle bridge_slot;
  const int checks = std::max(1, env->limits.relay_key_checks);
  for (int check = 1; check <= checks; ++check) {
    {
      auto hosts = co_await registry.host.lock();
      if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id)) {
        can_control = entry->can_control;
        input_session = entry->input;
        bridge_slot = entry->bridge_slot;
        cipher = sessions::cipher_of(entry->key_state);
      }
    }
    if (cipher) break;
    if (check < checks) co_await pause(env->limits.relay_key_pause);
  }
  if (!cipher || !can_control || !bridge_slot) co_return std::unexpected(std::string(sessions::kKeysNotReady));

  // 10.
  if (co_await superseded(registry, session_id)) co_return std::unexpected(std::string(kSuperseded));

  // 11.
  transport::LaneIdentity identity{relay_session, device_id, std::string(sessions::kRoleTarget), "control"};
  auto stream = co_await bounded_relay_connect(env->limits.relay_connect, target, std::move(identity), join_token);
  if (!stream) co_return std::unexpected(stream.error());

  // 12.
  RelayHostTask task;
  task.env = env;
  task.session_id = session_id;
  task.generation = generation;
  task.relay = target;
  task.relay_session = relay_session;
  task.device_id = device_id;
  task.join_token = join_token;
  task.control = std::move(*stream);
  task.cipher = std::move(cipher);
  task.metrics = std::move(metrics);
  task.can_control = std::move(can_control);
  task.input = std::move(input_session);
  task.bridge_slot = std::move(bridge_slot);
  task.host_lanes = std::move(host_lanes);
  task.file_lanes = std::move(file_lanes);
  spawn(co_await asio::this_coro::executor, "relay", run_relay_host_task(std::move(task)));
  co_return std::expected<void, std::string>{};
}

// The clipboard sharing of one session's bridge, kept as long as the
// session's control loop runs; the peer's clipboard messages go to it.
class SessionClipboard final : public host_session::HostClipboardSink {
 public:
  void keep(std::shared_ptr<clipboard::ClipboardSharing> sharing) {
    std::lock_guard lock(mutex_);
    sharing_ = std::move(sharing);
  }
  void handle_clipboard_message(std::span<const std::uint8_t> payload) override {
    std::shared_ptr<clipboard::ClipboardSharing> sharing;
    {
      std::lock_guard lock(mutex_);
      sharing = sharing_;
    }
    if (sharing) sharing->handle_clipboard_message(payload);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<clipboard::ClipboardSharing> sharing_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<host_session::HostFileTransfer> attach_host_files(AcceptanceEnvironment& env,
                                                                  const std::string& session_id,
                                                                  std::shared_ptr<std::atomic<bool>> can_control,
                                                                  transport::RelayHandle bridge_slot,
                                                                  std::shared_ptr<transport::FileLaneTable> file_lanes) {
  if (env.host.files) return env.host.files;
  file_sessions::SessionFiles& side =
      env.host.session_files != nullptr ? *env.host.session_files : file_sessions::session_files();
  return side.attach_host_session(
      file_sessions::HostSessionCells{session_id, std::move(can_control), std::move(bridge_slot), std::move(file_lanes)});
}

transport::FileChunkHandler host_file_chunk_handler(AcceptanceEnvironment& env, const std::string& session_id,
                                                    std::shared_ptr<host_session::HostFileTransfer> files) {
  if (env.host.file_chunk_handler) return env.host.file_chunk_handler(session_id);
  if (!files) return {};
  return [files = std::move(files)](const std::string& session, std::vector<std::uint8_t> payload) {
    files->handle_file_chunk_frame(session, std::move(payload));
  };
}

transport::FileChunkHandler host_session_file_chunks(AcceptanceEnvironment& env, const std::string& session_id) {
  if (env.host.file_chunk_handler || env.host.files) return host_file_chunk_handler(env, session_id, env.host.files);
  file_sessions::SessionFiles* side =
      env.host.session_files != nullptr ? env.host.session_files : &file_sessions::session_files();
  return [side, session_id](const std::string& lane_session, std::vector<std::uint8_t> payload) {
    side->handle_host_file_chunk(session_id, lane_session, std::move(payload));
  };
}

std::expected<host_session::HostCaptureThreads, std::string> start_host_bridge(AcceptanceEnvironment& env,
                                                                               transport::OpenedLane control,
                                                                               const HostBridgeCells& cells) {
  HostSessionServices& host = env.host;
  if (host.runtime == nullptr || !host.capture) {
    return std::unexpected(std::string("Screen sharing is not available in this process"));
  }
  std::shared_ptr<host_capture::HostCapture> capture = host.capture;
  host_session::HostCaptureThreadsInputs inputs;
  inputs.connection = std::move(control.stream);
  inputs.pending = std::move(control.pending);
  inputs.send_cipher = cells.cipher;
  inputs.session_id = cells.session_id;
  inputs.emit_relay_closed = host.emit_relay_closed;
  inputs.hub = capture->hub;
  inputs.signals = capture->signals;
  if (cells.metrics.session) {
    inputs.counters = std::shared_ptr<host_session::CaptureWriterCounters>(cells.metrics.session,
                                                                           &cells.metrics.session->current);
  } else {
    inputs.counters = std::make_shared<host_session::CaptureWriterCounters>();
  }
  auto round_robin = std::make_shared<host_session::VideoLaneRoundRobin>(0);
  inputs.offer_video = [lanes = cells.host_lanes, round_robin](std::span<const std::uint8_t> frame) {
    return host_session::dispatch_video_frame(*lanes, *round_robin, frame);
  };
  inputs.cursor = host.cursor;
  const std::string id = cells.session_id;
  std::shared_ptr<host_session::HostClipboardSink> clipboard_sink = host.clipboard;
  if (host.open_clipboard) {
    auto session_clipboard = std::make_shared<SessionClipboard>();
    clipboard_sink = session_clipboard;
    std::weak_ptr<SessionClipboard> keep_in = session_clipboard;
    inputs.hooks.start_clipboard = clipboard::host_clipboard_start(
        cells.can_control, host.open_clipboard, [keep_in](std::shared_ptr<clipboard::ClipboardSharing> sharing) {
          if (auto held = keep_in.lock()) held->keep(std::move(sharing));
        });
  } else if (host.start_clipboard) {
    inputs.hooks.start_clipboard = [start = host.start_clipboard, id](transport::BridgeSender sender,
                                                                      StopReceiver stop) {
      return start(id, std::move(sender), std::move(stop));
    };
  }
  if (host.spawn_file_worker) {
    inputs.hooks.spawn_file_worker = [spawn_worker = host.spawn_file_worker, id](transport::RelayHandle slot,
                                                                                 StopReceiver stop) {
      spawn_worker(id, std::move(slot), std::move(stop));
    };
  }
  host_session::HostControlInputs loop;
  loop.links.runtime = host.runtime;
  loop.links.events = env.events.get();
  loop.session_id = cells.session_id;
  loop.control_allowed = cells.can_control;
  loop.links.capture = capture->signals;
  loop.bridges = host.bridges;
  host_session::HostSubsystems subsystems;
  subsystems.input = host.input_for_session && cells.input ? host.input_for_session(cells.input) : host.input;
  subsystems.clipboard = std::move(clipboard_sink);
  subsystems.displays = host.displays;
  subsystems.files = cells.files ? cells.files : host.files;
  subsystems.background = host.background;
  loop.sinks = host_session::make_host_session_sinks(std::move(subsystems));
  loop.limits = host.control_limits;
  // The environment outlives every task; the events pointer stays valid.
  inputs.hooks.spawn_control_loop = [loop](asio::any_io_executor on, host_session::HostControlLoopStart start) {
    spawn(on, "relay", host_session::run_host_control_loop(std::move(start), loop));
  };
  return host_session::start_host_capture_threads(host.runtime->executor(), std::move(inputs));
}

std::expected<std::uint16_t, std::string> relay_port_or_error(std::optional<std::uint16_t> port) {
  if (!port) return std::unexpected(std::string("Relay port is missing"));
  return *port;
}

StepResult begin_host_relay_start(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id) {
  sessions::SessionRegistry& registry = env->sessions->state->sessions;
  // 1.
  if (env->host.setups != nullptr) env->host.setups->remove(session_id);
  // 2.
  if (co_await superseded(registry, session_id)) co_return std::unexpected(std::string(kSuperseded));
  // 3-4.
  std::uint64_t generation = 0;
  {
    auto hosts = co_await registry.host.lock();
    auto claimed = sessions::begin_relay_start(*hosts, session_id);
    if (!claimed) co_return std::unexpected(std::string(kNoSession));
    generation = *claimed;
    if (hosts->size() < 2) registry.app.relay.public_relay_active.store(true);
  }
  // 5-6.
  auto connected = co_await connect_host_relay(env, session_id, generation);
  if (connected) co_return connected;
  bool claimed = false;
  {
    auto hosts = co_await registry.host.lock();
    claimed = sessions::claim_relay_start(*hosts, session_id, generation);
    if (claimed && hosts->size() < 2) registry.app.relay.public_relay_active.store(false);
  }
  if (!claimed) co_return std::expected<void, std::string>{};
  co_return connected;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> run_start_relay_host(
    std::shared_ptr<AcceptanceEnvironment> env, std::string session_id) {
  auto started = co_await begin_host_relay_start(std::move(env), std::move(session_id));
  if (!started) co_return std::unexpected(started.error());
  co_return nlohmann::json(nullptr);
}

nlohmann::json relay_fallback_payload(const records::RemoteSession& session, bool handoff_rekey) {
  const records::RelayInfo& fallback = session.relay_fallback;
  nlohmann::json payload = nlohmann::json::object();
  payload["relay_session_id"] = fallback.session_id.value_or(session.id);
  payload["relay_tcp_host"] = fallback.tcp_host ? nlohmann::json(*fallback.tcp_host) : nlohmann::json(nullptr);
  payload["relay_tcp_port"] = fallback.tcp_port ? nlohmann::json(*fallback.tcp_port) : nlohmann::json(nullptr);
  payload["relay_tcp_tls"] = fallback.tcp_tls;
  payload["handoff_rekey"] = handoff_rekey;
  return payload;
}

StepResult send_relay_fallback(std::shared_ptr<AcceptanceEnvironment> env, records::RemoteSession session,
                               std::string device_id) {
  sessions::SessionRegistry& registry = env->sessions->state->sessions;
  signaling::SharedKeyExchange key_state;
  {
    auto hosts = co_await registry.host.lock();
    if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session.id)) {
      key_state = entry->key_state;
    }
  }
  // The key exchange keeps no hand-off rekey state yet: a host entry or not,
  // the flag is false.
  (void)key_state;
  const bool handoff_rekey = false;
  nlohmann::json payload = relay_fallback_payload(session, handoff_rekey);
  co_return co_await sessions::send_session_signal(registry, session.id, std::move(device_id), "relay_fallback",
                                                   std::move(payload));
}

}  // namespace kavlud::acceptance
