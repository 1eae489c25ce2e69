// The host's LAN transport: the LAN listener's view of the host registry
// and the task that turns the viewer's direct lanes into the session's
// transport, admitting a control lane only from the session's viewer device
// and installing it only once its first frame opens with the session keys.

#include "acceptance/host_lan.hpp"

#include "acceptance/run_support.hpp"
#include "common/log.hpp"
#include "metrics/session_metrics.hpp"
#include "session_registry/session_lookups.hpp"
#include "supervision/teardown.hpp"
#include "transport/lane_proof.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace kavlud::acceptance {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxEarlyLanes = 12;
// Candidate control lanes of one session proved at once.
constexpr std::size_t kMaxControlProofs = 8;
constexpr std::string_view kLanKeysNotReady = "Session encryption keys are not ready for LAN P2P";

void close_lane(transport::AcceptedLane& lane) {
  boost::system::error_code ignored;
  lane.stream.close(ignored);
}

// The hello proves nothing: the lane counts once its first frame opens with
// the session keys; otherwise it is closed. The outcome goes to `proved`.
asio::awaitable<void> prove_control_lane(transport::AcceptedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                         std::chrono::milliseconds limit, std::string session_id,
                                         Sender<std::optional<transport::OpenedLane>> proved) {
  transport::LaneStreamPtr stream = transport::make_plain_lane_stream(std::move(lane.stream));
  std::vector<std::uint8_t> pending;
  auto proven = co_await transport::prove_lane(*stream, pending, *cipher, limit);
  std::optional<transport::OpenedLane> outcome;
  if (proven) {
    outcome = transport::OpenedLane{std::move(stream), std::move(pending)};
  } else {
    log_line("parallel", "LAN control lane for " + session_id + " refused: " + proven.error());
    stream->close();
  }
  if (proved.try_send(std::move(outcome)) != SendStatus::sent && outcome) outcome->stream->close();
}

class RegistryLanSessions final : public parallel_transport::LanListenerSessions {
 public:
  explicit RegistryLanSessions(std::weak_ptr<AcceptanceEnvironment> env) : env_(std::move(env)) {}

  asio::awaitable<std::optional<records::RemoteSession>> host_session_record(const std::string& session_id) override {
    auto env = env_.lock();
    if (!env) co_return std::nullopt;
    auto hosts = co_await registry(*env).host.lock();
    const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
    if (entry == nullptr) co_return std::nullopt;
    co_return entry->session;
  }

  asio::awaitable<parallel_transport::LanSkipInputs> skip_inputs(const std::string& session_id) override {
    parallel_transport::LanSkipInputs inputs;
    auto env = env_.lock();
    if (!env) co_return inputs;
    sessions::SessionRegistry& r = registry(*env);
    {
      auto hosts = co_await r.host.lock();
      if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id)) {
        inputs.relay_start_pending = entry->relay_start_pending;
        inputs.bridge_running = entry->transport && sessions::bridge_running(*entry->transport);
      }
      inputs.single_session = hosts->size() < 2;
    }
    {
      AsyncMutex::Guard bridge = co_await r.app.relay.bridge_lock.lock();
      inputs.app_bridge_running = r.app.relay.bridge != nullptr;
    }
    inputs.host_relay_active = r.app.relay.public_relay_active.load();
    co_return inputs;
  }

  asio::awaitable<void> begin_connection_metrics(const std::optional<std::string>& session_id,
                                                 std::string role) override {
    auto env = env_.lock();
    if (!env) co_return;
    sessions::SessionRegistry& r = registry(*env);
    std::shared_ptr<metrics::SessionMetrics> counted;
    if (session_id) {
      auto hosts = co_await r.host.lock();
      if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, *session_id)) {
        counted = entry->metrics.session;
      }
    } else {
      counted = r.app.metrics.session;
    }
    if (counted) metrics::begin_connection_metrics(*counted, std::move(role));
  }

  asio::awaitable<void> reset_application_relay() override {
    auto env = env_.lock();
    if (!env) co_return;
    sessions::SessionRegistry& r = registry(*env);
    co_await transport::stop_relay_bridge(r.app.relay);
    if (env->host.capture) {
      env->host.capture->signals->frame_rate_level.store(0);
      env->host.capture->signals->wake.reset();
    }
    r.wake->reset();
  }

  asio::awaitable<std::optional<transport::P2pListenerStop>> install_listener_stop(
      const std::string& session_id, transport::P2pListenerStop stop) override {
    auto env = env_.lock();
    if (!env) co_return std::optional<transport::P2pListenerStop>(std::move(stop));
    std::optional<transport::P2pListenerStop> previous;
    {
      auto hosts = co_await registry(*env).host.lock();
      sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
      if (entry == nullptr) co_return std::optional<transport::P2pListenerStop>(std::move(stop));
      previous = std::exchange(entry->p2p_listener, std::move(stop));
    }
    previous.reset();  // fires the older listener's stop
    co_return std::nullopt;
  }

  asio::awaitable<std::vector<transport::P2pListenerStop>> take_p2p_listener_stops(
      const std::optional<std::string>& session_id) override {
    std::vector<transport::P2pListenerStop> stops;
    auto env = env_.lock();
    if (!env) co_return stops;
    auto hosts = co_await registry(*env).host.lock();
    for (auto& [id, entry] : *hosts) {
      if (session_id && id != *session_id) continue;
      if (entry.p2p_listener) stops.push_back(std::move(*std::exchange(entry.p2p_listener, std::nullopt)));
    }
    co_return stops;
  }

  void spawn_lan_host_task(std::string session_id, Receiver<transport::AcceptedLane> lanes,
                           std::uint64_t owner_token) override {
    auto env = env_.lock();
    if (!env || env->host.runtime == nullptr) return;
    spawn(*env->host.runtime, "parallel",
          run_lan_p2p_host_task(env, std::move(session_id), std::move(lanes), owner_token));
  }

 private:
  static sessions::SessionRegistry& registry(AcceptanceEnvironment& env) { return env.sessions->state->sessions; }
  std::weak_ptr<AcceptanceEnvironment> env_;
};

struct LaneCells {
  std::shared_ptr<core::RelayCipher> cipher;
  transport::RelayHandle bridge_slot;
  std::shared_ptr<std::atomic<bool>> can_control;
  std::shared_ptr<input::InputSession> input;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
  std::shared_ptr<transport::VideoLaneTable> host_lanes;
  sessions::MetricsPair metrics;
  std::string viewer_device;
  std::shared_ptr<host_session::HostFileTransfer> files;
};

transport::HostDirectLaneInputs direct_inputs(AcceptanceEnvironment& env, const std::string& session_id,
                                              const LaneCells& cells, StopReceiver stop,
                                              std::shared_ptr<transport::HostLaneGate> gate) {
  transport::HostDirectLaneInputs in;
  in.files = cells.file_lanes;
  in.video = cells.host_lanes;
  in.session_keys = cells.cipher;
  in.metrics = cells.metrics.traffic;
  in.on_chunk = host_file_chunk_handler(env, session_id, cells.files);
  if (auto capture = env.host.capture) {
    in.capture = transport::CaptureSignals{.keyframe_wanted = capture->keyframe_flag(),
                                           .wake_capture = [capture] { capture->signals->wake.bump(); }};
  }
  in.session = session_id;
  in.stop = std::move(stop);
  in.limits = env.host.lane_limits;
  in.gate = std::move(gate);
  return in;
}

asio::awaitable<void> watch_p2p_host_control(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                                             LaneCells cells, StopReceiver stop,
                                             Receiver<transport::AcceptedLane> lanes, std::uint64_t owner_token,
                                             std::shared_ptr<transport::HostLaneGate> gate) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (stop.get() || stop.is_closed()) break;
    auto next = co_await (transport::wait_stop_signal(stop) || lanes.receive());
    if (next.index() == 0) continue;  // the loop head decides
    std::optional<transport::AcceptedLane> lane = std::move(std::get<1>(next));
    if (!lane) break;
    if (lane->lane == "control" || lane->device != cells.viewer_device) {
      close_lane(*lane);
      continue;
    }
    transport::start_p2p_host_lanes(executor, std::move(*lane), direct_inputs(*env, session_id, cells, stop, gate));
  }
  co_await release_owned_p2p_listener(env, session_id, owner_token);
}

}  // namespace

std::shared_ptr<parallel_transport::LanListenerSessions> make_lan_listener_sessions(
    const std::shared_ptr<AcceptanceEnvironment>& env) {
  return std::make_shared<RegistryLanSessions>(env);
}

parallel_transport::LanListenerContext lan_listener_context(const std::shared_ptr<AcceptanceEnvironment>& env) {
  parallel_transport::LanListenerContext context;
  if (env->host.runtime != nullptr) context.executor = env->host.runtime->executor();
  context.sessions = env->host.lan_sessions ? env->host.lan_sessions : make_lan_listener_sessions(env);
  context.lane_limits = env->host.lane_limits;
  context.advertised_addresses = env->host.advertised_addresses;
  return context;
}

asio::awaitable<void> release_owned_p2p_listener(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                                                 std::uint64_t owner_token) {
  std::optional<transport::P2pListenerStop> taken;
  {
    auto hosts = co_await env->sessions->state->sessions.host.lock();
    sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
    if (entry != nullptr && entry->p2p_listener && entry->p2p_listener->owner_token() == owner_token) {
      taken = std::exchange(entry->p2p_listener, std::nullopt);
    }
  }
  if (taken) taken->fire();
}

asio::awaitable<void> run_lan_p2p_host_task(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                                            Receiver<transport::AcceptedLane> lanes, std::uint64_t owner_token) {
  AcceptanceEnvironment& e = *env;
  sessions::SessionRegistry& registry = e.sessions->state->sessions;
  const auto executor = co_await asio::this_coro::executor;

  std::string viewer_device;
  {
    auto hosts = co_await registry.host.lock();
    if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id)) {
      viewer_device = entry->session.initiator_device_id;
    }
  }

  std::vector<transport::AcceptedLane> early;
  LaneCells cells;
  cells.viewer_device = viewer_device;
  std::optional<transport::OpenedLane> control;
  bool keys_looked_for = false;
  // Candidate control lanes are proved side by side: a silent one costs the
  // others nothing. Each proof ends with its lane proven or with nothing.
  auto [proved_tx, proved_rx] = make_channel<std::optional<transport::OpenedLane>>(kMaxControlProofs);
  std::size_t proving = 0;
  bool listener_open = true;
  while (!control) {
    if (proving > 0) {
      // Waits without taking anything, so neither source loses an item.
      if (listener_open) {
        co_await (proved_rx.ready() || lanes.ready());
      } else {
        co_await proved_rx.ready();
      }
      if (auto proved = proved_rx.try_receive()) {
        --proving;
        if (*proved) control = std::move(**proved);
        continue;
      }
      if (!listener_open) continue;
    } else if (!listener_open) {
      co_return;
    }
    // 1. The control lane, only from the session's viewer device.
    std::optional<transport::AcceptedLane> lane;
    if (proving > 0) {
      auto taken = lanes.try_receive();
      if (!taken) {
        if (taken.error() == ReceiveError::closed) listener_open = false;
        continue;
      }
      lane = std::move(*taken);
    } else {
      lane = co_await lanes.receive();
    }
    if (!lane) co_return;
    if (lane->device != viewer_device || viewer_device.empty()) {
      close_lane(*lane);
      continue;
    }
    if (lane->lane != "control") {
      const bool duplicate = std::any_of(early.begin(), early.end(), [&](const transport::AcceptedLane& held) {
        return held.lane == lane->lane && held.device == lane->device;
      });
      if (duplicate || early.size() >= kMaxEarlyLanes) {
        close_lane(*lane);
      } else {
        early.push_back(std::move(*lane));
      }
      continue;
    }

    // 2. The session keys, once.
    if (!keys_looked_for) {
      keys_looked_for = true;
      const int checks = std::max(1, e.limits.relay_key_checks);
      for (int j = 0; j < checks; ++j) {
        {
          auto hosts = co_await registry.host.lock();
          if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id)) {
            cells.bridge_slot = entry->bridge_slot;
            cells.can_control = entry->can_control;
            cells.input = entry->input;
            cells.metrics = entry->metrics;
            cells.cipher = sessions::cipher_of(entry->key_state);
          }
        }
        if (cells.cipher) break;
        if (j + 1 < checks) co_await pause(e.limits.relay_key_pause);
      }
      if (!cells.cipher) {
        close_lane(*lane);
        co_await release_owned_p2p_listener(env, session_id, owner_token);
        emit_all(e, "p2p-host-failed", nlohmann::json{{"session_id", session_id}, {"error", kLanKeysNotReady}});
        co_return;
      }
    }

    if (proving >= kMaxControlProofs) {
      log_line("parallel", "LAN control lane for " + session_id + " refused: " + std::to_string(proving) +
                               " control lanes are being proved already");
      close_lane(*lane);
      continue;
    }
    ++proving;
    spawn(executor, "parallel",
          prove_control_lane(std::move(*lane), cells.cipher, e.host.lane_limits.proof, session_id, proved_tx));
  }
  // Lanes still being proved are closed when their proof ends: nobody takes
  // them any more.
  proved_rx = Receiver<std::optional<transport::OpenedLane>>();

  // 3.
  {
    auto hosts = co_await registry.host.lock();
    if (const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id)) {
      cells.file_lanes = entry->file_lanes;
      cells.host_lanes = entry->host_lanes;
    }
  }
  if (!cells.file_lanes) cells.file_lanes = std::make_shared<transport::FileLaneTable>();
  if (!cells.host_lanes) cells.host_lanes = std::make_shared<transport::VideoLaneTable>();

  // 4.
  cells.files = attach_host_files(e, session_id, cells.can_control, cells.bridge_slot, cells.file_lanes);
  HostBridgeCells bridge_cells{session_id, cells.cipher,     cells.can_control, cells.input,
                               cells.host_lanes, cells.metrics, cells.files};
  auto started = start_host_bridge(e, std::move(*control), bridge_cells);
  if (!started) {
    co_await release_owned_p2p_listener(env, session_id, owner_token);
    emit_all(e, "p2p-host-failed", nlohmann::json{{"session_id", session_id}, {"error", started.error()}});
    co_return;
  }
  StopReceiver stop = started->bridge.stop.subscribe();
  transport::RelayBridge bridge = std::move(started->bridge);
  transport::BridgeSender sender = std::move(started->sender);

  // 5.
  for (;;) {
    std::optional<transport::RelayBridge> previous;
    {
      auto hosts = co_await registry.host.lock();
      sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
      const bool current = entry != nullptr && entry->p2p_listener &&
                           entry->p2p_listener->owner_token() == owner_token && entry->bridge_slot == cells.bridge_slot;
      if (!current) {
        hosts.unlock();
        transport::drop_relay_bridge(std::move(bridge));
        co_return;
      }
      std::optional<AsyncMutex::Guard> slot_guard = entry->bridge_slot->lock.try_lock();
      if (!slot_guard) {
        hosts.unlock();
        co_await yield_once();
        continue;
      }
      entry->bridge_slot->sender = sender;
      auto installed = sessions::take_pending_p2p_handle(*hosts, session_id, owner_token, std::move(bridge));
      if (!installed) {
        entry->bridge_slot->sender.reset();
        slot_guard.reset();
        hosts.unlock();
        transport::drop_relay_bridge(std::move(installed.error()));
        co_return;
      }
      previous = std::move(*installed);
    }
    if (previous) transport::drop_relay_bridge(std::move(*previous));
    break;
  }

  // 6-7.
  auto gate = std::make_shared<transport::HostLaneGate>();
  for (transport::AcceptedLane& lane : early) {
    transport::start_p2p_host_lanes(executor, std::move(lane), direct_inputs(e, session_id, cells, stop, gate));
  }
  early.clear();
  spawn(executor, "parallel",
        watch_p2p_host_control(env, session_id, cells, stop, std::move(lanes), owner_token, gate));

  // 8-9.
  if (e.host.acquire_sleep_inhibitor) {
    if (auto held = e.host.acquire_sleep_inhibitor(session_id); !held) {
      log_line("agent", "sleep inhibitor unavailable: " + held.error());
    }
  }
  if (e.host.capture) co_await host_capture::collect_live_transports(e.host.capture, registry);

  // 10-11.
  if (!e.host_worker) {
    emit_all(e, "p2p-host-ready", nlohmann::json{{"session_id", session_id}});
    co_return;
  }
  auto captured = co_await host_capture::start_native_relay_capture_inner(e.host.capture, registry, session_id, true,
                                                                         true);
  if (!captured) {
    co_await supervision::report_host_capture_failure(*e.sessions->state, session_id, captured.error());
    emit_all(e, "p2p-host-failed", nlohmann::json{{"session_id", session_id}, {"error", captured.error()}});
    co_return;
  }
  emit_all(e, "p2p-host-ready", nlohmann::json{{"session_id", session_id}});
}

}  // namespace kavlud::acceptance
