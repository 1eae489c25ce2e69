#include "transport/lane_tasks.hpp"

#include "common/runtime.hpp"
#include "transport/frame.hpp"
#include "transport/lane.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace kavlud::transport {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using OpenResult = std::expected<OpenedLane, std::string>;

asio::awaitable<OpenResult> stop_as_open(StopReceiver& stop) {
  co_await wait_stop_signal(stop);
  co_return std::unexpected(std::string());
}

asio::awaitable<OpenResult> open_once(const LaneOpener& open) { co_return co_await open(); }

}  // namespace

asio::awaitable<void> run_lane_cycle(std::string lane_name, std::shared_ptr<core::RelayCipher> session_keys,
                                     LaneOpener open, LaneRunner run, StopReceiver stop, LaneLimits limits) {
  std::uint32_t failures = 0;
  bool opened_before = false;
  for (;;) {
    auto raced = co_await (stop_as_open(stop) || open_once(open));
    if (raced.index() == 0) co_return;
    OpenResult opened = std::move(std::get<1>(raced));
    if (!opened) {
      failures = saturating_increment(failures);
      if (!co_await relay_lane_backoff(stop, failures, limits)) co_return;
      continue;
    }
    failures = 0;
    auto cipher = core::transport_lane_cipher(*session_keys, lane_name);
    if (!cipher) {
      opened->stream->close();
      co_return;
    }
    const bool reopened = std::exchange(opened_before, true);
    const LaneEnd ended = co_await run(std::move(*opened), std::move(*cipher), reopened);
    if (ended == LaneEnd::end) co_return;
    if (!co_await relay_lane_backoff(stop, 0, limits)) co_return;
  }
}

LaneOpener relay_lane_opener(RelayTarget target, LaneIdentity identity, std::shared_ptr<JoinTokenSlot> token,
                             LaneLimits limits) {
  return [target = std::move(target), identity = std::move(identity), token = std::move(token),
          limits]() -> asio::awaitable<OpenResult> {
    std::optional<std::string> copy;
    if (token) {
      std::lock_guard lock(token->mutex);
      copy = token->token;
    }
    auto stream = co_await connect_relay(target, identity, std::move(copy));
    if (!stream) co_return std::unexpected(std::move(stream).error());
    co_return co_await await_relay_pairing(std::move(*stream), limits);
  };
}

LaneOpener direct_lane_opener(std::string host, std::uint16_t port, LaneIdentity identity, LaneLimits limits) {
  return [host = std::move(host), port, identity = std::move(identity), limits]() -> asio::awaitable<OpenResult> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.direct_connect);
    auto raced = co_await (open_direct_lane(host, port, identity) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::unexpected(std::string("Direct connection timed out"));
    auto& stream = std::get<0>(raced);
    if (!stream) co_return std::unexpected(std::move(stream).error());
    co_return OpenedLane{std::move(*stream), {}};
  };
}

namespace {

LaneRunner file_lane_runner(unsigned index, FileLaneInputs inputs, StopReceiver stop) {
  return [index, inputs = std::move(inputs), stop](OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                                   bool) -> asio::awaitable<LaneEnd> {
    co_return co_await relay_lane_writer(std::move(lane), std::move(cipher), index, inputs, stop);
  };
}

LaneRunner viewer_video_runner(ViewerVideoInputs viewer, ViewerVideoLaneInputs inputs,
                               std::shared_ptr<ReconnectReceiver> reconnect, StopReceiver stop) {
  return [viewer = std::move(viewer), inputs = std::move(inputs), reconnect = std::move(reconnect), stop](
             OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher, bool reopened) -> asio::awaitable<LaneEnd> {
    // A reopening asked for while this lane was already down is served by
    // this very connection; only later asks drop it again.
    (void)reconnect->get_and_mark_seen();
    if (reopened && viewer.bridge) {
      // A fresh lane needs a fresh keyframe; without a bridge there is nobody to ask.
      std::vector<std::uint8_t> empty;
      (void)co_await send_relay_frame(viewer.bridge, FRAME_KEYFRAME_REQUEST, std::move(empty),
                                      kKeyframeRequestTooLarge);
    }
    co_return co_await run_viewer_video_connection(std::move(lane), std::move(cipher), inputs, *reconnect, stop);
  };
}

FileLaneInputs file_inputs(const SessionLaneInputs& inputs, std::shared_ptr<FileLaneTable> table,
                           FileChunkHandler on_chunk) {
  return FileLaneInputs{std::move(table), inputs.metrics, std::move(on_chunk), inputs.session, inputs.limits};
}

}  // namespace

void start_relay_file_lanes(const asio::any_io_executor& executor, const RelayTarget& relay,
                            const SessionLaneInputs& inputs, std::string role, std::shared_ptr<JoinTokenSlot> token,
                            std::shared_ptr<FileLaneTable> table, FileChunkHandler on_chunk) {
  reset_file_lanes(*table);
  for (unsigned n = 0; n < kFileLaneCount; ++n) {
    const std::string name = file_lane_name(n);
    LaneIdentity identity{inputs.session, inputs.device, role, name};
    spawn(executor, "relay",
          run_lane_cycle(name, inputs.session_keys, relay_lane_opener(relay, std::move(identity), token, inputs.limits),
                         file_lane_runner(n, file_inputs(inputs, table, on_chunk), inputs.stop), inputs.stop,
                         inputs.limits));
  }
}

void start_relay_video_lanes(const asio::any_io_executor& executor, const RelayTarget& relay,
                             const SessionLaneInputs& inputs, std::shared_ptr<JoinTokenSlot> token,
                             std::shared_ptr<VideoLaneTable> table, CaptureSignals capture) {
  clear_video_lanes(*table);
  for (unsigned n = 0; n < kVideoLaneCount; ++n) {
    const std::string name = video_lane_name(n);
    LaneIdentity identity{inputs.session, inputs.device, std::string(kRoleTarget), name};
    HostVideoLaneInputs video{table, inputs.metrics, inputs.limits};
    LaneRunner run = [n, video, capture, stop = inputs.stop](OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher,
                                                             bool reopened) -> asio::awaitable<LaneEnd> {
      if (reopened) capture.request_keyframe();  // the viewer needs a keyframe on the new lane
      co_return co_await run_host_video_connection(std::move(lane), std::move(cipher), n, video, stop);
    };
    spawn(executor, "relay",
          run_lane_cycle(name, inputs.session_keys, relay_lane_opener(relay, std::move(identity), token, inputs.limits),
                         std::move(run), inputs.stop, inputs.limits));
  }
}

void start_relay_viewer_video_lanes(const asio::any_io_executor& executor, const RelayTarget& relay,
                                    const SessionLaneInputs& inputs, std::shared_ptr<JoinTokenSlot> token,
                                    ViewerVideoInputs viewer, ReconnectSender reconnect) {
  for (unsigned n = 0; n < kVideoLaneCount; ++n) {
    const std::string name = video_lane_name(n);
    LaneIdentity identity{inputs.session, inputs.device, std::string(kRoleInitiator), name};
    auto subscription = std::make_shared<ReconnectReceiver>(reconnect.subscribe());
    spawn(executor, "relay",
          run_lane_cycle(name, inputs.session_keys, relay_lane_opener(relay, std::move(identity), token, inputs.limits),
                         viewer_video_runner(viewer, {viewer.video_queue, inputs.metrics, inputs.limits},
                                             std::move(subscription), inputs.stop),
                         inputs.stop, inputs.limits));
  }
}

void start_p2p_file_lanes(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                          const SessionLaneInputs& inputs, std::shared_ptr<FileLaneTable> table,
                          FileChunkHandler on_chunk) {
  reset_file_lanes(*table);
  for (unsigned n = 0; n < kFileLaneCount; ++n) {
    const std::string name = file_lane_name(n);
    LaneIdentity identity{inputs.session, inputs.device, std::string(kRoleInitiator), name};
    spawn(executor, "relay",
          run_lane_cycle(name, inputs.session_keys, direct_lane_opener(host, port, std::move(identity), inputs.limits),
                         file_lane_runner(n, file_inputs(inputs, table, on_chunk), inputs.stop), inputs.stop,
                         inputs.limits));
  }
}

void start_p2p_video_lanes(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                           const SessionLaneInputs& inputs, ViewerVideoInputs viewer, ReconnectSender reconnect) {
  for (unsigned n = 0; n < kVideoLaneCount; ++n) {
    const std::string name = video_lane_name(n);
    LaneIdentity identity{inputs.session, inputs.device, std::string(kRoleInitiator), name};
    auto subscription = std::make_shared<ReconnectReceiver>(reconnect.subscribe());
    spawn(executor, "relay",
          run_lane_cycle(name, inputs.session_keys, direct_lane_opener(host, port, std::move(identity), inputs.limits),
                         viewer_video_runner(viewer, {viewer.video_queue, inputs.metrics, inputs.limits},
                                             std::move(subscription), inputs.stop),
                         inputs.stop, inputs.limits));
  }
}

}  // namespace kavlud::transport
