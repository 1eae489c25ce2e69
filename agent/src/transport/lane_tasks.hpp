#pragma once
// The tasks that own the twelve video and file lanes of a session: the lane
// cycle (open, run, back off, open again) over the relay or directly, and
// their starters.

#include "common/watch.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_run.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavlud::transport {

// The relay join token; read afresh at every attempt.
struct JoinTokenSlot {
  std::mutex mutex;
  std::optional<std::string> token;  // guarded by `mutex`
};

// Opens one connection of a lane (connect and pairing, or a direct connect).
using LaneOpener = std::function<boost::asio::awaitable<std::expected<OpenedLane, std::string>>()>;

// Runs the connection; told whether the lane was open before.
using LaneRunner = std::function<boost::asio::awaitable<LaneEnd>(
    OpenedLane lane, std::shared_ptr<core::RelayCipher> cipher, bool reopened)>;

// The common cycle: open (racing the stop signal), back off after failures
// (counter + 1, saturating), lane cipher (a failure ends the task), run,
// back off 250 ms after "reconnect".
boost::asio::awaitable<void> run_lane_cycle(std::string lane_name, std::shared_ptr<core::RelayCipher> session_keys,
                                            LaneOpener open, LaneRunner run, StopReceiver stop, LaneLimits limits);

// connect_relay then await_relay_pairing, with a copy of the slot's token.
[[nodiscard]] LaneOpener relay_lane_opener(RelayTarget target, LaneIdentity identity,
                                           std::shared_ptr<JoinTokenSlot> token, LaneLimits limits);
// open_direct_lane within limits.direct_connect; the host sends no answer.
[[nodiscard]] LaneOpener direct_lane_opener(std::string host, std::uint16_t port, LaneIdentity identity,
                                            LaneLimits limits);

// What every lane of a session shares.
struct SessionLaneInputs {
  std::string session;
  std::string device;
  std::shared_ptr<core::RelayCipher> session_keys;
  std::shared_ptr<LaneTrafficMetrics> metrics;  // may be null
  StopReceiver stop;
  LaneLimits limits;
};

// The capture's keyframe request and wake-up (bump_wake_counter).
struct CaptureSignals {
  std::shared_ptr<std::atomic<bool>> keyframe_wanted;
  std::function<void()> wake_capture;  // may be empty
  void request_keyframe() const {
    if (keyframe_wanted) keyframe_wanted->store(true);
    if (wake_capture) wake_capture();
  }
};

struct ViewerVideoInputs {
  RelayHandle bridge;  // keyframe requests after a reopening
  std::shared_ptr<ViewerVideoQueueSlot> video_queue;
};

using ReconnectSender = WatchSender<std::uint64_t>;
using ReconnectReceiver = WatchReceiver<std::uint64_t>;
[[nodiscard]] inline std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_signal() {
  return make_watch<std::uint64_t>(0);
}

// Relay lanes. Each resets its table first, then spawns its tasks.
void start_relay_file_lanes(const boost::asio::any_io_executor& executor, const RelayTarget& relay,
                            const SessionLaneInputs& inputs, std::string role, std::shared_ptr<JoinTokenSlot> token,
                            std::shared_ptr<FileLaneTable> table, FileChunkHandler on_chunk);
void start_relay_video_lanes(const boost::asio::any_io_executor& executor, const RelayTarget& relay,
                             const SessionLaneInputs& inputs, std::shared_ptr<JoinTokenSlot> token,
                             std::shared_ptr<VideoLaneTable> table, CaptureSignals capture);
void start_relay_viewer_video_lanes(const boost::asio::any_io_executor& executor, const RelayTarget& relay,
                                    const SessionLaneInputs& inputs, std::shared_ptr<JoinTokenSlot> token,
                                    ViewerVideoInputs viewer, ReconnectSender reconnect);

// The viewer's direct lanes to the host's LAN listener (role "initiator").
void start_p2p_file_lanes(const boost::asio::any_io_executor& executor, std::string host, std::uint16_t port,
                          const SessionLaneInputs& inputs, std::shared_ptr<FileLaneTable> table,
                          FileChunkHandler on_chunk);
void start_p2p_video_lanes(const boost::asio::any_io_executor& executor, std::string host, std::uint16_t port,
                           const SessionLaneInputs& inputs, ViewerVideoInputs viewer, ReconnectSender reconnect);

}  // namespace kavlud::transport
