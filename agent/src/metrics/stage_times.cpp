#include "metrics/stage_times.hpp"

namespace kavlud::metrics {
namespace {

struct Cell {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> total_ns{0};
  std::atomic<std::uint64_t> last_end_ns{0};
};

std::array<Cell, kStageCount>& cells() {
  static std::array<Cell, kStageCount> all;
  return all;
}

}  // namespace

const char* stage_name(Stage stage) {
  static constexpr std::array<const char*, kStageCount> names = {"grab", "detect", "convert", "encode", "seal",
                                                                 "socket", "open", "decode", "present"};
  const auto index = static_cast<std::size_t>(stage);
  return index < names.size() ? names[index] : "?";
}

void add_stage_time(Stage stage, std::chrono::nanoseconds time) {
  const auto index = static_cast<std::size_t>(stage);
  if (index >= kStageCount) return;
  Cell& cell = cells()[index];
  cell.count.fetch_add(1, std::memory_order_relaxed);
  cell.total_ns.fetch_add(time.count() > 0 ? static_cast<std::uint64_t>(time.count()) : 0, std::memory_order_relaxed);
  const auto end = std::chrono::steady_clock::now().time_since_epoch();
  cell.last_end_ns.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end).count()),
                         std::memory_order_relaxed);
}

StageSnapshot stage_times() {
  StageSnapshot snapshot;
  for (std::size_t i = 0; i < kStageCount; ++i) {
    snapshot[i].count = cells()[i].count.load(std::memory_order_relaxed);
    snapshot[i].total_ns = cells()[i].total_ns.load(std::memory_order_relaxed);
    snapshot[i].last_end_ns = cells()[i].last_end_ns.load(std::memory_order_relaxed);
  }
  return snapshot;
}

void reset_stage_times() {
  for (Cell& cell : cells()) {
    cell.count.store(0, std::memory_order_relaxed);
    cell.total_ns.store(0, std::memory_order_relaxed);
    cell.last_end_ns.store(0, std::memory_order_relaxed);
  }
}

}  // namespace kavlud::metrics
