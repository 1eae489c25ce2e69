#pragma once
// The capture loop's decisions, as pure functions so they can be checked in
// tables: which rectangles a batch carries, how long to wait between frames
// and when a clock jump means the machine was suspended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "video/capture_rect.hpp"
#include "video/dirty.hpp"

namespace kavlud::video {

// Frames a second by frame-rate level; levels above 4 count as 4.
[[nodiscard]] std::uint32_t frame_rate_for_level(std::uint8_t level);

// Whole seconds of a duration, truncated; negative durations give 0.
[[nodiscard]] std::int64_t whole_seconds(std::chrono::steady_clock::duration d);

// One second over the level's frame rate: the shortest time between two
// grabs while the screen changes.
[[nodiscard]] std::chrono::nanoseconds frame_interval(std::uint8_t level);

// The interval between frames: 500 ms once more than 2 whole seconds passed
// without activity, otherwise one second over the level's frame rate.
[[nodiscard]] std::chrono::nanoseconds pace_interval(std::uint8_t level,
                                                     std::chrono::steady_clock::duration since_activity);

// How long to wait after an iteration that took `elapsed`: the rest of the
// interval, or nothing when the iteration took the whole interval (or a
// second or more).
[[nodiscard]] std::optional<std::chrono::nanoseconds> pace_wait(std::chrono::steady_clock::duration elapsed,
                                                                std::chrono::nanoseconds interval);

// The four full-height strips of a full refresh of an even w x h frame (one
// rectangle when w is below 8). Each strip gets its own encoder.
[[nodiscard]] std::vector<CaptureRect> split_full_refresh(std::uint32_t width, std::uint32_t height);

// The one small tile sent when nothing changed for a while, so the viewer
// knows the host is alive.
[[nodiscard]] CaptureRect heartbeat_rect(std::uint32_t width, std::uint32_t height);

enum class BatchKind { full_refresh, changed, heartbeat, none };

struct BatchInputs {
  bool first_sent = false;           // a batch went out since the last (re)open or resize
  bool keyframe_requested = false;   // consumed for this frame
  const DirtyResult* dirty = nullptr;
  std::chrono::steady_clock::duration since_full_refresh{};
  std::chrono::steady_clock::duration since_batch_sent{};
};

// Full refresh on the first batch, a key-frame request, a detector refresh,
// 60 % changed or more, more than 29 whole seconds since the last one, or
// more changed rectangles than one batch can carry (256, possible on large
// screens with scattered changes);
// otherwise the changed rectangles; otherwise a heartbeat 2 whole seconds
// after the last batch; otherwise nothing.
[[nodiscard]] BatchKind classify_batch(const BatchInputs& in);

// The rectangles of a batch of `kind`.
[[nodiscard]] std::vector<CaptureRect> batch_rects(BatchKind kind, const DirtyResult& dirty, std::uint32_t width,
                                                   std::uint32_t height);

// True when the wall clock advanced more than 2 s further than the monotonic
// clock between two readings: the machine slept in between. A wall clock
// that went backwards never counts.
[[nodiscard]] bool clock_jump_means_suspend(std::chrono::steady_clock::duration monotonic_delta,
                                            std::chrono::system_clock::duration wall_delta);

// The process-wide batch sequence counter, shared by every capture thread.
[[nodiscard]] std::atomic<std::uint32_t>& batch_sequence_counter();

// Adds 1 to `counter` (wrapping) and returns the new value, so the first
// batch of the process has sequence 1.
[[nodiscard]] std::uint32_t take_batch_sequence(std::atomic<std::uint32_t>& counter);

}  // namespace kavlud::video
