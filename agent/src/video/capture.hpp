#pragma once
// The host's capture loop, run on the thread "kavlud-vp9-capture": grab the
// selected display, keep the SAS out of the image, compare with the last
// frame, encode the changed rectangles (or a full refresh, or a small
// heartbeat tile) as independent VP9 key frames, pack them into one "RVFB"
// tile batch and push it to the capture hub, paced by the frame-rate level.
// It also republishes the display list every 5 s and reports once whether
// the first batch went out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "common/watch.hpp"
#include "video/capture_publisher.hpp"
#include "video/capture_signals.hpp"
#include "video/privacy_mask.hpp"

namespace kavlud::video {

class TileEncodePool;
class StreamCaptureSource;

// Why a capture did not deliver its first batch.
struct CaptureStartupError {
  std::string message;
  bool reused_session = false;

  friend bool operator==(const CaptureStartupError&, const CaptureStartupError&) = default;
};

// Success, or why not.
using CaptureStartupResult = std::expected<void, CaptureStartupError>;

// The one-shot sender of the start-up result; the first report wins and
// later ones do nothing. Dropping it unreported closes the starter's channel.
class CaptureStartupReporter {
 public:
  explicit CaptureStartupReporter(Sender<CaptureStartupResult> sender) : sender_(std::move(sender)) {}

  // Delivers `result` unless a report went out before; a starter that no
  // longer listens is not an error.
  void report(CaptureStartupResult result);

 private:
  std::mutex mutex_;
  std::optional<Sender<CaptureStartupResult>> sender_;
};

inline void report_capture_startup(CaptureStartupReporter& reporter, CaptureStartupResult result) {
  reporter.report(std::move(result));
}

// Time as the loop sees it. The real one sleeps; tests advance a fake.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Sleeps `d`, or less once `stop` says stop.
  virtual void sleep_for(std::chrono::nanoseconds d, StopReceiver& stop) = 0;
  // Waits up to `d` for the notifier's counter to leave `seen`; returns it.
  virtual std::uint32_t wait_for_wake(WakeNotifier& notifier, std::uint32_t seen, std::chrono::nanoseconds d) = 0;
  // Waits up to `d` for a move of the counter since `seen` that was not a
  // change report; returns the counts.
  virtual WakeNotifier::Counts wait_for_bump(WakeNotifier& notifier, WakeNotifier::Counts seen,
                                             std::chrono::nanoseconds d) = 0;
};

class SystemCaptureClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d, StopReceiver& stop) override {
    (void)wait_for_stop_blocking(stop, d);
  }
  std::uint32_t wait_for_wake(WakeNotifier& notifier, std::uint32_t seen, std::chrono::nanoseconds d) override {
    return notifier.wait_for_change(seen, d);
  }
  WakeNotifier::Counts wait_for_bump(WakeNotifier& notifier, WakeNotifier::Counts seen,
                                     std::chrono::nanoseconds d) override {
    return notifier.wait_for_bump(seen, d);
  }
};

// The loop's waits, as constants tests can read.
struct CaptureTimings {
  std::chrono::milliseconds reopen_pause{400};
  std::chrono::milliseconds mask_hold_retry{10};
  std::chrono::milliseconds no_subscriber_pause{50};
  std::chrono::milliseconds push_retry{50};
  unsigned push_attempts = 10;
  std::chrono::seconds display_list_every{5};
  // Stream back end: the pause before asking again for a frame that is not
  // there yet, and how long a watched capture waits for the first frame of
  // the stream after a display change.
  std::chrono::milliseconds would_block_retry{5};
  // After a stream frame turned out stale (the stream moved on, or the mask
  // changed under it), before taking the next one.
  std::chrono::milliseconds stale_frame_retry{10};
  std::chrono::milliseconds display_change_frames{10000};
};

// Everything the capture thread works with. The references must outlive
// the loop; the thread that runs it holds them.
struct CaptureLoopContext {
  StopReceiver stop;
  CaptureDisplays* displays = nullptr;
  CapturePublisher* publisher = nullptr;
  CaptureSignals* signals = nullptr;
  CaptureMetrics* metrics = nullptr;
  SasMask* mask = nullptr;
  CaptureStartupReporter* reporter = nullptr;
  // Emits "relay-capture-stopped" with the reason to every window.
  std::function<void(const std::string& message)> capture_stopped;
  CaptureClock* clock = nullptr;
  // Encodes a batch's tiles side by side; none encodes them one by one.
  TileEncodePool* pool = nullptr;
  std::atomic<std::uint32_t>* batch_sequence = nullptr;  // none: the process-wide counter
  // Set: frames come from this stream back end (Wayland) instead of the
  // displays' capturers; the loop starts the stream itself.
  StreamCaptureSource* stream_source = nullptr;
  CaptureTimings timings;
};

// Runs until the stop signal says stop or capture fails for good (the
// display cannot be opened, a grab fails; on the stream back end also a
// failed start or display change, or no frame in time after a display
// change while somebody watches). Results leave through the
// publisher, the capture-stopped callback, the reporter and the metrics.
void capture_loop(CaptureLoopContext& context);

// Pushes `batch` with up to `attempts` tries `retry` apart while the stop
// signal stays false and a subscriber is left. `before_retry` runs before
// each retry's pause and `after_pause` after it; the second returns whether
// the batch may still go out. True when the publisher took the batch.
bool send_captured_packet(CapturePublisher& publisher, StopReceiver& stop, CapturedBatch batch, CaptureClock& clock,
                          const CaptureTimings& timings, const std::function<void()>& before_retry,
                          const std::function<bool()>& after_pause);

}  // namespace kavlud::video
