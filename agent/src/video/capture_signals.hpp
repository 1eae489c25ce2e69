#pragma once
// The signals the capture loop shares with the rest of the host: the wake
// notifier that tells it something happened, the key-frame request and the
// frame-rate level that the relay side raises and lowers, and the capture's
// counters in the session metrics. All of them live in the application state
// and are shared by reference counting; every member is safe on any thread.

#include "metrics/session_metrics.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavlud::video {

// A 32-bit wake counter under a mutex with a condition variable. The capture
// thread compares the counter with the value it saw last and waits for it to
// move; anything that wants the capture to look again bumps it. A capture
// back end's report that the screen changed (a damage event, a new stream
// frame) moves the counter too, and is also counted on its own: the capture
// wakes for it at once while idle, but grabs no sooner than its frame rate
// allows, where a bump ends every wait.
class WakeNotifier {
 public:
  // The counter and how many of its moves were change reports, read together.
  struct Counts {
    std::uint32_t counter = 0;
    std::uint32_t reports = 0;

    // Whether anything but change reports moved the counter since `earlier`
    // (a reset or a forgotten value counts as such a move).
    [[nodiscard]] bool bumped_since(const Counts& earlier) const {
      return static_cast<std::uint32_t>(counter - earlier.counter) !=
             static_cast<std::uint32_t>(reports - earlier.reports);
    }
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // The current value, read without the lock (for cheap tests).
  [[nodiscard]] std::uint32_t counter() const { return counter_.load(std::memory_order_acquire); }

  [[nodiscard]] Counts counts() {
    std::lock_guard lock(mutex_);
    return counts_locked();
  }

  // Adds 1 (wrapping) and wakes every waiter.
  void bump() {
    {
      std::lock_guard lock(mutex_);
      counter_.fetch_add(1, std::memory_order_acq_rel);
    }
    changed_.notify_all();
  }

  // A capture back end saw the screen change: adds 1 to the counter and to
  // the reports, and wakes every waiter.
  void report_change() {
    {
      std::lock_guard lock(mutex_);
      reports_.fetch_add(1, std::memory_order_acq_rel);
      counter_.fetch_add(1, std::memory_order_acq_rel);
    }
    changed_.notify_all();
  }

  // Sets the counter (and the reports) to 0 and wakes every waiter (who sees
  // a change only when the counter was not 0 already).
  void reset() {
    {
      std::lock_guard lock(mutex_);
      counter_.store(0, std::memory_order_release);
      reports_.store(0, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // Waits until the counter differs from `seen` or `timeout` has passed, and
  // returns the counter.
  std::uint32_t wait_for_change(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return counter_.load(std::memory_order_acquire) != seen; });
    return counter_.load(std::memory_order_acquire);
  }

  // Waits until something other than a change report moved the counter
  // since `seen`, or `timeout` has passed, and returns the counts.
  Counts wait_for_bump(Counts seen, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return counts_locked().bumped_since(seen); });
    return counts_locked();
  }

 private:
  [[nodiscard]] Counts counts_locked() const {
    return Counts{counter_.load(std::memory_order_acquire), reports_.load(std::memory_order_acquire)};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::uint32_t> counter_{0};
  std::atomic<std::uint32_t> reports_{0};
};

inline void bump_wake_counter(WakeNotifier& notifier) { notifier.bump(); }
inline void reset_wake_counter(WakeNotifier& notifier) { notifier.reset(); }

// The highest frame-rate level; the capture loop clamps to it.
inline constexpr std::uint8_t max_frame_rate_level = 4;

struct CaptureSignals {
  // Set by anything that needs the next batch to be a full refresh; the
  // capture loop consumes it with a compare-and-exchange, so a request that
  // arrives after the loop looked survives for the next frame.
  std::atomic<bool> keyframe_requested{false};
  // 0..4, an index into the capture loop's frame-rate table.
  std::atomic<std::uint8_t> frame_rate_level{0};
  WakeNotifier wake;

  // Asks for a full refresh and wakes the loop so it does not wait for its
  // pacing first.
  void request_keyframe() {
    keyframe_requested.store(true, std::memory_order_release);
    wake.bump();
  }

  // True when a request was pending; clears it.
  bool consume_keyframe_request() {
    bool expected = true;
    return keyframe_requested.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
  }
};

// The capture's part of the session metrics (capture-idle flag, capture
// packets, tile batches and full refreshes sent, first and last frame): the
// current connection's counters of the session metrics.
using CaptureMetrics = metrics::ConnectionCounters;

}  // namespace kavlud::video
