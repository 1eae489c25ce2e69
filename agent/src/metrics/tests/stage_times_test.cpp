// The video path's stage clocks: passes and time per stage, timers that
// stop early or are dropped, and additions racing from many threads.

#include "metrics/stage_times.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavlud::metrics {
namespace {

using namespace std::chrono_literals;

TEST(StageTimes, EachStageKeepsItsOwnPassesAndTimeUntilReset) {
  reset_stage_times();
  add_stage_time(Stage::grab, 2ms);
  add_stage_time(Stage::grab, 4ms);
  add_stage_time(Stage::present, 1ms);
  // A clock that went backwards adds a pass but no time.
  add_stage_time(Stage::present, -5ms);

  StageSnapshot times = stage_times();
  EXPECT_EQ(times[static_cast<std::size_t>(Stage::grab)].count, 2U);
  EXPECT_DOUBLE_EQ(times[static_cast<std::size_t>(Stage::grab)].mean_ms(), 3.0);
  EXPECT_EQ(times[static_cast<std::size_t>(Stage::present)].count, 2U);
  EXPECT_EQ(times[static_cast<std::size_t>(Stage::present)].total_ns, 1'000'000U);
  EXPECT_EQ(times[static_cast<std::size_t>(Stage::encode)].count, 0U);
  EXPECT_DOUBLE_EQ(times[static_cast<std::size_t>(Stage::encode)].mean_ms(), 0.0);

  // Each pass notes when it ended: the grab's last pass lies between the
  // readings around it, a stage without passes has none.
  const auto ns = [](std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  const std::uint64_t before = ns(std::chrono::steady_clock::now());
  add_stage_time(Stage::grab, 1ms);
  const std::uint64_t after = ns(std::chrono::steady_clock::now());
  times = stage_times();
  EXPECT_GE(times[static_cast<std::size_t>(Stage::grab)].last_end_ns, before);
  EXPECT_LE(times[static_cast<std::size_t>(Stage::grab)].last_end_ns, after);
  EXPECT_EQ(times[static_cast<std::size_t>(Stage::encode)].last_end_ns, 0U);

  reset_stage_times();
  for (const StageTotal& total : stage_times()) {
    EXPECT_EQ(total.count, 0U);
    EXPECT_EQ(total.total_ns, 0U);
    EXPECT_EQ(total.last_end_ns, 0U);
  }
}

TEST(StageTimes, ATimerAddsOncePerPassAndACancelledOneNothing) {
  reset_stage_times();
  {
    StageTimer timer(Stage::seal);
    std::this_thread::sleep_for(2ms);
    timer.stop();
  }  // stopped before its end: counted once
  {
    StageTimer dropped(Stage::seal);
    dropped.cancel();
  }
  const StageTotal seal = stage_times()[static_cast<std::size_t>(Stage::seal)];
  EXPECT_EQ(seal.count, 1U);
  EXPECT_GE(seal.total_ns, 2'000'000U);
}

TEST(StageTimes, PassesFromManyThreadsAreAllCounted) {
  reset_stage_times();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) add_stage_time(Stage::decode, 1us);
    });
  }
  threads.clear();
  const StageTotal decode = stage_times()[static_cast<std::size_t>(Stage::decode)];
  EXPECT_EQ(decode.count, 4000U);
  EXPECT_EQ(decode.total_ns, 4'000'000U);
}

}  // namespace
}  // namespace kavlud::metrics
