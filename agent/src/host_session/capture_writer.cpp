#include "host_session/capture_writer.hpp"

#include "common/log.hpp"
#include "metrics/stage_times.hpp"
#include "transport/frame.hpp"

#include <kavlud/core/video/packets.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>
#include <vector>

namespace kavlud::host_session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

class StreamCaptureLaneSink final : public CaptureLaneSink {
 public:
  StreamCaptureLaneSink(std::shared_ptr<transport::LaneStream> stream, std::shared_ptr<core::RelayCipher> cipher,
                        std::shared_ptr<AsyncMutex> write_lock)
      : stream_(std::move(stream)), cipher_(std::move(cipher)), lock_(std::move(write_lock)) {}

  asio::awaitable<std::optional<std::size_t>> write_frame(std::span<const std::uint8_t> plaintext) override {
    auto guard = co_await lock_->lock();
    // Sealed into the sink's own buffer (guarded by the lock), so frames of
    // the same size reuse its pages instead of faulting in new ones.
    const bool video = !plaintext.empty() && plaintext[0] == transport::FRAME_VIDEO;
    const auto sealing = std::chrono::steady_clock::now();
    core::encrypt_relay_frame(*cipher_, plaintext, sealed_);
    const auto writing = std::chrono::steady_clock::now();
    const std::span<const std::uint8_t> bytes(sealed_.data(), sealed_.size());
    auto written = co_await stream_->write_all(bytes);
    if (video) {
      metrics::add_stage_time(metrics::Stage::seal, writing - sealing);
      metrics::add_stage_time(metrics::Stage::socket, std::chrono::steady_clock::now() - writing);
    }
    if (!written) co_return std::nullopt;
    co_return sealed_.size();
  }

  void shutdown() noexcept override { stream_->shutdown_write(); }

 private:
  std::shared_ptr<transport::LaneStream> stream_;
  std::shared_ptr<core::RelayCipher> cipher_;
  std::shared_ptr<AsyncMutex> lock_;
  core::FrameBytes sealed_;  // guarded by lock_
};

constexpr std::array<std::uint8_t, 5> kKeepAlive{transport::FRAME_KEEPALIVE, 0, 0, 0, 0};

std::array<std::uint8_t, 9> sequence_floor_frame(std::uint32_t sequence) {
  return {transport::FRAME_SEQUENCE_FLOOR,
          0,
          0,
          0,
          4,
          static_cast<std::uint8_t>(sequence >> 24),
          static_cast<std::uint8_t>(sequence >> 16),
          static_cast<std::uint8_t>(sequence >> 8),
          static_cast<std::uint8_t>(sequence)};
}

bool holds_full_frame_batch(const std::optional<transport::RelayFrameBytes>& frame) {
  if (!frame || frame->size() < transport::kRelayFrameHeaderSize || (*frame)[0] != transport::FRAME_VIDEO) return false;
  return core::is_full_frame_tile_batch(
      std::span<const std::uint8_t>(*frame).subspan(transport::kRelayFrameHeaderSize));
}

// How a branch of the writer ended.
enum class WriterEnd : std::uint8_t { stopped, failed };

// The writer's state. Every branch handles its event holding `turn`, so the
// pending frame and the lane see one event at a time, and a frame and the
// sequence floor that names it are written back to back.
class CaptureWriter {
 public:
  explicit CaptureWriter(HostCaptureWriterInputs& in) : in_(in) {}

  void take_frame() {
    const CaptureFeedback feedback{*in_.signals, send_streak_, in_.counters->frames_coalesced};
    (void)take_capture_frame(*in_.subscriber, pending_, feedback);
  }

  // The hub notified, or the frame ticker fired.
  asio::awaitable<bool> on_frame_event() {
    auto guard = co_await turn_.lock();
    // While the first full frame waits for a video lane, nothing replaces it.
    if (!(first_full_frame_pending_ && holds_full_frame_batch(pending_))) take_frame();
    co_return co_await send_step();
  }

  asio::awaitable<bool> on_bridge_frame(std::optional<transport::RelayFrameBytes> frame) {
    auto guard = co_await turn_.lock();
    if (frame && !co_await write(*frame)) co_return false;
    co_return co_await send_step();
  }

  asio::awaitable<bool> on_keep_alive() {
    auto guard = co_await turn_.lock();
    if (!co_await write(kKeepAlive)) co_return false;
    co_return co_await send_step();
  }

  asio::awaitable<bool> on_stop_changed() {
    auto guard = co_await turn_.lock();
    co_return co_await send_step();
  }

 private:
  // Gives the sealed length, or nothing on a failed write.
  asio::awaitable<std::optional<std::size_t>> write(std::span<const std::uint8_t> frame) {
    const std::optional<std::size_t> sealed = co_await in_.lane->write_frame(frame);
    if (!sealed || *sealed == 0) co_return std::nullopt;
    in_.counters->transport_bytes_sent.fetch_add(*sealed, std::memory_order_relaxed);
    co_return sealed;
  }

  void congestion_step() {
    raise_frame_rate_level(in_.signals->frame_rate_level);
    send_streak_ = 0;
    in_.counters->frames_coalesced.fetch_add(1, std::memory_order_relaxed);
    in_.signals->keyframe_requested.store(true, std::memory_order_release);
    video::bump_wake_counter(in_.signals->wake);
  }

  void delivered(std::uint64_t video_bytes) {
    in_.counters->video_bytes_sent.fetch_add(video_bytes, std::memory_order_relaxed);
    recycle_capture_buffer(*in_.subscriber, std::move(*pending_));
    pending_.reset();
    count_frame_sent_whole(send_streak_, in_.signals->frame_rate_level);
  }

  VideoDispatchResult offer(const transport::RelayFrameBytes& frame) const {
    if (!in_.offer_video) return {};
    return in_.offer_video(frame);
  }

  // Writes each frame by itself; nothing on the first failure (the rest
  // are dropped), else the sum of the sealed lengths.
  asio::awaitable<std::optional<std::uint64_t>> write_all(const std::vector<transport::RelayFrameBytes>& frames) {
    std::uint64_t total = 0;
    for (const transport::RelayFrameBytes& frame : frames) {
      const std::optional<std::size_t> sealed = co_await write(frame);
      if (!sealed) co_return std::nullopt;
      total += *sealed;
    }
    co_return total;
  }

  // False when a write failed.
  asio::awaitable<bool> send_step() {
    if (!pending_) co_return true;
    if (first_full_frame_pending_) {
      if (std::optional<std::vector<transport::RelayFrameBytes>> fallback = split_tile_batch(*pending_)) {
        co_return co_await first_frame_path(*fallback);
      }
    }
    co_return co_await normal_path();
  }

  asio::awaitable<bool> first_frame_path(const std::vector<transport::RelayFrameBytes>& fallback) {
    const VideoDispatchResult queued = offer(*pending_);
    if (queued.status != VideoDispatchStatus::not_sent) {
      if (queued.status == VideoDispatchStatus::sent_with_frame_id) {
        const auto floor = sequence_floor_frame(queued.frame_id);
        if (!co_await write(floor)) co_return false;
      }
      first_full_frame_pending_ = false;
      log_line("capture", fmt::format("first picture sent on the video lane ({} bytes)", pending_->size()));
      delivered(pending_->size());
      co_return true;
    }
    const Clock::time_point now = Clock::now();
    if (!first_frame_wait_since_) first_frame_wait_since_ = now;
    if (now - *first_frame_wait_since_ < in_.limits.first_frame_wait) co_return true;
    const std::optional<std::uint64_t> sealed = co_await write_all(fallback);
    if (!sealed) co_return false;
    first_full_frame_pending_ = false;
    log_line("capture", fmt::format("first picture sent on the control lane ({} bytes, {} ms without a video lane)",
                                    *sealed,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_frame_wait_since_)
                                        .count()));
    delivered(*sealed);
    co_return true;
  }

  asio::awaitable<bool> normal_path() {
    const VideoDispatchResult queued = offer(*pending_);
    if (queued.status == VideoDispatchStatus::sent_with_frame_id) {
      const auto floor = sequence_floor_frame(queued.frame_id);
      if (!co_await write(floor)) co_return false;
    }
    if (queued.status != VideoDispatchStatus::not_sent) {
      delivered(pending_->size());
      co_return true;
    }
    if (pending_->size() <= transport::kMaxRelayFrameSize) {
      const std::optional<std::size_t> sealed = co_await write(*pending_);
      if (!sealed) co_return false;
      delivered(*sealed);
      co_return true;
    }
    std::optional<std::vector<transport::RelayFrameBytes>> pieces = split_tile_batch(*pending_);
    if (!pieces) {
      // Too long for one relay frame and not cut into tiles: shed it and
      // ask the capture side for a keyframe at a lower rate.
      congestion_step();
      pending_.reset();
      co_return true;
    }
    const std::optional<std::uint64_t> sealed = co_await write_all(*pieces);
    if (!sealed) co_return false;
    delivered(*sealed);
    co_return true;
  }

  HostCaptureWriterInputs& in_;
  AsyncMutex turn_;
  std::optional<transport::RelayFrameBytes> pending_;
  bool first_full_frame_pending_ = true;
  std::optional<Clock::time_point> first_frame_wait_since_;
  std::uint32_t send_streak_ = 0;
};

asio::awaitable<WriterEnd> stop_branch(CaptureWriter& writer, StopReceiver& stop) {
  if (stop.get_and_mark_seen()) co_return WriterEnd::stopped;
  for (;;) {
    const bool changed = co_await stop.changed();
    // Every sender gone means nobody can ever stop the session otherwise.
    if (!changed || stop.get()) co_return WriterEnd::stopped;
    if (!co_await writer.on_stop_changed()) co_return WriterEnd::failed;
  }
}

asio::awaitable<WriterEnd> hub_branch(CaptureWriter& writer, CaptureSubscriberState& subscriber) {
  for (;;) {
    const Notifier::Ticket ticket = subscriber.wake.ticket();
    co_await subscriber.wake.wait(ticket);
    const bool written = co_await writer.on_frame_event();
    if (!written) co_return WriterEnd::failed;
  }
}

// A ticker with the delay rule: the next tick is one period after the last
// one was handled, so a late tick moves the schedule.
asio::awaitable<void> wait_period(asio::steady_timer& timer, std::chrono::milliseconds period) {
  timer.expires_after(period);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<WriterEnd> frame_tick_branch(CaptureWriter& writer, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!co_await writer.on_frame_event()) co_return WriterEnd::failed;
    co_await wait_period(timer, period);
  }
}

asio::awaitable<WriterEnd> keep_alive_branch(CaptureWriter& writer, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await wait_period(timer, period);
    if (!co_await writer.on_keep_alive()) co_return WriterEnd::failed;
  }
}

asio::awaitable<WriterEnd> bridge_branch(CaptureWriter& writer, transport::BridgeReceiver& bridge) {
  for (;;) {
    std::optional<transport::RelayFrameBytes> frame = co_await bridge.receive();
    const bool closed = !frame.has_value();
    if (!co_await writer.on_bridge_frame(std::move(frame))) co_return WriterEnd::failed;
    if (closed) break;
  }
  // A closed queue never yields again; stop waiting on it and leave the
  // other branches running until they end the task.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return WriterEnd::stopped;
}

WriterEnd first_end(const auto& raced) {
  return std::visit([](WriterEnd e) { return e; }, raced);
}

}  // namespace

std::shared_ptr<CaptureLaneSink> make_stream_capture_lane_sink(std::shared_ptr<transport::LaneStream> stream,
                                                               std::shared_ptr<core::RelayCipher> cipher,
                                                               std::shared_ptr<AsyncMutex> write_lock) {
  return std::make_shared<StreamCaptureLaneSink>(std::move(stream), std::move(cipher), std::move(write_lock));
}

void emit_relay_closed(const RelayClosedReport& report) {
  const bool first = report.once ? report.once->exchange(false, std::memory_order_acq_rel) : false;
  const bool reporting = report.reporting && report.reporting->load(std::memory_order_acquire);
  if (first && reporting && report.emit) report.emit(report.session_id);
}

asio::awaitable<void> run_host_capture_writer(HostCaptureWriterInputs inputs) {
  CaptureWriter writer(inputs);
  // The keep-alive ticker's first tick fires at once and is consumed here,
  // so the first keep-alive goes out one period after the start. The frame
  // ticker's first tick, at once, offers what this first take found.
  writer.take_frame();
  auto raced = co_await (stop_branch(writer, inputs.stop) || hub_branch(writer, *inputs.subscriber) ||
                         frame_tick_branch(writer, inputs.limits.frame_tick) || bridge_branch(writer, inputs.bridge) ||
                         keep_alive_branch(writer, inputs.limits.keep_alive));
  const WriterEnd end = first_end(raced);
  if (end == WriterEnd::stopped) {
    inputs.lane->shutdown();
  } else {
    emit_relay_closed(inputs.closed);
    inputs.stop_sender.set(true);
  }
  leave_capture_hub(*inputs.hub, inputs.subscriber->id);
}

}  // namespace kavlud::host_session
