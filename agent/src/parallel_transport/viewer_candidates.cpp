// The viewer's candidate tasks: connect the candidate's control lane within
// its limits (the relay, or waves of direct attempts over the host's offered
// addresses), then probe it until the host's first frame is shown, and hand
// the live lane over when the candidate is chosen.

#include "parallel_transport/parallel_transport.hpp"

#include "common/log.hpp"
#include "common/result.hpp"
#include "parallel_transport/messages.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane.hpp"
#include "viewer_session/viewer_frames.hpp"
#include "video/display_message.hpp"

#include "kavlud/core/video/packets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlud::parallel_transport {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

using Connected = std::expected<transport::OpenedLane, std::string>;

// What a candidate's task holds: weak handles of the setup and the
// candidate (so that dropping them still ends the task) and copies of the
// shared pieces it works with.
struct CandidateView {
  ContextPtr context;
  std::weak_ptr<ParallelSetup> setup;
  std::weak_ptr<TransportCandidate> candidate;
  std::string mode;
  std::shared_ptr<core::RelayCipher> cipher;
  TransportMetrics metrics;
  std::shared_ptr<std::atomic<bool>> ready;
  WatchReceiver<std::uint8_t> state;
  records::RemoteSession session;
  std::string device_id;
  std::string lane_session;

  [[nodiscard]] bool setup_finished() const {
    SetupPtr held = setup.lock();
    return !held || held->finished.load();
  }
  [[nodiscard]] bool cancelled() const {
    return state.is_closed() || state.get() == static_cast<std::uint8_t>(CandidateState::cancelled);
  }
};

// A wait that a cancellation ends as quietly as its timer.
asio::awaitable<void> pause_quietly(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Completes when the state reads 2, or once the state has no sender.
asio::awaitable<void> await_candidate_cancel(WatchReceiver<std::uint8_t> state) {
  (void)co_await state.wait_for([](std::uint8_t value) { return value == static_cast<std::uint8_t>(CandidateState::cancelled); });
}

// `step` within `limit`, else `late` (the step is dropped, closing what it opened).
asio::awaitable<Connected> within(asio::awaitable<Connected> step, Clock::duration limit, std::string late) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(step) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(std::move(late));
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<Connected> open_relay_step(transport::RelayTarget target, transport::LaneIdentity identity,
                                           std::optional<std::string> token) {
  auto stream = co_await transport::connect_relay(std::move(target), std::move(identity), std::move(token));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  co_return transport::OpenedLane{std::move(*stream), {}};
}

asio::awaitable<Connected> pair_step(transport::LaneStreamPtr stream, Clock::duration limit) {
  transport::LaneLimits limits;
  limits.pairing_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  co_return co_await transport::await_relay_pairing(std::move(stream), limits);
}

// One "control" lane as "initiator", to the host directly or to the relay.
struct SetupTarget {
  bool lan = true;
  std::string address;  // LAN
  std::uint16_t port = 0;
  transport::RelayTarget relay;  // relay
  std::optional<std::string> token;
};

asio::awaitable<Connected> run_relay_setup_timeouts(SetupTarget target, std::string lane_session,
                                                    std::string device, ParallelLimits limits) {
  Connected opened;
  if (target.lan) {
    auto step = transport::open_control_lane(target.address, target.port, lane_session, device, std::string(transport::kRoleInitiator));
    opened = co_await within(std::move(step), limits.lan_connect, "LAN connect timeout");
  } else {
    transport::LaneIdentity identity{lane_session, device, std::string(transport::kRoleInitiator), std::string(transport::kControlLane)};
    auto step = open_relay_step(target.relay, std::move(identity), target.token);
    opened = co_await within(std::move(step), limits.relay_connect, "Relay connect timeout");
  }
  if (!opened) co_return opened;
  const auto pair_limit = target.lan ? limits.lan_accept : limits.relay_peer;
  auto pairing = pair_step(std::move(opened->stream), pair_limit);
  co_return co_await within(std::move(pairing), pair_limit, target.lan ? "LAN accept timeout" : "Relay peer timeout");
}

// One wave of direct attempts, all at once; the first success wins and the
// rest are cancelled. The attempts end with the wave, whatever ends it.
struct Wave {
  explicit Wave(const asio::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::size_t pending = 0;
  std::optional<std::pair<std::size_t, transport::OpenedLane>> winner;
  asio::steady_timer wake;
  void cancel_all(std::optional<std::size_t> except = std::nullopt) {
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (i != except) signals[i]->emit(asio::cancellation_type::terminal);
  }
};

struct WaveGuard {
  std::shared_ptr<Wave> wave;
  ~WaveGuard() { wave->cancel_all(); }
};

asio::awaitable<std::optional<std::pair<std::string, transport::OpenedLane>>> run_lan_wave(const CandidateView& view,
                                                                                const std::vector<std::string>& addresses,
                                                                                std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  auto wave = std::make_shared<Wave>(executor);
  const WaveGuard guard{wave};
  const std::size_t count = std::min(addresses.size(), view.context->limits.lan_wave_addresses);
  for (std::size_t i = 0; i < count; ++i) wave->signals.push_back(std::make_unique<asio::cancellation_signal>());
  wave->pending = count;
  for (std::size_t i = 0; i < count; ++i) {
    SetupTarget target;
    target.address = addresses[i];
    target.port = port;
    asio::co_spawn(executor, run_relay_setup_timeouts(std::move(target), view.lane_session, view.device_id, view.context->limits),
                   asio::bind_cancellation_slot(wave->signals[i]->slot(), [wave, i](std::exception_ptr error, Connected result) {
                     --wave->pending;
                     if (!error && result && !wave->winner) {
                       wave->winner.emplace(i, std::move(*result));
                       wave->cancel_all(i);
                     }
                     if (wave->winner || wave->pending == 0) wave->wake.cancel();
                   }));
  }
  while (!wave->winner && wave->pending > 0) (void)co_await wave->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!wave->winner) co_return std::nullopt;
  const std::size_t won = wave->winner->first;
  transport::OpenedLane lane = std::move(wave->winner->second);
  wave->winner.reset();
  co_return std::pair<std::string, transport::OpenedLane>{addresses[won], std::move(lane)};
}

asio::awaitable<Connected> connect_lan(const CandidateView& view, std::vector<std::string> addresses) {
  std::optional<std::uint16_t> port;
  if (CandidatePtr candidate = view.candidate.lock()) {
    std::lock_guard lock(candidate->endpoint_mutex);
    if (candidate->lan_endpoint) port = candidate->lan_endpoint->port;
  }
  if (!port) co_return std::unexpected(std::string("LAN port is missing"));
  const Clock::time_point deadline = Clock::now() + view.context->limits.lan_deadline;
  for (;;) {
    if (Clock::now() >= deadline || view.setup_finished() || view.cancelled())
      co_return std::unexpected(std::string("LAN unavailable"));
    auto won = co_await run_lan_wave(view, addresses, *port);
    if (won) {
      if (CandidatePtr candidate = view.candidate.lock()) {
        std::lock_guard lock(candidate->endpoint_mutex);
        candidate->lan_endpoint = LanEndpoint{won->first, *port};
      }
      co_return std::move(won->second);
    }
    co_await pause_quietly(view.context->limits.lan_wave_pause);
  }
}

asio::awaitable<Connected> connect_relay_form(const CandidateView& view) {
  const records::RelayInfo& relay = view.session.relay;
  if (!relay.tcp_host) co_return std::unexpected(std::string("Relay is missing"));
  if (!relay.tcp_port) co_return std::unexpected(std::string("Relay port is missing"));
  SetupTarget target;
  target.lan = false;
  target.relay = transport::RelayTarget{*relay.tcp_host, *relay.tcp_port, relay.tcp_tls};
  target.token = relay.join_token;
  co_return co_await run_relay_setup_timeouts(std::move(target), view.lane_session, view.device_id,
                                              view.context->limits);
}

// ---- the probe ----

struct Probe {
  const CandidateView& view;
  transport::LaneStream& lane;
  transport::FrameReaderState reader;
  std::shared_ptr<displays::DisplayGate> gate = std::make_shared<displays::DisplayGate>();
  std::shared_ptr<viewer_session::ViewerDecoderSink> decoder;
  viewer_session::PendingTileFrames fragments;
  bool need_keyframe = true;
  std::optional<std::uint32_t> floor;
  std::optional<ProbeFrame> last_frame;
  std::optional<nlohmann::json> last_display_event;

  Probe(const CandidateView& v, transport::OpenedLane& opened)
      : view(v), lane(*opened.stream), reader(*opened.stream, opened.pending, v.cipher, v.metrics.traffic.get()) {}

  [[nodiscard]] bool screen_locked() const {
    if (!last_display_event || !last_display_event->is_object()) return false;
    const auto locked = last_display_event->find("screen_locked");
    return locked != last_display_event->end() && locked->is_boolean() && locked->get<bool>();
  }

  asio::awaitable<void> on_video(std::vector<std::uint8_t> packet) {
    if (!gate->display_gate_is_ready()) co_return;
    if (core::is_tile_packet(packet)) {
      auto whole = viewer_session::reassemble_tile_fragments(fragments, packet);
      if (!whole) co_return;
      packet = std::move(*whole);
    }
    if (floor) {
      const auto id = core::packet_frame_id(packet);
      if (!id || static_cast<std::uint32_t>(*id - *floor) >= 0x7FFFFFFFu) co_return;
    }
    if (need_keyframe) {
      const auto whole = core::parse_frame_packet(packet);
      if (!(whole && whole->keyframe) && !core::is_full_frame_tile_batch(packet)) co_return;
    }
    if (!decoder) co_return;
    // Decoding runs on the blocking pool, never on the runtime's workers.
    auto decode = [sink = decoder, bytes = std::move(packet)] { return sink->decode_video_packet(bytes); };
    std::optional<viewer_session::DecodedVideoFrame> decoded = co_await view.context->runtime.run_blocking(std::move(decode));
    if (!decoded) co_return;
    // A candidate cancelled while its frame was decoding shows nothing more
    // and reads as ready no more.
    if (view.cancelled()) co_return;
    need_keyframe = false;
    ProbeFrame frame{decoded->width, decoded->height, std::move(decoded->pixels)};
    view.context->services->present_parallel_frame(view.session.id, view.mode, frame, screen_locked());
    last_frame = std::move(frame);
    if (view.metrics.viewer) view.metrics.viewer->video_packets_received.fetch_add(1);
    view.context->services->record_decoder_result(view.metrics);
    if (!view.ready->exchange(true)) {
      nlohmann::json ready = nlohmann::json::object();
      ready["session_id"] = view.session.id;
      ready["mode"] = view.mode;
      if (view.context->events) (void)view.context->events->emit_all("parallel-frame-ready", ready);
    }
  }

  void on_display(const std::vector<std::uint8_t>& payload) {
    if (!viewer_session::is_valid_utf8(payload)) return;
    auto message = video::parse_display_message(payload);
    if (!message) return;
    const auto* list = std::get_if<video::DisplayList>(&*message);
    if (!list) return;
    if (gate->apply_display_list_to_gate(list->active, list->displays, list->screen_locked, list->frame_sequence_floor)) {
      last_frame.reset();
      view.ready->store(false, std::memory_order_release);
      need_keyframe = true;
      if (decoder) decoder->reset_decoder();
      fragments.clear();
    }
    floor = gate->display_gate_frame_floor();
    const std::string text(payload.begin(), payload.end());
    last_display_event = viewer_session::build_relay_display_event(text, view.session.id, floor);
  }

  asio::awaitable<void> on_frame(transport::RelayFrame frame) {
    if (frame.type == transport::FRAME_VIDEO) co_await on_video(std::move(frame.payload));
    else if (frame.type == transport::FRAME_DISPLAY) on_display(frame.payload);
  }

  // Reads until the lane fails; never ends otherwise.
  asio::awaitable<std::expected<void, std::string>> read_branch() {
    for (;;) {
      std::optional<transport::RelayFrame> frame = co_await transport::read_relay_frame(reader);
      if (!frame) {
        view.ready->store(false, std::memory_order_release);
        co_return std::unexpected(std::string("Candidate disconnected"));
      }
      co_await on_frame(std::move(*frame));
    }
  }

  asio::awaitable<std::expected<void, std::string>> write_frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
    const std::vector<std::uint8_t> plain = transport::encode_relay_frame(type, payload);
    const core::FrameBytes sealed = core::encrypt_relay_frame(*view.cipher, plain);
    auto written = co_await lane.write_all(std::span(sealed.data(), sealed.size()));
    if (!written) co_return std::unexpected(std::move(written).error());
    if (view.metrics.traffic) view.metrics.traffic->add_transport_bytes_sent(sealed.size());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> write_tick() {
    KAVLUD_CO_TRY_VOID(co_await write_frame(transport::FRAME_KEEPALIVE, {}));
    const video::DisplayMessage request = video::DisplayListRequest{};
    if (auto bytes = video::build_display_message(request)) KAVLUD_CO_TRY_VOID(co_await write_frame(transport::FRAME_DISPLAY, *bytes));
    if (auto pending = gate->pending_display_selection()) {
      const video::DisplayMessage select = video::SelectDisplay{*pending};
      if (auto bytes = video::build_display_message(select)) KAVLUD_CO_TRY_VOID(co_await write_frame(transport::FRAME_DISPLAY, *bytes));
    }
    if (!last_frame) KAVLUD_CO_TRY_VOID(co_await write_frame(transport::FRAME_KEYFRAME_REQUEST, {}));
    co_return std::expected<void, std::string>{};
  }

  // Ticks and watches the candidate's state; success means "hand over".
  // Writes run whole: only this branch writes, and it is never cancelled
  // while the lane lives on.
  asio::awaitable<std::expected<void, std::string>> control_branch() {
    WatchReceiver<std::uint8_t> state = view.state;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::time_point next_tick = Clock::now();
    for (;;) {
      const auto value = static_cast<CandidateState>(state.get_and_mark_seen());
      if (value == CandidateState::cancelled) co_return std::unexpected(std::string("Candidate cancelled"));
      if (value == CandidateState::hand_over) co_return std::expected<void, std::string>{};
      if (state.is_closed()) co_return std::unexpected(std::string("Setup owner dropped"));
      if (Clock::now() >= next_tick) {
        KAVLUD_CO_TRY_VOID(co_await write_tick());
        next_tick = Clock::now() + view.context->limits.probe_tick;  // late ticks move the schedule
      }
      timer.expires_at(next_tick);
      auto raced = co_await (state.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 0 && !std::get<0>(raced)) co_return std::unexpected(std::string("Setup owner dropped"));
    }
  }
};

asio::awaitable<CandidateResult> run_candidate_probe(const CandidateView& view, transport::OpenedLane opened) {
  Probe probe(view, opened);
  if (auto remembered = view.context->services->lookup_viewer_display(view.session.target_device_id))
    probe.gate->reset_display_gate(remembered);
  else
    probe.gate->reset_display_gate(std::nullopt);
  probe.decoder = view.context->services->make_probe_decoder(view.session.id);
  auto ended = co_await (probe.read_branch() || probe.control_branch());
  std::expected<void, std::string> outcome = ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  const auto rest = probe.reader.decoder.pending();
  CandidateHandover handover{std::vector<std::uint8_t>(rest.begin(), rest.end()),
                             std::move(probe.last_frame),
                             std::move(probe.last_display_event),
                             std::move(opened.stream),
                             view.cipher,
                             view.metrics,
                             probe.gate};
  co_return handover;
}

asio::awaitable<CandidateResult> parallel_transport_setup(std::shared_ptr<CandidateView> view,
                                                          std::vector<std::string> addresses) {
  // No ?: around a co_await: GCC 12 destroys such temporaries twice.
  Connected connected;
  if (view->mode == kModeRelay) {
    connected = co_await connect_relay_form(*view);
  } else {
    connected = co_await connect_lan(*view, std::move(addresses));
  }
  if (!connected) co_return std::unexpected(std::move(connected).error());
  if (view->setup_finished() || view->cancelled()) {
    connected->stream->close();
    co_return std::unexpected(std::string("Setup cancelled"));
  }
  co_return co_await run_candidate_probe(*view, std::move(*connected));
}

asio::awaitable<CandidateResult> run_candidate_setup(std::shared_ptr<CandidateView> view,
                                                     std::vector<std::string> addresses) {
  auto raced = co_await (parallel_transport_setup(view, std::move(addresses)) || await_candidate_cancel(view->state));
  CandidateResult result = raced.index() == 1 ? CandidateResult(std::unexpected(std::string("Setup cancelled")))
                                              : std::move(std::get<0>(raced));
  if (!result) view->ready->store(false, std::memory_order_release);
  co_return result;
}

}  // namespace

void spawn_candidate_setup(const ContextPtr& context, const SetupPtr& setup, const CandidatePtr& candidate,
                           std::vector<std::string> addresses) {
  auto view = std::make_shared<CandidateView>();
  view->context = context;
  view->setup = setup;
  view->candidate = candidate;
  view->mode = candidate->mode;
  view->cipher = candidate->lane_cipher;
  view->metrics = candidate->metrics;
  view->ready = candidate->ready;
  view->state = candidate->watch_state();
  view->session = setup->session;
  view->device_id = setup->device_id;
  view->lane_session = setup->lane_session_id();
  CandidateTaskHandle handle = CandidateTaskHandle::start(
      context->runtime, [view, addresses = std::move(addresses)]() mutable { return run_candidate_setup(view, std::move(addresses)); });
  std::lock_guard lock(candidate->task_mutex);
  candidate->setup_task = std::move(handle);  // an older handle is let go, not aborted
}

}  // namespace kavlud::parallel_transport
