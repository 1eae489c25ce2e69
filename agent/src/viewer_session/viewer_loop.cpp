#include "viewer_session/viewer_loop.hpp"

#include "transport/app_relay.hpp"
#include "transport/display_frames.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace kavlud::viewer_session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> send_keyframe_request(transport::RelayHandle bridge) {
  std::vector<std::uint8_t> empty;
  (void)co_await transport::send_relay_frame(std::move(bridge), transport::FRAME_KEYFRAME_REQUEST, std::move(empty),
                                             "The keyframe request is too large");
}

asio::awaitable<void> send_tick_requests(transport::RelayHandle bridge, std::optional<std::uint32_t> select,
                                         bool list) {
  if (select) (void)co_await transport::send_display_select(bridge, *select);
  if (list) {
    (void)co_await transport::send_display_list_request(bridge);
    std::vector<std::uint8_t> empty;
    (void)co_await transport::send_relay_frame(bridge, transport::FRAME_KEYFRAME_REQUEST, std::move(empty),
                                               "The keyframe request is too large");
  }
}

// The loop's state; lives in the loop's frame for the loop's whole life.
struct ViewerLoop {
  ViewerLoop(ViewerLoopInputs& inputs, asio::any_io_executor executor)
      : in(inputs),
        exec(std::move(executor)),
        video(
            *inputs.gate, *inputs.decoder, *inputs.counters,
            [this] { asio::co_spawn(exec, send_keyframe_request(in.bridge), asio::detached); }, inputs.limits.video),
        control(video, *inputs.gate, *inputs.sinks, *inputs.events, *inputs.counters, inputs.session_id) {}

  ViewerLoopInputs& in;
  asio::any_io_executor exec;
  ViewerVideoPath video;
  ViewerControlFrames control;
  bool keepalive_seen = false;
  bool first_video_seen = false;
  Clock::time_point last_heard = Clock::now();

  [[nodiscard]] bool stop_said() const {
    return in.stop.get() || transport::relay_stop_generation().load() != in.start_generation;
  }
  // The checks at the top of every pass; none when the loop goes on.
  [[nodiscard]] std::optional<ViewerLoopEnd> pass_check() const {
    if (stop_said()) return ViewerLoopEnd::stopped;
    if (in.gate->display_gate_timed_out(Clock::now())) return ViewerLoopEnd::failed;
    return std::nullopt;
  }
  // Deferred packets go before anything new is received.
  std::optional<ViewerLoopEnd> drain_deferred() {
    while (video.has_deferred()) {
      if (auto end = pass_check()) return end;
      auto packet = video.take_deferred();
      (void)video.process(std::move(*packet), VideoPacketSource::control_lane);
    }
    return pass_check();
  }
  void note_first_video() {
    if (first_video_seen) return;
    first_video_seen = true;
    if (!in.first_video) return;
    std::lock_guard lock(in.first_video->mutex);
    if (in.first_video->token == in.first_video_token) in.first_video->token.reset();
  }
};

asio::awaitable<ViewerLoopEnd> control_branch(ViewerLoop& loop) {
  transport::FrameReaderState reader(*loop.in.stream, loop.in.leftover, loop.in.cipher, loop.in.metrics.get());
  for (;;) {
    std::optional<transport::RelayFrame> frame = co_await transport::read_relay_frame(reader);
    if (!frame) co_return ViewerLoopEnd::lost;
    loop.last_heard = Clock::now();
    if (frame->type == transport::FRAME_KEEPALIVE) loop.keepalive_seen = true;
    if (frame->type == transport::FRAME_VIDEO) {
      loop.note_first_video();
      if (loop.stop_said()) co_return ViewerLoopEnd::stopped;
    }
    loop.control.handle(std::move(*frame));
    if (auto end = loop.drain_deferred()) co_return *end;
  }
}

asio::awaitable<ViewerLoopEnd> video_branch(ViewerLoop& loop) {
  for (;;) {
    std::optional<VideoPacketBytes> packet = co_await loop.in.video.receive();
    if (!packet) co_return ViewerLoopEnd::lost;
    loop.note_first_video();
    if (loop.stop_said()) co_return ViewerLoopEnd::stopped;
    (void)loop.video.process(std::move(*packet), VideoPacketSource::video_lane);
    if (auto end = loop.drain_deferred()) co_return *end;
  }
}

// The tick's first completion, at once, is taken by the set-up: the start
// has just sent its own display-list and keyframe requests, so the tick's
// requests first go out one interval later.
asio::awaitable<ViewerLoopEnd> tick_branch(ViewerLoop& loop) {
  asio::steady_timer timer(loop.exec);
  for (;;) {
    timer.expires_after(loop.in.limits.tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (auto end = loop.pass_check()) co_return *end;
    const auto select = loop.in.gate->pending_display_selection();
    const bool ask_list = !loop.in.gate->display_gate_is_presenting();
    if (select || ask_list)
      asio::co_spawn(loop.exec, send_tick_requests(loop.in.bridge, select, ask_list), asio::detached);
    if (loop.keepalive_seen && Clock::now() - loop.last_heard >= loop.in.limits.silence) co_return ViewerLoopEnd::lost;
  }
}

asio::awaitable<ViewerLoopEnd> stop_branch(StopReceiver& stop) {
  co_await transport::wait_stop_signal(stop);
  co_return ViewerLoopEnd::stopped;
}

}  // namespace

asio::awaitable<ViewerLoopEnd> relay_viewer_receive_loop(ViewerLoopInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  ViewerLoop loop(inputs, executor);
  ViewerLoopEnd ended = ViewerLoopEnd::stopped;
  if (auto early = loop.pass_check()) {
    ended = *early;
  } else {
    StopReceiver stop_watch = inputs.stop;
    auto raced = co_await (control_branch(loop) || video_branch(loop) || tick_branch(loop) || stop_branch(stop_watch));
    ended = std::visit([](ViewerLoopEnd e) { return e; }, raced);
  }
  if (ended == ViewerLoopEnd::failed) {
    const nlohmann::json payload{
        {"session_id", inputs.session_id ? nlohmann::json(*inputs.session_id) : nlohmann::json(nullptr)},
        {"error", kViewerFailedText}};
    (void)inputs.events->emit_all("relay-viewer-failed", payload);
  } else if (ended == ViewerLoopEnd::lost) {
    if (loop.stop_said()) {
      ended = ViewerLoopEnd::stopped;
    } else {
      emit_relay_closed(*inputs.events, *inputs.running, inputs.session_id);
    }
  }
  inputs.running->store(false);
  inputs.stop_sender.set(true);
  co_return ended;
}

}  // namespace kavlud::viewer_session
