#include "transport/lane_run.hpp"

#include "metrics/stage_times.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <variant>
#include <vector>

namespace kavlud::transport {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The writing side of one connection: seal and write as one step.
struct LaneWire {
  LaneStream& stream;
  core::RelayCipher& cipher;
  LaneTrafficMetrics* metrics;
  AsyncMutex write_lock;
  core::FrameBytes sealed;  // guarded by write_lock; reused from frame to frame

  asio::awaitable<bool> seal_and_write(std::span<const std::uint8_t> plaintext) {
    auto guard = co_await write_lock.lock();
    const bool video = !plaintext.empty() && plaintext[0] == FRAME_VIDEO;
    const auto sealing = std::chrono::steady_clock::now();
    core::encrypt_relay_frame(cipher, plaintext, sealed);
    const auto writing = std::chrono::steady_clock::now();
    auto written = co_await stream.write_all(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
    if (video) {
      metrics::add_stage_time(metrics::Stage::seal, writing - sealing);
      metrics::add_stage_time(metrics::Stage::socket, std::chrono::steady_clock::now() - writing);
    }
    if (!written) co_return false;
    if (metrics) metrics->add_transport_bytes_sent(sealed.size());
    co_return true;
  }
};

LaneEnd first_end(const auto& raced) {
  return std::visit([](LaneEnd e) { return e; }, raced);
}

asio::awaitable<LaneEnd> stop_branch(StopReceiver& stop) {
  co_await wait_stop_signal(stop);
  co_return LaneEnd::end;
}

asio::awaitable<LaneEnd> queue_branch(Receiver<RelayFrameBytes>& queue, LaneWire& wire) {
  for (;;) {
    std::optional<RelayFrameBytes> frame = co_await queue.receive();
    if (!frame) co_return LaneEnd::reconnect;
    if (!co_await wire.seal_and_write(*frame)) co_return LaneEnd::reconnect;
  }
}

// A viewer video lane's hand-over of a packet to the video queue. While it
// waits for room the lane reads nothing, so it sends no keep-alives and
// judges no silence either; a tick that falls due meanwhile fires once the
// packet is handed over. Touched only on the lane task's strand.
class DeliveryPause {
 public:
  explicit DeliveryPause(const asio::any_io_executor& executor)
      : resumed_(executor, asio::steady_timer::time_point::max()) {}
  void begin() noexcept { waiting_ = true; }
  void end() {
    waiting_ = false;
    resumed_.cancel();  // wakes a tick that waits for the hand-over
  }
  asio::awaitable<void> until_done() {
    while (waiting_) (void)co_await resumed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  bool waiting_ = false;
  asio::steady_timer resumed_;  // never expires; cancelled to wake
};

// The 5-second tick (first tick at once, late ticks delay the next): a
// keep-alive each time; with `silence` set, more than the limit since the
// last read ends the connection. With `pause`, a tick due while a delivery
// waits fires when the delivery is done. With `opening`, a keep-alive also
// goes out at once: a lane the host accepted joins the session only once a
// frame from it opens, so the opening side shows one without delay.
asio::awaitable<LaneEnd> tick_branch(LaneWire& wire, const Clock::time_point& last_heard, const LaneLimits& limits,
                                     bool check_silence, DeliveryPause* pause, bool opening = false) {
  if (opening && !co_await wire.seal_and_write(kKeepAliveFrame)) co_return LaneEnd::reconnect;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(limits.tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (pause) co_await pause->until_done();
    if (check_silence && Clock::now() - last_heard >= limits.silence) co_return LaneEnd::reconnect;
    if (!co_await wire.seal_and_write(kKeepAliveFrame)) co_return LaneEnd::reconnect;
  }
}

// What the viewer sends on a host video lane: only keep-alives, opened and
// otherwise ignored. Only frames that open count as heard, so bytes that
// are not the viewer's do not keep a lane alive.
asio::awaitable<LaneEnd> host_video_read_branch(FrameReaderState& reader, Clock::time_point& last_heard) {
  for (;;) {
    std::optional<RelayFrame> frame = co_await read_relay_frame(reader);
    if (!frame) co_return LaneEnd::reconnect;
    last_heard = Clock::now();
  }
}

asio::awaitable<LaneEnd> file_read_branch(FrameReaderState& reader, Clock::time_point& last_heard,
                                          const FileLaneInputs& inputs) {
  for (;;) {
    std::optional<RelayFrame> frame = co_await read_relay_frame(reader);
    if (!frame) co_return LaneEnd::reconnect;
    last_heard = Clock::now();
    if (frame->type == FRAME_FILE_CHUNK && inputs.on_chunk) inputs.on_chunk(inputs.session, std::move(frame->payload));
  }
}

asio::awaitable<LaneEnd> reconnect_branch(WatchReceiver<std::uint64_t>& reconnect) {
  const bool changed = co_await reconnect.changed();
  co_return changed ? LaneEnd::reconnect : LaneEnd::end;
}

// Only completed reads refresh last-heard: a delivery that waited long is
// followed by the silence check of the tick that fell due meanwhile.
asio::awaitable<LaneEnd> video_read_branch(FrameReaderState& reader, Clock::time_point& last_heard,
                                           ViewerVideoQueueSlot& queue, DeliveryPause& pause) {
  for (;;) {
    std::optional<RelayFrame> frame = co_await read_relay_frame(reader);
    last_heard = Clock::now();
    if (!frame) co_return LaneEnd::reconnect;
    if (frame->type != FRAME_VIDEO) continue;
    pause.begin();
    const bool delivered = co_await deliver_viewer_video_frame(queue, std::move(frame->payload));
    pause.end();
    if (!delivered) co_return LaneEnd::end;
  }
}

LaneEnd after_stop_check(LaneEnd ended, const StopReceiver& stop) {
  if (ended == LaneEnd::end) return LaneEnd::end;
  return stop.get() ? LaneEnd::end : LaneEnd::reconnect;
}

}  // namespace

asio::awaitable<bool> relay_lane_backoff(StopReceiver& stop, std::uint32_t attempt, LaneLimits limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor, backoff_delay(limits.backoff_base, attempt));
  auto raced = co_await (wait_stop_signal(stop) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return false;
  co_return !stop.get();
}

asio::awaitable<LaneEnd> relay_lane_writer(OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher, unsigned index,
                                           const FileLaneInputs& inputs, StopReceiver stop) {
  auto [sender, queue] = make_channel<RelayFrameBytes>(kFileLaneQueueFrames);
  auto registered = std::make_shared<LaneFrameSender>(std::move(sender));
  register_file_lane(*inputs.table, index, registered);
  LaneWire wire{*lane.stream, *cipher, inputs.metrics.get(), {}, {}};
  FrameReaderState reader(*lane.stream, lane.pending, cipher, inputs.metrics.get());
  Clock::time_point last_heard = Clock::now();
  auto raced =
      co_await (stop_branch(stop) || queue_branch(queue, wire) || file_read_branch(reader, last_heard, inputs) ||
                tick_branch(wire, last_heard, inputs.limits, true, nullptr, true));
  const LaneEnd ended = first_end(raced);
  unregister_file_lane(*inputs.table, index, registered);
  lane.stream->shutdown_write();
  co_return after_stop_check(ended == LaneEnd::end ? LaneEnd::reconnect : ended, stop);
}

asio::awaitable<LaneEnd> run_host_video_connection(OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                                   unsigned index, const HostVideoLaneInputs& inputs,
                                                   StopReceiver stop) {
  auto [sender, queue] = make_channel<RelayFrameBytes>(kVideoLaneQueueFrames);
  auto registered = std::make_shared<LaneFrameSender>(std::move(sender));
  set_video_lane(*inputs.table, index, registered);
  LaneWire wire{*lane.stream, *cipher, inputs.metrics.get(), {}, {}};
  FrameReaderState reader(*lane.stream, lane.pending, cipher, inputs.metrics.get());
  Clock::time_point last_heard = Clock::now();
  auto raced = co_await (stop_branch(stop) || queue_branch(queue, wire) || host_video_read_branch(reader, last_heard) ||
                         tick_branch(wire, last_heard, inputs.limits, true, nullptr));
  const LaneEnd ended = first_end(raced);
  lane.stream->shutdown_write();
  clear_video_lane(*inputs.table, index, registered);
  co_return after_stop_check(ended == LaneEnd::end ? LaneEnd::reconnect : ended, stop);
}

asio::awaitable<LaneEnd> run_viewer_video_connection(OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                                     const ViewerVideoLaneInputs& inputs,
                                                     WatchReceiver<std::uint64_t>& reconnect, StopReceiver stop) {
  LaneWire wire{*lane.stream, *cipher, inputs.metrics.get(), {}, {}};
  FrameReaderState reader(*lane.stream, lane.pending, cipher, inputs.metrics.get());
  Clock::time_point last_heard = Clock::now();
  DeliveryPause pause(co_await asio::this_coro::executor);
  auto raced = co_await (stop_branch(stop) || reconnect_branch(reconnect) ||
                         video_read_branch(reader, last_heard, *inputs.video_queue, pause) ||
                         tick_branch(wire, last_heard, inputs.limits, true, &pause, true));
  co_return first_end(raced);
}

}  // namespace kavlud::transport
