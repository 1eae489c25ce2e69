#include "viewer_session/viewer_thread.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "transport/app_relay.hpp"
#include "transport/display_frames.hpp"
#include "transport/frame.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace kavlud::viewer_session {

namespace asio = boost::asio;

void run_relay_viewer_thread(const RelayViewerLoop& loop) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
  } catch (const std::exception& error) {
    log_line("relay-viewer", std::string("relay viewer runtime: ") + error.what());
    return;
  }
  boost::asio::awaitable<void> task = loop();
  runtime->block_on(std::move(task));
}

std::expected<NamedThread, std::string> spawn_relay_viewer_thread(RelayViewerLoop loop) {
  try {
    return NamedThread("kavlud-relay-viewer",
                       [loop = std::move(loop)](StopReceiver) { run_relay_viewer_thread(loop); });
  } catch (const std::system_error& error) {
    return std::unexpected("Could not start the relay viewer thread: " + error.code().message());
  }
}

namespace {

asio::awaitable<void> request_keyframe(transport::RelayHandle bridge) {
  (void)co_await transport::send_relay_frame(std::move(bridge), transport::FRAME_KEYFRAME_REQUEST, {},
                                             transport::kKeyframeRequestTooLarge);
}

// Queues the selection of the preferred display, retrying with a growing
// pause while the queue cannot take it; all attempts failing is not an error.
asio::awaitable<void> select_preferred_display(transport::RelayHandle bridge, std::uint32_t index,
                                               std::chrono::milliseconds retry) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < kDisplaySelectAttempts; ++attempt) {
    auto selected = co_await transport::send_display_select(bridge, index);
    if (selected) co_return;
    pause.expires_after(retry * (attempt + 1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> run_loop(std::shared_ptr<ViewerLoopInputs> inputs) {
  (void)co_await relay_viewer_receive_loop(std::move(*inputs));
}

}  // namespace

asio::awaitable<std::expected<transport::RelayBridge, std::string>> start_relay_viewer_thread(RelayViewerStart start) {
  // The read side belongs to the receive loop, the write side to the writer.
  std::shared_ptr<transport::LaneStream> stream(std::move(start.control));
  const std::uint64_t generation = transport::relay_stop_generation().load();

  auto [queue_sender, queue_receiver] = transport::make_bridge_queue();
  transport::BridgeSender slot_sender = queue_sender;
  co_await transport::install_bridge_sender(start.bridge, std::move(slot_sender));

  // Requests queue now and reach the host once the writer runs; their
  // failures (slot emptied or queue closed meanwhile) change nothing here.
  if (start.preferred_display) {
    co_await select_preferred_display(start.bridge, *start.preferred_display, start.limits.display_select_retry);
    co_await request_keyframe(start.bridge);
  }
  (void)co_await transport::send_display_list_request(start.bridge);
  (void)co_await transport::send_relay_frame(start.bridge, transport::FRAME_BACKGROUND, {},
                                             transport::kBackgroundRequestTooLarge);
  co_await request_keyframe(start.bridge);
  start.counters->keyframe_requests_sent.fetch_add(1);

  auto made = transport::make_relay_bridge(true);
  transport::RelayBridge bridge = std::move(made.first);
  StopReceiver stop = std::move(made.second);

  if (start.hooks.start_clipboard) {
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    auto clipboard = start.hooks.start_clipboard(std::move(queue_sender), stop, std::move(enabled));
    if (!clipboard) co_return std::unexpected(std::move(clipboard.error()));
  }

  auto [video_sender, video_receiver] = make_channel<VideoPacketBytes>(transport::kViewerVideoQueuePackets);
  {
    std::lock_guard lock(start.video_sender->mutex);
    start.video_sender->sender = std::move(video_sender);
  }

  ViewerWriterInputs writer;
  writer.stream = stream;
  writer.cipher = start.cipher;
  writer.queue = std::move(queue_receiver);
  writer.stop_sender = bridge.stop;
  writer.stop = stop;
  writer.gate = start.gate;
  writer.metrics = start.metrics;
  writer.running = bridge.closure_pending;
  writer.events = start.events;
  writer.session_id = start.session_id;
  writer.start_generation = generation;
  writer.is_release = start.hooks.is_release;
  writer.limits = start.limits.writer;
  auto writer_task = run_relay_viewer_writer(std::move(writer));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  spawn(executor, "relay", std::move(writer_task));

  auto loop = std::make_shared<ViewerLoopInputs>();
  loop->events = start.events;
  loop->leftover = std::move(start.leftover);
  loop->session_id = start.session_id;
  loop->stream = std::move(stream);
  loop->cipher = start.cipher;
  loop->metrics = start.metrics;
  loop->counters = start.counters;
  loop->gate = start.gate;
  loop->bridge = start.bridge;
  loop->video = std::move(video_receiver);
  loop->stop_sender = bridge.stop;
  loop->stop = std::move(stop);
  loop->running = bridge.closure_pending;
  loop->start_generation = generation;
  loop->first_video = start.first_video;
  loop->first_video_token = start.first_video_token;
  loop->decoder = start.hooks.decoder;
  loop->sinks = start.hooks.sinks;
  loop->limits = start.limits.loop;
  RelayViewerLoop body = [loop] { return run_loop(loop); };

  auto spawned =
      start.hooks.spawn_thread ? start.hooks.spawn_thread(std::move(body)) : spawn_relay_viewer_thread(std::move(body));
  if (!spawned) {
    // The writer already runs; without a receive loop nobody would ever end
    // it, so the viewer is stopped before the failure is handed back.
    bridge.stop.set(true);
    co_return std::unexpected(std::move(spawned.error()));
  }
  bridge.worker = std::move(*spawned);
  co_return std::move(bridge);
}

}  // namespace kavlud::viewer_session
