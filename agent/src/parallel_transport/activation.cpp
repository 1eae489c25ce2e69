// The viewer's activation of the candidate the host acknowledged: the
// candidate's task hands its live lane over, the relay viewer starts on it,
// the session's viewer entry takes the candidate's handles, the other
// candidate is cancelled and the remaining lanes are opened.

#include "parallel_transport/parallel_transport.hpp"

#include "parallel_transport/messages.hpp"

namespace kavlud::parallel_transport {
namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> activate_selected_transport(ContextPtr context, SetupPtr setup,
                                                                              CandidatePtr candidate) {
  ParallelServices& services = *context->services;
  const std::string session_id = setup->session_id();
  auto step = co_await setup->step_lock.lock();
  if (setup->finished.load() || !setup->selection_allowed.load() || services.is_viewer_sas_visible(session_id))
    co_return std::unexpected(std::string("Setup not selectable"));
  if (setup->selected.load()) co_return std::expected<void, std::string>{};

  std::optional<CandidateTaskHandle> task;
  {
    std::lock_guard lock(candidate->task_mutex);
    task.swap(candidate->setup_task);
  }
  if (!task) co_return std::unexpected(std::string("Candidate already consumed"));
  candidate->state.set(static_cast<std::uint8_t>(CandidateState::hand_over));
  CandidateResult handed = co_await task->join();
  if (!handed) co_return std::unexpected(std::move(handed).error());
  CandidateHandover handover = std::move(*handed);
  if (setup->finished.load()) co_return std::unexpected(std::string("Setup cancelled"));

  services.bind_viewer_connection(session_id, candidate->relay_handle);
  if (handover.last_display_event && handover.last_display_event->is_object()) {
    nlohmann::json display = std::move(*handover.last_display_event);
    const auto locked = display.find("screen_locked");
    services.set_viewer_screen_locked(session_id, locked != display.end() && locked->is_boolean() && locked->get<bool>());
    display["session_id"] = session_id;
    display["sessionId"] = session_id;
    if (context->events) (void)context->events->emit_all("relay-display", display);
  }
  if (handover.last_frame && handover.gate) {
    const std::uint64_t generation = handover.gate->display_gate_generation();
    (void)handover.gate->present_if_current(generation, std::move(*handover.last_frame), [&](ProbeFrame frame) {
      services.present_viewer_frame(session_id, std::move(frame));
    });
  }

  viewer_session::RelayViewerStart start;
  start.events = context->events;
  start.leftover = std::move(handover.received);
  start.session_id = session_id;
  start.control = std::move(handover.lane);
  start.bridge = candidate->relay_handle;
  start.cipher = handover.cipher;
  start.metrics = handover.metrics.traffic;
  start.counters = handover.metrics.viewer ? handover.metrics.viewer : std::make_shared<viewer_session::ViewerCounters>();
  start.gate = handover.gate;
  start.video_sender = candidate->video_sender;
  start.hooks = services.relay_viewer_hooks(session_id);
  auto started = co_await viewer_session::start_relay_viewer_thread(std::move(start));
  if (!started) co_return std::unexpected(std::move(started).error());
  StopReceiver viewer_stop = started->stop.subscribe();

  ViewerTransportInstall install{std::move(*started), candidate->relay_handle, handover.gate, candidate->file_lanes,
                                 candidate->video_sender, candidate->metrics, candidate->mode};
  std::optional<transport::RelayBridge> refused = co_await services.install_viewer_transport(session_id, std::move(install));
  if (refused) {
    transport::drop_relay_bridge(std::move(*refused));
    co_return std::unexpected(std::string("Viewer ended"));
  }
  setup->selected.store(true);
  cancel_candidate(candidate->mode == kModeLan ? *setup->relay : *setup->lan);

  std::optional<transport::ReconnectSender> reconnect = co_await services.viewer_reconnect_signal(session_id);
  if (!reconnect) reconnect = transport::make_reconnect_signal().first;  // nothing fires it
  const std::string lane_session = setup->lane_session_id();
  transport::SessionLaneInputs inputs{lane_session, setup->device_id, candidate->lane_cipher, candidate->metrics.traffic,
                           viewer_stop, context->lane_limits};
  const transport::ViewerVideoInputs video{candidate->relay_handle, candidate->video_sender};
  const auto executor = context->runtime.executor();
  if (candidate->mode == kModeLan) {
    std::optional<LanEndpoint> endpoint;
    {
      std::lock_guard lock(candidate->endpoint_mutex);
      endpoint = candidate->lan_endpoint;
    }
    // The endpoint's host is one of the filtered offered addresses.
    if (endpoint && !endpoint->host.empty()) {
      transport::start_p2p_video_lanes(executor, endpoint->host, endpoint->port, inputs, video, *reconnect);
      transport::start_p2p_file_lanes(executor, endpoint->host, endpoint->port, inputs, candidate->file_lanes,
                           services.viewer_file_chunk_handler(session_id));
    }
  } else {
    const records::RelayInfo& relay = setup->session.relay;
    if (relay.tcp_host && relay.tcp_port) {
      auto token = std::make_shared<transport::JoinTokenSlot>();
      token->token = relay.join_token;
      services.watch_session_record(viewer_stop, session_id, "initiator", token);
      const transport::RelayTarget target{*relay.tcp_host, *relay.tcp_port, relay.tcp_tls};
      transport::start_relay_viewer_video_lanes(executor, target, inputs, token, video, *reconnect);
      transport::start_relay_file_lanes(executor, target, inputs, "initiator", token, candidate->file_lanes,
                             services.viewer_file_chunk_handler(session_id));
    }
  }
  nlohmann::json active = nlohmann::json::object();
  active["session_id"] = session_id;
  active["mode"] = candidate->mode;
  active["role"] = "initiator";
  if (context->events) (void)context->events->emit_all("parallel-transport-active", active);
  co_return std::expected<void, std::string>{};
}

}  // namespace kavlud::parallel_transport
