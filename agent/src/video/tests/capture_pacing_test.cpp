#include "video/capture_pacing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

namespace kavlud::video {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct SplitCase {
  std::uint32_t width;
  std::vector<std::uint32_t> xs;
  std::vector<std::uint32_t> widths;
};

TEST(SplitFullRefresh, CutsFourFullHeightStripsThatCoverTheWidth) {
  const std::vector<SplitCase> cases = {
      {7, {0}, {7}},
      {8, {0, 2, 4, 6}, {2, 2, 2, 2}},
      {10, {0, 2, 4, 6}, {2, 2, 2, 4}},
      {1366, {0, 340, 682, 1024}, {340, 342, 342, 342}},
      {1920, {0, 480, 960, 1440}, {480, 480, 480, 480}},
      {3840, {0, 960, 1920, 2880}, {960, 960, 960, 960}},
      {65534, {0, 16382, 32766, 49150}, {16382, 16384, 16384, 16384}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.width);
    const std::vector<CaptureRect> strips = split_full_refresh(c.width, 1080);
    ASSERT_EQ(strips.size(), c.xs.size());
    std::uint32_t covered = 0;
    for (std::size_t i = 0; i < strips.size(); ++i) {
      EXPECT_EQ(strips[i].x, c.xs[i]);
      EXPECT_EQ(strips[i].width, c.widths[i]);
      EXPECT_EQ(strips[i].y, 0u);
      EXPECT_EQ(strips[i].height, 1080u);
      EXPECT_EQ(strips[i].x, covered) << "strips must touch without gap or overlap";
      if (c.width >= 8) {
        EXPECT_GE(strips[i].width, 2u);
      }
      covered += strips[i].width;
    }
    EXPECT_EQ(covered, c.width);
  }
}

TEST(HeartbeatRect, IsTheTopLeftBlockClippedToTheFrame) {
  EXPECT_EQ(heartbeat_rect(40, 30), (CaptureRect{0, 0, 40, 30}));
  EXPECT_EQ(heartbeat_rect(1920, 1080), (CaptureRect{0, 0, 64, 64}));
}

TEST(FrameRate, LevelsMapToTheTableAndClampAtFour) {
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> cases = {
      {0, 30}, {1, 20}, {2, 15}, {3, 10}, {4, 5}, {7, 5}, {255, 5}};
  for (auto [level, fps] : cases) EXPECT_EQ(frame_rate_for_level(level), fps) << int{level};
}

TEST(PaceInterval, FollowsTheLevelWhileActiveAndDropsToTwoFramesASecondWhenIdle) {
  struct Case {
    std::uint8_t level;
    std::chrono::steady_clock::duration since_activity;
    std::chrono::nanoseconds interval;
  };
  const std::vector<Case> cases = {
      {0, 0s, 33'333'333ns},  {1, 1s, 50ms},         {4, 0s, 200ms},
      {7, 0s, 200ms},          {0, 2999ms, 33'333'333ns},  // 2 whole seconds: still active
      {0, 3s, 500ms},          {4, 10s, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.level} << " " << c.since_activity.count());
    EXPECT_EQ(pace_interval(c.level, c.since_activity), c.interval);
  }
}

TEST(PaceWait, SubtractsTheIterationAndSkipsWhenItTookTheWholeInterval) {
  EXPECT_EQ(pace_wait(0ms, 33'333'333ns), 33'333'333ns);
  EXPECT_EQ(pace_wait(13ms, 33'333'333ns), 20'333'333ns);
  EXPECT_EQ(pace_wait(33'333'333ns, 33'333'333ns), std::nullopt);
  EXPECT_EQ(pace_wait(40ms, 33'333'333ns), std::nullopt);
  // An iteration of a second or more never waits, whatever the interval.
  EXPECT_EQ(pace_wait(1s, 2s), std::nullopt);
  EXPECT_EQ(pace_wait(999ms, 2s), 1001ms);
}

TEST(ClassifyBatch, FirstMatchWins) {
  DirtyResult nothing;
  DirtyResult some;
  some.rects = {CaptureRect{64, 0, 64, 64}};
  some.changed_ratio = 0.1F;
  DirtyResult at_limit = some;
  at_limit.changed_ratio = 0.6F;
  DirtyResult below_limit = some;
  below_limit.changed_ratio = 0.59F;
  DirtyResult detector_refresh;
  detector_refresh.full_refresh = true;
  DirtyResult too_many;
  for (std::uint32_t i = 0; i < 257; ++i) too_many.rects.push_back(CaptureRect{i * 128, 0, 64, 64});
  too_many.changed_ratio = 0.2F;
  DirtyResult just_enough;
  just_enough.rects.assign(too_many.rects.begin(), too_many.rects.begin() + 256);

  struct Case {
    const char* name;
    BatchInputs in;
    BatchKind kind;
  };
  const std::vector<Case> cases = {
      {"first batch", {false, false, &nothing, 0s, 0s}, BatchKind::full_refresh},
      {"keyframe request", {true, true, &some, 0s, 0s}, BatchKind::full_refresh},
      {"detector refresh", {true, false, &detector_refresh, 0s, 0s}, BatchKind::full_refresh},
      {"ratio 0.6", {true, false, &at_limit, 0s, 0s}, BatchKind::full_refresh},
      {"ratio 0.59", {true, false, &below_limit, 0s, 0s}, BatchKind::changed},
      {"30 s since full refresh", {true, false, &nothing, 30s, 0s}, BatchKind::full_refresh},
      {"29.9 s since full refresh", {true, false, &nothing, 29900ms, 0s}, BatchKind::none},
      {"more tiles than a batch holds", {true, false, &too_many, 0s, 0s}, BatchKind::full_refresh},
      {"256 tiles", {true, false, &just_enough, 0s, 0s}, BatchKind::changed},
      {"changed", {true, false, &some, 0s, 5s}, BatchKind::changed},
      {"heartbeat at 2 s", {true, false, &nothing, 0s, 2s}, BatchKind::heartbeat},
      {"no heartbeat at 1.9 s", {true, false, &nothing, 0s, 1900ms}, BatchKind::none},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_batch(c.in), c.kind) << c.name;
}

TEST(BatchRects, GivesStripsChangedRectsOrTheHeartbeat) {
  DirtyResult dirty;
  dirty.rects = {CaptureRect{64, 64, 128, 64}, CaptureRect{512, 0, 64, 64}};
  EXPECT_EQ(batch_rects(BatchKind::full_refresh, dirty, 1920, 1080), split_full_refresh(1920, 1080));
  EXPECT_EQ(batch_rects(BatchKind::changed, dirty, 1920, 1080), dirty.rects);
  EXPECT_THAT(batch_rects(BatchKind::heartbeat, dirty, 40, 30), ElementsAre(CaptureRect{0, 0, 40, 30}));
  EXPECT_TRUE(batch_rects(BatchKind::none, dirty, 1920, 1080).empty());
}

TEST(SuspendDetection, OnlyAWallClockRunningMoreThanTwoSecondsAheadCounts) {
  EXPECT_TRUE(clock_jump_means_suspend(33ms, 3033ms + 1ns));
  EXPECT_TRUE(clock_jump_means_suspend(0ms, 3s));
  EXPECT_FALSE(clock_jump_means_suspend(33ms, 2033ms));  // exactly 2 s ahead
  EXPECT_FALSE(clock_jump_means_suspend(33ms, 33ms));
  EXPECT_FALSE(clock_jump_means_suspend(33ms, -3s));  // stepped back
  EXPECT_FALSE(clock_jump_means_suspend(5s, 5s));
}

TEST(BatchSequence, StartsAtOneAndWraps) {
  std::atomic<std::uint32_t> counter{0};
  EXPECT_EQ(take_batch_sequence(counter), 1u);
  EXPECT_EQ(take_batch_sequence(counter), 2u);
  counter = std::numeric_limits<std::uint32_t>::max() - 1;
  EXPECT_EQ(take_batch_sequence(counter), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(take_batch_sequence(counter), 0u);
  EXPECT_EQ(take_batch_sequence(counter), 1u);
}

}  // namespace
}  // namespace kavlud::video
