// The host's candidates: the LAN candidate listens, offers its port and
// addresses and admits the viewer's lanes; the relay candidate connects its
// control lane to the relay. A candidate's control lane carries a full host
// transport as soon as it has proved the session keys, before any choice.

#include "parallel_transport/parallel_transport.hpp"

#include "common/log.hpp"
#include "common/result.hpp"
#include "parallel_transport/lan_accept.hpp"
#include "parallel_transport/lane_proof.hpp"
#include "parallel_transport/messages.hpp"
#include "transport/lane.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace kavlud::parallel_transport {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Lanes of one name being proved at once, and lanes being proved in all: a
// peer that knows the session's names cannot make the host hold more.
// Control lanes are counted here; video and file lanes in the lane gate.
constexpr std::size_t kProofsPerLaneName = 2;
constexpr std::size_t kProofsInAll = 24;
constexpr std::chrono::milliseconds kKeyframeWakeInterval{250};

struct ProofCounts {
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> by_lane;  // guarded by mutex
  std::size_t total = 0;                                    // guarded by mutex

  bool claim(const std::string& lane) {
    std::lock_guard lock(mutex);
    std::size_t& mine = by_lane[lane];
    if (mine >= kProofsPerLaneName || total >= kProofsInAll) return false;
    ++mine;
    ++total;
    return true;
  }
  void release(const std::string& lane) {
    std::lock_guard lock(mutex);
    --by_lane[lane];
    --total;
  }
};

struct ProofClaim {
  std::shared_ptr<ProofCounts> counts;
  std::string lane;
  ~ProofClaim() { counts->release(lane); }
};

asio::awaitable<void> await_cancel(WatchReceiver<std::uint8_t> state) {
  (void)co_await state.wait_for([](std::uint8_t value) { return value == static_cast<std::uint8_t>(CandidateState::cancelled); });
}

asio::awaitable<std::expected<void, std::string>> write_ok(transport::LaneStream& stream) {
  static constexpr std::uint8_t kOk[] = {'O', 'K', '\n'};
  co_return co_await stream.write_all(kOk);
}

// A LAN control lane: the reply, the proof, then the bring-up.
asio::awaitable<void> bring_up_lan_control(ContextPtr context, SetupPtr setup, transport::AcceptedLane lane,
                                           std::shared_ptr<ProofCounts> counts) {
  const ProofClaim claim{counts, lane.lane};
  transport::LaneStreamPtr stream = transport::make_plain_lane_stream(std::move(lane.stream));
  // Named, not temporary: GCC 12 mishandles temporary lambdas across a co_await.
  auto body = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    KAVLUD_CO_TRY_VOID(co_await write_ok(*stream));
    std::vector<std::uint8_t> pending;
    KAVLUD_CO_TRY(auto first, co_await prove_lane(*stream, pending, *setup->lan->lane_cipher, context->limits.lane_proof,
                                                 setup->lan->metrics.traffic.get()));
    (void)first;  // the viewer's first tick opens with a keep-alive
    transport::OpenedLane opened{std::move(stream), std::move(pending)};
    co_return co_await start_host_candidate_transport(context, setup, setup->lan, std::move(opened));
  };
  auto result = co_await body();
  if (!result) log_line("parallel", "LAN accept: " + result.error());
}

// A LAN video or file lane of the chosen LAN transport: it joins the
// session only once it has proved its own lane key (start_p2p_host_lanes
// sees to that, within the gate's bound on unproven lanes).
asio::awaitable<void> admit_lan_lane(ContextPtr context, SetupPtr setup, transport::AcceptedLane lane,
                                     std::shared_ptr<transport::HostLaneGate> gate) {
  if (setup->finished.load()) co_return;  // the socket closes with `lane`
  std::optional<StopReceiver> stop;
  {
    std::lock_guard lock(setup->lan->bridge_mutex);
    if (setup->lan->bridge) stop = setup->lan->bridge->stop.subscribe();
  }
  if (!stop) stop = co_await context->services->host_session_stop(setup->session_id());
  if (!stop) co_return;
  HostLaneContext host = context->services->host_lane_context(setup->session_id());
  transport::LaneLimits limits = context->lane_limits;
  limits.proof = context->limits.lane_proof;
  transport::HostDirectLaneInputs inputs{setup->lan->file_lanes, host.video_lanes, setup->lan->lane_cipher,
                              setup->lan->metrics.traffic, host.on_chunk, host.capture, setup->session_id(),
                              std::move(*stop), limits, std::move(gate)};
  transport::start_p2p_host_lanes(context->runtime.executor(), std::move(lane), inputs);
}

asio::awaitable<std::expected<void, std::string>> relay_candidate_work(ContextPtr context, SetupPtr setup) {
  const records::RelayInfo& relay = setup->session.relay;
  if (!relay.tcp_host) co_return std::unexpected(std::string("Relay is missing"));
  if (!relay.tcp_port) co_return std::unexpected(std::string("Relay port is missing"));
  const transport::RelayTarget target{*relay.tcp_host, *relay.tcp_port, relay.tcp_tls};
  transport::LaneIdentity identity{setup->lane_session_id(), setup->device_id, std::string(transport::kRoleTarget), std::string(transport::kControlLane)};
  // Connect and TLS handshake get a bound of their own; the pairing has the
  // relay's 45 s.
  asio::steady_timer timer(co_await asio::this_coro::executor, context->limits.host_relay_connect);
  auto connecting = transport::connect_relay(target, std::move(identity), relay.join_token);
  auto raced = co_await (std::move(connecting) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(std::string("Relay connect timeout"));
  auto stream = std::move(std::get<0>(raced));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  transport::LaneLimits pairing;
  pairing.pairing_timeout = context->limits.relay_peer;
  KAVLUD_CO_TRY(auto paired, co_await transport::await_relay_pairing(std::move(*stream), pairing));
  KAVLUD_CO_TRY(auto first, co_await prove_lane(*paired.stream, paired.pending, *setup->relay->lane_cipher,
                                               context->limits.lane_proof, setup->relay->metrics.traffic.get()));
  (void)first;
  co_return co_await start_host_candidate_transport(context, setup, setup->relay, std::move(paired));
}

}  // namespace

asio::awaitable<void> session_transport_task(ContextPtr context, SetupPtr setup) {
  auto raced = co_await (relay_candidate_work(context, setup) || await_cancel(setup->relay->watch_state()));
  if (raced.index() == 0 && !std::get<0>(raced)) log_line("parallel", "relay: " + std::get<0>(raced).error());
}

asio::awaitable<std::expected<void, std::string>> run_lan_candidate(ContextPtr context, SetupPtr setup) {
  const auto executor = context->runtime.executor();
  spawn(executor, "parallel", session_transport_task(context, setup));
  auto offer = transport::open_p2p_listener(executor, context->advertised_addresses);
  if (!offer) co_return std::unexpected(std::move(offer).error());
  auto cancelled = [&] {
    return setup->finished.load() || setup->lan->current_state() == CandidateState::cancelled;
  };
  if (cancelled()) co_return std::expected<void, std::string>{};  // the listener closes here
  const std::uint16_t port = offer->port;
  const std::vector<std::string> addresses = offer->addresses;
  transport::P2pAcceptRules rules;
  rules.session = setup->lane_session_id();
  rules.viewer_device = setup->session.initiator_device_id;
  rules.limits = context->lane_limits;
  transport::P2pListenerHandle loop = start_lan_accept_loop(executor, std::move(offer->listener), std::move(rules), context->admission);
  Receiver<transport::AcceptedLane> lanes = std::move(loop.accepted_lanes);
  {
    std::lock_guard lock(setup->offer_mutex);
    setup->offer_payload = nlohmann::json::object();
    setup->offer_payload["port"] = port;
    setup->offer_payload["addresses"] = addresses;
  }
  {
    std::lock_guard lock(setup->accept_loop_mutex);
    if (cancelled()) {
      stop_accept_loop(std::move(loop));
      co_return std::expected<void, std::string>{};
    }
    setup->accept_loop = std::move(loop);  // replacing (and so stopping) an older one
  }
  auto counts = std::make_shared<ProofCounts>();
  auto lane_gate = std::make_shared<transport::HostLaneGate>(
      transport::HostLaneGateLimits{kProofsPerLaneName, kProofsInAll, kKeyframeWakeInterval});
  for (;;) {
    std::optional<transport::AcceptedLane> lane = co_await lanes.receive();
    if (!lane) break;
    if (setup->finished.load()) break;
    // Only the session's viewer may open its lanes.
    if (lane->device != setup->session.initiator_device_id) continue;
    if (lane->lane == transport::kControlLane) {
      if (setup->selected.load() || candidate_ready(*setup->lan, "target")) continue;
      if (!counts->claim(lane->lane)) continue;
      spawn(executor, "parallel", bring_up_lan_control(context, setup, std::move(*lane), counts));
      continue;
    }
    if (!setup->selected.load() || setup->selected_mode.load() != static_cast<std::uint8_t>(SelectedMode::lan)) continue;
    spawn(executor, "parallel", admit_lan_lane(context, setup, std::move(*lane), lane_gate));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> start_host_candidate_transport(ContextPtr context, SetupPtr setup,
                                                                                 CandidatePtr candidate,
                                                                                 transport::OpenedLane lane) {
  ParallelServices& services = *context->services;
  const std::string& session_id = setup->session_id();
  auto step = co_await setup->step_lock.lock();
  auto gone = [&] {
    return setup->finished.load() || setup->selected.load() ||
           candidate->current_state() == CandidateState::cancelled;
  };
  if (gone()) co_return std::unexpected(std::string("Setup cancelled"));
  // Two proved control lanes of one candidate: the first one carries it.
  if (candidate_ready(*candidate, "target")) co_return std::unexpected(std::string("Candidate already connected"));
  auto superseded = co_await services.check_transport_superseded(session_id);
  if (!superseded) co_return std::unexpected(std::move(superseded).error());
  if (!co_await services.host_session_exists(session_id)) co_return std::unexpected(std::string("Host ended"));
  HostCandidateLane host_lane{std::move(lane.stream), std::move(lane.pending), candidate->lane_cipher,
                              candidate->capture_hub, candidate->metrics};
  KAVLUD_CO_TRY(auto started, co_await services.start_host_transport(session_id, std::move(host_lane)));
  if (gone()) {
    transport::drop_relay_bridge(std::move(started.bridge));
    co_return std::expected<void, std::string>{};
  }
  co_await transport::install_bridge_sender(candidate->relay_handle, std::move(started.sender));
  std::optional<transport::RelayBridge> previous;
  {
    std::lock_guard lock(candidate->bridge_mutex);
    if (gone()) {
      previous = std::move(started.bridge);
    } else {
      previous.swap(candidate->bridge);
      candidate->bridge = std::move(started.bridge);
    }
  }
  if (previous) transport::drop_relay_bridge(std::move(*previous));
  if (gone()) co_return std::expected<void, std::string>{};
  co_await services.collect_live_transports();
  if (auto held = services.acquire_session_sleep_inhibitor(session_id); !held)
    log_line("agent", "sleep inhibitor unavailable: " + held.error());
  if (!setup->capture_started.exchange(true)) spawn(context->runtime, "parallel", start_setup_capture(context, setup));
  services.bump_wake_counter();
  co_return std::expected<void, std::string>{};
}

}  // namespace kavlud::parallel_transport
