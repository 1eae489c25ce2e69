#include "host_session/host_capture_threads.hpp"

#include "common/log.hpp"
#include "common/named_thread.hpp"
#include "common/runtime.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <system_error>
#include <utility>

namespace kavlud::host_session {

std::vector<std::uint8_t> encode_cursor_update(const CursorUpdate& update) {
  // In the record's member order; numbers in their shortest round-trip form
  // (0 as 0.0).
  nlohmann::ordered_json value;
  value["x"] = update.x;
  value["y"] = update.y;
  value["kind"] = update.kind;
  value["visible"] = update.visible;
  const std::string text = value.dump();
  return {text.begin(), text.end()};
}

namespace {

// True, or no sender left: either way nobody will ever ask again.
bool stop_or_orphaned(const StopReceiver& stop) { return stop.get() || stop.is_closed(); }

}  // namespace

void run_cursor_poll(const CursorPollInputs& inputs, StopReceiver session_stop, StopReceiver thread_stop) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
  } catch (const std::exception& error) {
    log_line("cursor-poll", std::string("cursor poll runtime: ") + error.what());
    return;
  }
  std::optional<CursorUpdate> last_sent;
  for (;;) {
    if (stop_or_orphaned(session_stop) || stop_or_orphaned(thread_stop)) break;
    const CursorCaptureArea area = inputs.source->capture_area();
    if (area.width != 0 && area.height != 0) {
      std::optional<CursorUpdate> update = inputs.source->poll(area);
      if (update && update != last_sent) {
        transport::RelayFrameBytes frame =
            transport::encode_relay_frame(transport::FRAME_CURSOR, encode_cursor_update(*update));
        // Not waiting for room: a full queue drops this update, and the
        // pointer is sent again when it next moves.
        const auto sent = transport::send_relay_packet_blocking(*runtime, inputs.slot, std::move(frame));
        if (sent && inputs.cursor_updates_sent) inputs.cursor_updates_sent->fetch_add(1, std::memory_order_relaxed);
        last_sent = std::move(update);
      }
    }
    // The pause doubles as the wait for the session's stop.
    const auto woke = session_stop.wait_for_blocking([](bool stop) { return stop; }, inputs.limits.pause);
    if (woke || woke.error() == WatchWaitError::closed) break;
  }
}

boost::asio::awaitable<void> run_host_control_loop(HostControlLoopStart start, HostControlInputs inputs) {
  // The stream and the pending bytes live in this frame for the loop's life.
  std::shared_ptr<transport::LaneStream> stream = start.read_half.stream;
  const std::vector<std::uint8_t> pending = std::move(start.pending);
  transport::FrameReaderState reader(*stream, pending, start.cipher, nullptr);
  inputs.links.bridge = start.slot;
  inputs.relay_closed_once = start.closure_pending;
  inputs.relay_closed_reporting = start.report_closure;
  StopReceiver stop = std::move(start.stop);
  StopSender stop_sender = std::move(start.stop_sender);
  co_await relay_host_control_loop(reader, std::move(stop), std::move(stop_sender), std::move(inputs));
}

std::expected<HostCaptureThreads, std::string> start_host_capture_threads(boost::asio::any_io_executor executor,
                                                                          HostCaptureThreadsInputs inputs) {
  auto report_closure = std::make_shared<std::atomic<bool>>(inputs.report_closure);
  auto lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<transport::LaneStream> connection(std::move(inputs.connection));
  ControlConnectionHalves read_half{connection, lock};
  std::shared_ptr<CaptureLaneSink> write_half =
      make_stream_capture_lane_sink(std::move(connection), inputs.send_cipher, lock);

  CaptureSubscriber subscriber = subscribe_capture_hub(*inputs.hub);
  // The session's first frame is a full refresh.
  inputs.signals->keyframe_requested.store(true, std::memory_order_release);
  video::bump_wake_counter(inputs.signals->wake);

  auto [sender, receiver] = transport::make_bridge_queue();
  transport::RelayHandle slot = transport::make_relay_handle();
  slot->sender = sender;  // nobody else knows the slot yet
  auto [stop, stop_rx] = make_stop_signal();

  if (inputs.hooks.start_clipboard) {
    auto started = inputs.hooks.start_clipboard(sender, stop_rx);
    if (!started) {
      leave_capture_hub(*inputs.hub, subscriber->id);
      return std::unexpected(std::move(started.error()));
    }
  }
  auto closure_pending = std::make_shared<std::atomic<bool>>(true);

  if (inputs.hooks.spawn_file_worker) inputs.hooks.spawn_file_worker(slot, stop_rx);

  NamedThread cursor_thread;
  if (inputs.cursor) {
    CursorPollInputs poll{slot, inputs.cursor, inputs.cursor_updates_sent, inputs.cursor_limits};
    try {
      cursor_thread = NamedThread("kavlud-cursor-poll",
                                  [poll = std::move(poll), session_stop = stop_rx](StopReceiver own_stop) mutable {
                                    run_cursor_poll(poll, std::move(session_stop), std::move(own_stop));
                                  });
    } catch (const std::system_error& error) {
      log_line("relay", std::string("cursor poll thread not started; no cursor updates: ") + error.what());
    }
  }

  HostCaptureWriterInputs writer;
  writer.hub = inputs.hub;
  writer.subscriber = subscriber;
  writer.signals = inputs.signals;
  writer.counters = inputs.counters;
  writer.offer_video = std::move(inputs.offer_video);
  writer.lane = std::move(write_half);
  writer.bridge = std::move(receiver);
  writer.stop_sender = stop;
  writer.stop = stop_rx;
  writer.closed =
      RelayClosedReport{std::move(inputs.emit_relay_closed), inputs.session_id, closure_pending, report_closure};
  writer.limits = inputs.writer_limits;
  // On a strand of its own: the writer's branches share its state.
  spawn(executor, "relay", run_host_capture_writer(std::move(writer)));

  if (inputs.hooks.spawn_control_loop) {
    HostControlLoopStart control{
        std::move(read_half), slot, report_closure, closure_pending, stop, stop_rx, std::move(inputs.pending),
        inputs.send_cipher};
    inputs.hooks.spawn_control_loop(executor, std::move(control));
  }

  transport::StopOnDestroy stop_on_destroy(stop);
  transport::RelayBridge bridge{std::move(report_closure), std::move(stop), std::move(closure_pending),
                                std::move(cursor_thread), std::move(stop_on_destroy)};
  return HostCaptureThreads{std::move(bridge), std::move(sender)};
}

}  // namespace kavlud::host_session
