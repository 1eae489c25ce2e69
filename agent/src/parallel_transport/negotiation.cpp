// Creating a setup, the negotiation over signaling (offer, select, ack), the
// host's commit and the driver with its time limit.

#include "parallel_transport/parallel_transport.hpp"

#include "api/endpoints.hpp"
#include "api/requests.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "parallel_transport/messages.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace kavlud::parallel_transport {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHoldPermission = "permission";

namespace {

asio::awaitable<void> pause(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void emit(const ParallelContext& context, std::string_view event, const nlohmann::json& payload) {
  if (context.events) (void)context.events->emit_all(event, payload);
}

asio::awaitable<void> confirm_committed_session(ContextPtr context, std::string session_id) {
  co_await context->services->confirm_session_active(session_id);
}

asio::awaitable<void> begin_logged(ContextPtr context, std::string session_id) {
  auto begun = co_await begin_parallel_transport(context, session_id);
  if (!begun) log_line("parallel", begun.error());
}

asio::awaitable<void> host_setup_task(ContextPtr context, SetupPtr setup) {
  auto result = co_await run_lan_candidate(context, setup);
  if (!result) log_line("parallel", "host setup: " + result.error());
}

// The host's commit of the candidate the viewer selected, under the step lock.
asio::awaitable<std::expected<void, std::string>> commit_candidate(ContextPtr context, SetupPtr setup,
                                                                   CandidatePtr candidate, std::string mode) {
  auto step = co_await setup->step_lock.lock();
  if (setup->finished.load()) co_return std::unexpected(std::string("Setup cancelled"));
  auto superseded = co_await context->services->check_transport_superseded(setup->session_id());
  if (!superseded) co_return std::unexpected(std::move(superseded).error());
  if (setup->selected.load()) {
    CandidatePtr chosen = selected_candidate(*setup);
    if (chosen && chosen->mode == mode) co_return co_await send_parallel_transport_message(context, setup, "ack", mode);
    co_return std::unexpected(std::string("Transport already selected"));
  }
  if (!candidate_ready(*candidate, "target")) co_return std::unexpected(std::string("Candidate not ready"));
  std::optional<transport::RelayBridge> bridge;
  {
    std::lock_guard lock(candidate->bridge_mutex);
    bridge.swap(candidate->bridge);
  }
  if (!bridge) co_return std::unexpected(std::string("Candidate lost"));
  if (bridge->report_closure) bridge->report_closure->store(true);
  StopReceiver lanes_stop = bridge->stop.subscribe();

  HostTransportInstall install{std::move(*bridge), candidate->relay_handle, candidate->file_lanes,
                               candidate->capture_hub, candidate->metrics, mode};
  std::optional<transport::RelayBridge> refused = co_await context->services->install_host_transport(setup->session_id(),
                                                                                           std::move(install));
  if (refused) {
    transport::drop_relay_bridge(std::move(*refused));
    co_return std::unexpected(std::string("Host ended"));
  }
  setup->selected_mode.store(static_cast<std::uint8_t>(mode == kModeLan ? SelectedMode::lan : SelectedMode::relay));
  setup->selected.store(true);
  if (mode == kModeRelay) {
    cancel_candidate(*setup->lan);
    std::optional<transport::P2pListenerHandle> loop;
    {
      std::lock_guard lock(setup->accept_loop_mutex);
      loop.swap(setup->accept_loop);
    }
    if (loop) stop_accept_loop(std::move(*loop));
    co_await start_session_lanes(context, setup, candidate, std::move(lanes_stop));
  } else {
    cancel_candidate(*setup->relay);
  }
  co_await context->services->collect_live_transports();
  auto acked = co_await send_parallel_transport_message(context, setup, "ack", mode);
  // "active" only once the ack is on its way: a commit whose ack could not
  // be queued leaves the viewer to repeat its select, which answers again.
  if (acked) spawn(context->runtime, "parallel", confirm_committed_session(context, setup->session_id()));
  nlohmann::json active = nlohmann::json::object();
  active["session_id"] = setup->session_id();
  active["mode"] = mode;
  active["role"] = "target";
  emit(*context, "parallel-transport-active", active);
  co_return acked;
}

asio::awaitable<void> time_out(ContextPtr context, SetupPtr setup) {
  finish_parallel_setup(*setup);
  nlohmann::json failed = nlohmann::json::object();
  failed["session_id"] = setup->session_id();
  failed["error"] = std::string(kSelectionFailed);
  emit(*context, "parallel-transport-failed", failed);
  if (!setup->is_target()) co_return;
  auto client = co_await context->services->api_client();
  if (!client) co_return;
  api::SessionStatusUpdate update{"failed", std::nullopt, std::string("connection_timeout")};
  (void)co_await api::patch_session(*client, setup->session_id(), std::move(update));
}

}  // namespace

std::string new_setup_id() {
  const std::string hex = api::new_poll_value();  // 32 hex digits of a version-4 UUID
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

asio::awaitable<std::expected<bool, std::string>> begin_parallel_transport(ContextPtr context,
                                                                            std::string session_id) {
  if (SetupPtr existing = context->registry->find(session_id)) {
    if (existing->finished.load()) co_return std::unexpected(std::string("Connection already ended"));
    co_return true;
  }
  ParallelServices& services = *context->services;
  for (int attempt = 0; attempt < context->limits.agreement_attempts; ++attempt) {
    const std::optional<bool> agreed = co_await services.parallel_transport_negotiated(session_id);
    if (agreed) {
      if (!*agreed) co_return false;
      break;
    }
    co_await pause(context->limits.agreement_pause);
  }
  const std::optional<bool> agreed = co_await services.parallel_transport_negotiated(session_id);
  if (!agreed || !*agreed) co_return false;

  auto found = co_await services.find_session_with_role(session_id);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto [record, role] = std::move(*found);
  std::optional<SessionCrypto> crypto = co_await services.session_crypto(role, session_id);
  if (!crypto || !crypto->key_exchange) co_return std::unexpected(std::string("Session already ended"));
  std::shared_ptr<core::RelayCipher> keys;
  {
    std::lock_guard lock(crypto->key_exchange->mutex);
    keys = crypto->key_exchange->session.cipher;
  }
  if (!keys) co_return std::unexpected(std::string("Session encryption keys are not ready"));
  std::optional<std::string> device = co_await services.registered_device_id();
  if (!device) co_return std::unexpected(std::string("Device is not registered"));

  const bool target = role == "target";
  std::optional<std::string> setup_id;
  if (target) setup_id = new_setup_id();
  // The host's candidates count on the session's own metrics; each of the
  // viewer's gets its own, so the loser's probe never shows in the session.
  TransportMetrics lan_metrics = target ? crypto->metrics : services.clone_metrics_for_candidate(crypto->metrics);
  TransportMetrics relay_metrics = target ? crypto->metrics : services.clone_metrics_for_candidate(crypto->metrics);
  auto lan = setup_parallel_lane(std::string(kModeLan), *keys, std::move(lan_metrics));
  if (!lan) co_return std::unexpected(std::move(lan).error());
  auto relay = setup_parallel_lane(std::string(kModeRelay), *keys, std::move(relay_metrics));
  if (!relay) co_return std::unexpected(std::move(relay).error());

  auto setup = std::make_shared<ParallelSetup>(std::move(record), role, std::move(*device), std::move(*lan),
                                               std::move(*relay), std::move(setup_id));
  setup->selection_allowed.store(role == "initiator" && !services.is_viewer_sas_visible(session_id));
  auto [registered, inserted] = context->registry->insert(setup);
  if (!inserted) co_return true;  // a concurrent call won; its setup stays

  if (target) {
    spawn(context->runtime, "parallel", host_setup_task(context, setup));
  } else {
    spawn_candidate_setup(context, setup, setup->relay, {});
  }
  spawn(context->runtime, "parallel", drive_parallel_setup(context, setup));
  co_return true;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> start_parallel_transport(ContextPtr context,
                                                                                      std::string session_id) {
  auto begun = co_await begin_parallel_transport(std::move(context), std::move(session_id));
  if (!begun) co_return std::unexpected(std::move(begun).error());
  co_return nlohmann::json(*begun);
}

void on_session_crypto_ready(const ContextPtr& context, const nlohmann::json& payload) {
  if (!payload.is_object()) return;
  const auto session = payload.find("session_id");
  const bool has_session = session != payload.end() && session->is_string();
  const auto replaced = payload.find("peer_replaced");
  if (replaced != payload.end() && replaced->is_boolean() && replaced->get<bool>()) {
    context->registry->remove(has_session ? std::optional<std::string>(session->get<std::string>()) : std::nullopt);
  }
  const auto parallel = payload.find("parallel_transport_v1");
  if (parallel != payload.end() && parallel->is_boolean() && parallel->get<bool>() && has_session)
    spawn(context->runtime, "parallel", begin_logged(context, session->get<std::string>()));
}

void on_parallel_transport_message(const ContextPtr& context, const nlohmann::json& payload) {
  nlohmann::json event = payload;
  if (payload.is_string()) {
    event = json::parse_passed_on(payload.get<std::string>());
    if (event.is_discarded()) return;
  }
  spawn(context->runtime, "parallel", handle_parallel_transport_message(context, std::move(event)));
}

asio::awaitable<std::expected<void, std::string>> send_parallel_transport_message(ContextPtr context, SetupPtr setup,
                                                                                   std::string phase,
                                                                                   std::optional<std::string> mode,
                                                                                   std::optional<std::string> hold) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(setup->setup_id_mutex);
    id = setup->setup_id;
  }
  if (!id) co_return std::unexpected(std::string("No transport offer received"));
  nlohmann::json offer;
  {
    std::lock_guard lock(setup->offer_mutex);
    offer = setup->offer_payload;
  }
  std::optional<std::string_view> mode_view;
  if (mode) mode_view = *mode;
  std::optional<std::string_view> hold_view;
  if (hold) hold_view = *hold;
  nlohmann::json message = build_parallel_message(offer, *id, phase, mode_view, hold_view);
  co_return co_await context->services->send_session_signal(setup->session_id(), setup->device_id,
                                                             std::string(kConnectedMessage), std::move(message));
}

asio::awaitable<void> handle_parallel_transport_message(ContextPtr context, nlohmann::json event) {
  const std::optional<ParallelMessage> message = read_parallel_message(event);
  if (!message) co_return;
  SetupPtr setup = context->registry->find(message->session_id);
  if (!setup || setup->finished.load()) co_return;

  if (message->phase == kPhaseOffer && setup->role == "initiator") {
    {
      std::lock_guard lock(setup->setup_id_mutex);
      if (setup->setup_id && *setup->setup_id != message->id) co_return;
      setup->setup_id = message->id;  // the viewer follows the first offer it sees
    }
    // The host's capture waits for its user in the desktop's sharing
    // dialog: the selection clock waits too, a while past each such offer.
    const std::int64_t hold_until =
        message->hold == kHoldPermission
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                  (Clock::now() + 10 * context->limits.driver_period).time_since_epoch())
                  .count()
            : 0;
    setup->host_permission_hold_until.store(hold_until);
    std::size_t skipped = 0;
    std::vector<std::string> addresses =
        dialable_lan_addresses(message->addresses, context->limits.lan_wave_addresses, &skipped);
    if (message->port && !addresses.empty() && !setup->offer_started.exchange(true)) {
      if (skipped > 0)
        log_line("parallel", fmt::format("{} offered addresses are not private IPv4 literals and are not dialled",
                                         skipped));
      {
        std::lock_guard lock(setup->lan->endpoint_mutex);
        setup->lan->lan_endpoint = LanEndpoint{"", *message->port};
      }
      spawn_candidate_setup(context, setup, setup->lan, std::move(addresses));
    }
    co_return;
  }

  {
    std::lock_guard lock(setup->setup_id_mutex);
    if (!setup->setup_id || *setup->setup_id != message->id) co_return;
  }
  if (!message->mode) co_return;
  CandidatePtr candidate = candidate_by_mode(*setup, *message->mode);
  if (!candidate) co_return;

  std::expected<void, std::string> result;
  if (message->phase == kPhaseSelect && setup->is_target()) {
    result = co_await commit_candidate(context, setup, candidate, *message->mode);
  } else if (message->phase == kPhaseAck && setup->role == "initiator") {
    CandidatePtr chosen = selected_candidate(*setup);
    if (!chosen || chosen->mode != *message->mode) co_return;
    result = co_await activate_selected_transport(context, setup, chosen);
  } else {
    co_return;
  }
  if (result) co_return;
  log_line("parallel", fmt::format("promotion {}: {}", setup->session_id(), result.error()));
  if (setup->role == "initiator" && !setup->finished.load()) {
    finish_parallel_setup(*setup);
    nlohmann::json failed = nlohmann::json::object();
    failed["session_id"] = setup->session_id();
    failed["error"] = result.error();
    emit(*context, "parallel-transport-failed", failed);
  }
}

asio::awaitable<void> drive_parallel_setup(ContextPtr context, SetupPtr setup) {
  ParallelServices& services = *context->services;
  const std::string& session_id = setup->session_id();
  // The selection clock starts once selection is allowed: the time a user
  // spends comparing the SAS does not count against the transport.
  std::optional<Clock::time_point> clock_start;
  for (;;) {
    co_await pause(context->limits.driver_period);
    if (setup->finished.load()) co_return;
    if (setup->is_target()) {
      auto superseded = co_await services.check_transport_superseded(session_id);
      if (!superseded) {
        context->registry->remove(session_id);
        co_return;
      }
    }
    if (!co_await services.session_registered(setup->role, session_id)) {
      context->registry->remove(session_id);
      co_return;
    }
    if (setup->selected.load()) continue;
    const bool blocked = setup->is_target()
                             ? services.host_selection_blocked(session_id)
                             : !setup->selection_allowed.load() || services.is_viewer_sas_visible(session_id);
    const Clock::time_point now = Clock::now();
    // While the host's capture waits for its user's answer in the sharing
    // dialog, no side counts the selection time: the answer may take up to
    // the portal's own limit.
    const bool permission_hold =
        setup->is_target() ? services.host_capture_awaiting_permission()
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() <
                                 setup->host_permission_hold_until.load();
    if (permission_hold) clock_start.reset();
    if (!blocked && !permission_hold && !clock_start) clock_start = now;
    if (clock_start && now - *clock_start > context->limits.selection_limit) {
      co_await time_out(context, setup);
      co_return;
    }
    if (setup->is_target()) {
      // A named argument: a temporary built in a conditional inside the
      // co_await is destroyed twice by this compiler.
      std::optional<std::string> hold;
      if (permission_hold) hold = std::string(kHoldPermission);
      (void)co_await send_parallel_transport_message(context, setup, std::string(kPhaseOffer), std::nullopt,
                                                     std::move(hold));
      continue;
    }
    if (blocked) continue;
    std::uint8_t choice = setup->selected_mode.load();
    if (choice == 0) {
      if (setup->lan->ready->load(std::memory_order_acquire))
        choice = static_cast<std::uint8_t>(SelectedMode::lan);
      else if (setup->relay->ready->load(std::memory_order_acquire))
        choice = static_cast<std::uint8_t>(SelectedMode::relay);
      // A recorded choice never changes.
      std::uint8_t none = 0;
      if (choice != 0 && !setup->selected_mode.compare_exchange_strong(none, choice)) choice = none;
    }
    if (choice == 0) continue;
    const std::string mode(mode_text(static_cast<SelectedMode>(choice)));
    (void)co_await send_parallel_transport_message(context, setup, std::string(kPhaseSelect), mode);
  }
}

asio::awaitable<void> start_setup_capture(ContextPtr context, SetupPtr setup) {
  if (setup->finished.load()) co_return;
  auto started = co_await context->services->start_native_relay_capture(setup->session_id(), true, true);
  if (started) co_return;
  log_line("parallel", "capture: " + started.error());
  // A capture that cannot start ends the session with its reason, and the
  // host's window shows the error, instead of a silent session whose
  // supervisor starts the capture again (and, on Wayland, asks the user
  // again in the sharing dialog).
  // The window hears it first: the service's end of the session follows.
  const bool ends = co_await context->services->capture_failure_ends_session(setup->session_id(), started.error());
  if (ends) {
    nlohmann::json stopped = nlohmann::json::object();
    stopped["session_id"] = setup->session_id();
    stopped["error"] = started.error();
    emit(*context, "relay-capture-stopped", stopped);
    co_await context->services->report_capture_failure(setup->session_id(), started.error());
  }
  setup->capture_started.store(false);
}

asio::awaitable<void> start_session_lanes(ContextPtr context, SetupPtr setup, CandidatePtr relay_candidate,
                                          StopReceiver stop) {
  const records::RelayInfo& relay = setup->session.relay;
  if (!relay.tcp_host || !relay.tcp_port) co_return;
  const transport::RelayTarget target{*relay.tcp_host, *relay.tcp_port, relay.tcp_tls};
  auto token = std::make_shared<transport::JoinTokenSlot>();
  token->token = relay.join_token;
  context->services->watch_session_record(stop, setup->session_id(), "target", token);
  HostLaneContext host = context->services->host_lane_context(setup->session_id());
  transport::SessionLaneInputs inputs{setup->lane_session_id(), setup->device_id, relay_candidate->lane_cipher,
                           relay_candidate->metrics.traffic, stop, context->lane_limits};
  const auto executor = context->runtime.executor();
  transport::start_relay_video_lanes(executor, target, inputs, token, host.video_lanes, host.capture);
  transport::start_relay_file_lanes(executor, target, inputs, "target", token, relay_candidate->file_lanes, host.on_chunk);
  co_return;
}

}  // namespace kavlud::parallel_transport
