#pragma once
// The state that the PipeWire thread, the portal thread and the capture side
// share for one Wayland capture session: the newest converted frame, the
// granted streams, the stream's health (streaming, node, generation, error,
// stop request) and the handle through which other threads end the PipeWire
// main loop.
//
// Lock order: `state_lock` before `frame_mutex` and before `error_mutex`;
// `streams_mutex` is never held together with another lock of this record.
// Every change of `generation` and of the three flags happens under
// `state_lock` and is followed by a notification of `changed`; the scalar
// fields are atomics, so readers that only look may do so without a lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipewire_capture/portal_streams.hpp"

struct pw_main_loop;
struct spa_source;

namespace kavlud::pipewire_capture {

// The newest converted frame: packed BGRA, alpha 255, top row first.
struct FrameSlot {
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, empty before the first frame
  std::uint64_t sequence = 0;        // +1 for every stored frame
  std::uint64_t generation = 0;      // the shared generation when the frame was stored
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t node = 0;  // the node that produced it
};

struct PipeWireShared {
  std::mutex frame_mutex;
  FrameSlot frame;  // guarded by frame_mutex

  std::mutex streams_mutex;
  std::vector<PortalStream> streams;  // guarded by streams_mutex

  std::mutex error_mutex;
  std::optional<std::string> error;       // guarded by error_mutex; once set, never cleared
  std::atomic<bool> error_recorded{false};  // set with `error`, under state_lock

  std::atomic<std::uint64_t> generation{1};
  std::mutex state_lock;
  std::condition_variable changed;

  std::atomic<std::uint32_t> capture_clients{1};
  std::atomic<std::uint32_t> requested_node{0};
  std::atomic<std::uint32_t> current_node{0};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> streaming{false};
  std::atomic<bool> frame_seen{false};

  // Runs on the PipeWire thread after every stored frame, under
  // report_mutex and no other lock of this record: the capture that takes
  // the frames hears of each one.
  std::mutex report_mutex;
  std::shared_ptr<const std::function<void()>> frame_report;  // guarded by report_mutex

  // A copy of the recorded error, if any.
  [[nodiscard]] std::optional<std::string> recorded_error();
};

// Stream left Streaming, node switch, end of the loop: frames stored so far
// become stale.
void reset_pipewire_frame_state(PipeWireShared& shared);
// As reset, and records `text` as the stream's error (replacing an earlier one).
void record_pipewire_error(PipeWireShared& shared, std::string text);
// As reset, and marks the state stopped for good.
void request_pipewire_stop(PipeWireShared& shared);

// Whether frames of `node` are usable now, and the generation they carry.
struct StreamGeneration {
  bool usable = false;
  std::uint64_t generation = 0;  // meaningful only when usable
};
[[nodiscard]] StreamGeneration pipewire_stream_generation(PipeWireShared& shared, std::uint32_t node);
// The same for a caller that already holds `state_lock`.
[[nodiscard]] StreamGeneration pipewire_stream_generation_locked(const PipeWireShared& shared, std::uint32_t node);

// The running main loop of a session's PipeWire thread, for other threads to
// end it. The PipeWire thread fills it once the loop exists and empties it
// before the loop is destroyed. A quit is remembered until rearm(): one that
// comes before the loop exists or before it runs still ends it, where a bare
// pw_main_loop_quit would be lost and leave the thread (and its joiner)
// waiting for ever.
class PipeWireLoopHandle {
 public:
  // `wake` is an event source of the loop whose callback ends the loop when
  // quit_requested() holds.
  void set(pw_main_loop* loop, spa_source* wake = nullptr);
  // Asks the loop to quit; safe from any thread, also before the loop exists.
  void quit();
  [[nodiscard]] bool quit_requested() {
    std::lock_guard lock(mutex_);
    return quit_requested_;
  }
  // Forgets an earlier quit, before the session starts its next PipeWire
  // thread on this handle.
  void rearm() {
    std::lock_guard lock(mutex_);
    quit_requested_ = false;
  }
  [[nodiscard]] bool holds_loop() {
    std::lock_guard lock(mutex_);
    return loop_ != nullptr;
  }

 private:
  std::mutex mutex_;
  pw_main_loop* loop_ = nullptr;
  spa_source* wake_ = nullptr;
  bool quit_requested_ = false;
};

}  // namespace kavlud::pipewire_capture
