#pragma once
// Process-wide clocks of the video path's stages: each stage adds the time
// of every pass through it and counts the passes. The host's capture thread
// adds grab, detect, convert and encode; the lanes add seal and socket
// (video frames only) on the sending side and open on the receiving side;
// the viewer's decoder sink adds decode and present. Each stage also keeps
// when its last pass ended, so a benchmark that makes one change at a time
// can place that change's passes on one time line. Cheap enough to stay on:
// two relaxed atomic additions and one store per pass. Read by the
// benchmarks; any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kavlud::metrics {

enum class Stage : std::uint8_t { grab, detect, convert, encode, seal, socket, open, decode, present };
inline constexpr std::size_t kStageCount = 9;

// "grab", "detect", …
[[nodiscard]] const char* stage_name(Stage stage);

struct StageTotal {
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
  // The end of the last pass on the steady clock (its time since epoch), 0
  // before the first.
  std::uint64_t last_end_ns = 0;
  [[nodiscard]] double mean_ms() const {
    return count == 0 ? 0.0 : static_cast<double>(total_ns) / static_cast<double>(count) / 1e6;
  }
};
using StageSnapshot = std::array<StageTotal, kStageCount>;

// Adds one pass of `time` that ends now.
void add_stage_time(Stage stage, std::chrono::nanoseconds time);
[[nodiscard]] StageSnapshot stage_times();
void reset_stage_times();

// Adds the time from its construction to its end (or to stop()) to `stage`.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() { stop(); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    add_stage_time(stage_, std::chrono::steady_clock::now() - start_);
  }
  // Drops the pass: nothing is added.
  void cancel() { stopped_ = true; }

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
  bool stopped_ = false;
};

}  // namespace kavlud::metrics
