#pragma once
// The host's capture writer: the task that owns the writing side of one
// session's control lane. It drains the bridge queue, sends a keep-alive
// every few seconds, and carries the captured video: the newest hub frame
// goes to the video lanes when they take it (followed by a sequence floor on
// the control lane), otherwise on the control lane itself. Replaced,
// refused or undeliverable frames feed back into the capture pacing.

#include "common/async_mutex.hpp"
#include "common/channel.hpp"
#include "common/watch.hpp"
#include "host_session/capture_hub.hpp"
#include "host_session/video_dispatch.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_stream.hpp"
#include "video/capture_signals.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavlud::host_session {

// Time limits of the writer; tests shorten them.
struct CaptureWriterLimits {
  std::chrono::milliseconds frame_tick{50};         // bounds a missed hub notification
  std::chrono::milliseconds keep_alive{5000};       // keep-alive period
  std::chrono::milliseconds first_frame_wait{300};  // first full frame waits this long for a video lane
};

// The write half of the control lane: seals one frame and writes it whole
// under the lane's write lock. Gives the sealed length, or nothing when the
// write failed or accepted no bytes.
class CaptureLaneSink {
 public:
  virtual ~CaptureLaneSink() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::size_t>> write_frame(
      std::span<const std::uint8_t> plaintext) = 0;
  // Shuts the sending direction down; errors are ignored.
  virtual void shutdown() noexcept = 0;
};

// The production sink: seals with the lane's cipher and writes on the
// connection, holding `write_lock` (shared with whoever else writes on that
// stream) for each attempt.
[[nodiscard]] std::shared_ptr<CaptureLaneSink> make_stream_capture_lane_sink(
    std::shared_ptr<transport::LaneStream> stream, std::shared_ptr<core::RelayCipher> cipher,
    std::shared_ptr<AsyncMutex> write_lock);

// Offers a prepared type-1 frame to the session's video lanes.
using VideoLaneOffer = std::function<VideoDispatchResult(std::span<const std::uint8_t> frame)>;

// The session's counters the writer adds to (frames coalesced, video bytes
// sent, transport bytes sent): the current connection's counters of the
// session metrics.
using CaptureWriterCounters = metrics::ConnectionCounters;

// Emits "relay-closed" {"session_id": id or null} to the desktop shell.
using RelayClosedEmitter = std::function<void(const std::optional<std::string>& session_id)>;

struct RelayClosedReport {
  RelayClosedEmitter emit;  // may be empty
  std::optional<std::string> session_id;
  std::shared_ptr<std::atomic<bool>> once;       // true until the event was emitted or suppressed
  std::shared_ptr<std::atomic<bool>> reporting;  // false: a failure ends the task silently
};

// Emits "relay-closed" at most once per session: only while `once` is still
// set, and only when reporting is on; either way `once` is cleared.
void emit_relay_closed(const RelayClosedReport& report);

struct HostCaptureWriterInputs {
  std::shared_ptr<CaptureHub> hub;
  CaptureSubscriber subscriber;
  std::shared_ptr<video::CaptureSignals> signals;  // frame-rate level, keyframe wish, wake counter
  std::shared_ptr<CaptureWriterCounters> counters;
  VideoLaneOffer offer_video;  // empty: no video lanes
  std::shared_ptr<CaptureLaneSink> lane;
  transport::BridgeReceiver bridge;
  StopSender stop_sender;
  StopReceiver stop;
  RelayClosedReport closed;
  CaptureWriterLimits limits;
};

// The task body; returns when the stop signal turns true (write half shut
// down, no event) or a write fails (event as above, stop signal set). The
// hub subscription is left either way. Runs on a single strand.
[[nodiscard]] boost::asio::awaitable<void> run_host_capture_writer(HostCaptureWriterInputs inputs);

}  // namespace kavlud::host_session
