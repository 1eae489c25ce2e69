#include "video/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kavlud/core/video/packets.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "capture_fakes.hpp"
#include "video/tile_encoder.hpp"
#include "video/tile_pool.hpp"
#include "vp9_test_decoder.hpp"

namespace kavlud::video {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::FakeScreen;

// One capture loop over fakes; run() returns when the loop ends, which the
// test arranges through `until` (checked after every clock move and grab).
class CaptureLoopTest : public ::testing::Test, protected testing::FakeCaptureRig {
 protected:
  explicit CaptureLoopTest(std::uint32_t w = 128, std::uint32_t h = 96) : FakeCaptureRig(w, h) {}

  void run(std::function<bool()> until, std::chrono::nanoseconds limit = 120s) {
    auto user_hook = screen.before_grab;
    screen.before_grab = [this, user_hook](int n) {
      if (user_hook) user_hook(n);
      check();
    };
    publisher.on_push = [this] { push_times.push_back(clock.elapsed()); };
    run_loop(std::move(until), limit, nullptr);
    screen.before_grab = user_hook;
  }

  // The tiles of batch `i`.
  core::TileBatch batch(std::size_t i) {
    auto parsed = core::parse_tile_batch(publisher.batches.at(i).packet);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(core::TileBatch{});
  }

  std::vector<std::chrono::nanoseconds> push_times;
};

std::size_t count_full(const std::vector<CapturedBatch>& batches) {
  std::size_t n = 0;
  for (const CapturedBatch& b : batches) n += b.full_refresh ? 1 : 0;
  return n;
}

TEST_F(CaptureLoopTest, StartsWithTwoDisplayListsAndAFullRefreshThenReportsSuccess) {
  run([this] { return !publisher.batches.empty(); });

  ASSERT_EQ(publisher.batches.size(), 1u);
  const CapturedBatch& first = publisher.batches[0];
  EXPECT_TRUE(first.full_refresh);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_TRUE(core::is_full_frame_tile_batch(first.packet));
  const core::TileBatch tiles = batch(0);
  EXPECT_EQ(tiles.frame_width, 128);
  EXPECT_EQ(tiles.frame_height, 96);
  ASSERT_EQ(tiles.tiles.size(), 4u);
  EXPECT_EQ(tiles.tiles[1].x, 32);
  EXPECT_EQ(tiles.tiles[3].w, 32);

  // Once after opening the display and once for the periodic timer, which
  // starts 5 s in the past.
  ASSERT_EQ(publisher.display_lists.size(), 2u);
  EXPECT_EQ(publisher.display_lists[0].active, 0u);
  EXPECT_FALSE(publisher.display_lists[0].screen_locked);
  EXPECT_FALSE(publisher.display_lists[0].frame_sequence_floor.has_value());
  EXPECT_THAT(displays.areas, ElementsAre(Pair(128u, 96u)));

  auto report = startup.try_receive();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->has_value());
  EXPECT_EQ(metrics.capture_packets_sent.load(), 1u);
  EXPECT_EQ(metrics.full_refresh_sent.load(), 1u);
  EXPECT_EQ(metrics.tile_batches_sent.load(), 0u);
  EXPECT_NE(metrics.first_frame_unix_ms.load(), 0u);
  EXPECT_EQ(metrics.first_frame_unix_ms.load(), metrics.last_frame_unix_ms.load());
}

TEST_F(CaptureLoopTest, AnUnchangedScreenSendsHeartbeatsEveryTwoSecondsAndAFullRefreshEveryThirty) {
  run([] { return false; }, 31s);

  ASSERT_GE(publisher.batches.size(), 3u);
  ASSERT_EQ(push_times.size(), publisher.batches.size());
  EXPECT_EQ(count_full(publisher.batches), 2u);
  std::chrono::nanoseconds previous = push_times[0];
  for (std::size_t i = 1; i < publisher.batches.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gap = push_times[i] - previous;
    if (publisher.batches[i].full_refresh) {
      EXPECT_GE(push_times[i] - push_times[0], 30s);
      EXPECT_LT(push_times[i] - push_times[0], 30s + 600ms);
    } else {
      const core::TileBatch tiles = batch(i);
      ASSERT_EQ(tiles.tiles.size(), 1u);
      EXPECT_EQ((std::array<int, 4>{tiles.tiles[0].x, tiles.tiles[0].y, tiles.tiles[0].w, tiles.tiles[0].h}),
                (std::array<int, 4>{0, 0, 64, 64}));
      EXPECT_GE(gap, 2s);
      EXPECT_LT(gap, 2s + 600ms);  // idle pacing is 500 ms
    }
    previous = push_times[i];
  }
  EXPECT_EQ(metrics.tile_batches_sent.load() + metrics.full_refresh_sent.load(), publisher.batches.size());
  EXPECT_TRUE(metrics.capture_idle.load());
  // Idle: 500 ms between frames; the display list every 5 s.
  EXPECT_EQ(clock.waits.back(), 500ms);
  EXPECT_GE(publisher.display_lists.size(), 7u);
}

TEST_F(CaptureLoopTest, AChangedBlockIsSentAloneAndDecodesToTheNewPixels) {
  screen.before_grab = [this](int n) {
    if (n == 3) screen.fill(70, 10, 20, 20, {250, 250, 0});
  };
  run([this] { return publisher.batches.size() == 2; });

  ASSERT_EQ(publisher.batches.size(), 2u);
  EXPECT_FALSE(publisher.batches[1].full_refresh);
  const core::TileBatch tiles = batch(1);
  ASSERT_EQ(tiles.tiles.size(), 1u);
  const core::TileRect& tile = tiles.tiles[0];
  EXPECT_EQ((std::array<int, 4>{tile.x, tile.y, tile.w, tile.h}), (std::array<int, 4>{64, 0, 64, 64}));
  testing::Vp9Decoder decoder;
  const auto picture = decoder.decode(tile.data);
  ASSERT_EQ(picture.width, 64u);
  for (auto [x, y, rgb] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::array<int, 3>>>{
           {15, 10, {250, 250, 0}}, {40, 40, {40, 80, 160}}}) {
    const auto got = picture.rgb_at(x, y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[static_cast<std::size_t>(c)], rgb[static_cast<std::size_t>(c)], 24);
  }
  EXPECT_EQ(metrics.tile_batches_sent.load(), 1u);
}

// Batches are written into the storage the publisher hands back (buffers of
// frames already sent, still holding their bytes), not into fresh buffers,
// and carry nothing of what the storage held.
TEST_F(CaptureLoopTest, BatchesAreWrittenIntoTheStorageThePublisherHandsBack) {
  publisher.storage = {std::vector<std::uint8_t>(1 << 20, 0xEE), std::vector<std::uint8_t>(1 << 20, 0xEE)};
  const std::array<const std::uint8_t*, 2> storage{publisher.storage[0].data(), publisher.storage[1].data()};
  screen.before_grab = [this](int n) {
    if (n == 3) screen.fill(70, 10, 20, 20, {250, 250, 0});
  };
  run([this] { return publisher.batches.size() == 2; });

  ASSERT_EQ(publisher.batches.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(publisher.batches[i].packet.data(), storage[i]) << i;
    EXPECT_EQ(batch(i).tiles.size(), i == 0 ? 4u : 1u) << i;
  }
}

TEST_F(CaptureLoopTest, PacesByTheFrameRateLevelWhileActive) {
  // A block changes on every grab, so the capture never goes idle.
  screen.before_grab = [this](int n) {
    screen.fill(0, 0, 8, 8, {static_cast<std::uint8_t>(n * 7), 0, 0});
    if (n == 6) signals.frame_rate_level = 7;
  };
  run([this] { return screen.grabs >= 10; });

  ASSERT_GE(clock.waits.size(), 8u);
  EXPECT_EQ(clock.waits[1], 33'333'333ns);
  EXPECT_EQ(clock.waits[4], 33'333'333ns);
  EXPECT_EQ(clock.waits.back(), 200ms);
  EXPECT_FALSE(metrics.capture_idle.load());
}

TEST_F(CaptureLoopTest, AWakeBumpEndsThePacingWaitAndCountsAsActivity) {
  at_time = [this](std::chrono::nanoseconds t) {
    if (t >= 10s && t < 10s + 600ms && signals.wake.counter() == 0) signals.wake.bump();
  };
  run([] { return false; }, 11s);
  EXPECT_FALSE(metrics.capture_idle.load()) << "the bump was less than 3 s ago";
  // Back to the active interval after the bump.
  EXPECT_EQ(clock.waits.back(), 33'333'333ns);
}

// The display server's report of a change wakes the loop: after a still
// moment the change goes out when it is reported, not at the next 500 ms
// tick, while a screen that stays still keeps the idle pacing.
TEST_F(CaptureLoopTest, AReportedChangeIsGrabbedAtOnceAndStillnessKeepsTheIdlePace) {
  std::vector<std::chrono::nanoseconds> grab_times;
  std::optional<std::chrono::nanoseconds> reported_at;
  screen.before_grab = [&](int) {
    const std::chrono::nanoseconds now = clock.elapsed();
    grab_times.push_back(now);
    if (now >= 10s && !reported_at) {
      reported_at = now + 123ms;
      clock.at(*reported_at, [this] { screen.paint_and_report(70, 10, {250, 250, 0}); });
    }
  };
  run([this] { return !publisher.batches.empty() && publisher.batches.back().tile_count == 1 &&
                      batch(publisher.batches.size() - 1).tiles[0].x == 64; },
      20s);

  ASSERT_TRUE(reported_at.has_value());
  ASSERT_FALSE(push_times.empty());
  EXPECT_EQ(push_times.back(), *reported_at) << "sent when reported, not at the next tick";
  EXPECT_EQ(grab_times.back(), *reported_at);
  EXPECT_TRUE(clock.holds.empty()) << "the last grab was longer than the frame interval before";
  // Until then the screen was still: from 3 s on, one grab every 500 ms.
  std::vector<std::chrono::nanoseconds> idle;
  std::copy_if(grab_times.begin(), grab_times.end() - 1, std::back_inserter(idle), [](auto t) { return t >= 4s; });
  ASSERT_GE(idle.size(), 12u);
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(idle[i] - idle[i - 1], 500ms) << i;
}

// After a change the loop looks again at the frame rate; those looks find
// nothing while the screen is still, and a change reported right after one
// of them is grabbed when it is reported, not at the next tick.
TEST_F(CaptureLoopTest, AChangeReportedRightAfterALookThatFoundNothingIsGrabbedAtOnce) {
  std::vector<std::chrono::nanoseconds> grab_times;
  std::optional<std::chrono::nanoseconds> reported_at;
  clock.at(1s, [this] { screen.paint_and_report(0, 0, {200, 0, 0}); });
  screen.before_grab = [&](int) {
    const std::chrono::nanoseconds now = clock.elapsed();
    grab_times.push_back(now);
    if (now >= 1100ms && !reported_at) {
      reported_at = now + 10ms;
      clock.at(*reported_at, [this] { screen.paint_and_report(70, 10, {250, 250, 0}); });
    }
  };
  run([&] { return reported_at && !push_times.empty() && push_times.back() >= *reported_at; }, 5s);

  ASSERT_TRUE(reported_at.has_value());
  ASSERT_GE(grab_times.size(), 3u);
  EXPECT_LT(grab_times[grab_times.size() - 2] - grab_times[grab_times.size() - 3], 34ms) << "active ticks before";
  ASSERT_FALSE(push_times.empty());
  EXPECT_EQ(push_times.back(), *reported_at);
}

// A source that names the rows of its reports: the look a report wakes
// compares only those rows, and a change nobody reported (a report lost, or
// drawing the display server does not announce) is found by the next tick's
// whole comparison, one frame interval later, never lost. Reports that keep
// coming do not put that off: a look compares the whole frame whenever the
// last whole comparison is an interval old.
class ReportedRowsTest : public CaptureLoopTest {
 protected:
  ReportedRowsTest() : CaptureLoopTest(256, 256) { screen.names_rows = true; }

  // The x and y of every tile of every batch from `first` on, with the
  // time its batch went out.
  std::vector<std::tuple<std::chrono::nanoseconds, std::uint16_t, std::uint16_t>> tiles_from(std::size_t first) {
    std::vector<std::tuple<std::chrono::nanoseconds, std::uint16_t, std::uint16_t>> tiles;
    for (std::size_t i = first; i < publisher.batches.size(); ++i) {
      for (const core::TileRect& tile : batch(i).tiles) tiles.emplace_back(push_times.at(i), tile.x, tile.y);
    }
    return tiles;
  }
};

TEST_F(ReportedRowsTest, ALookWokenByAReportComparesItsRowsAndTheTickFindsTheRest) {
  std::size_t before = 0;
  std::size_t grabs_before = 0;
  // Between two idle ticks.
  clock.at(10s + 123ms, [&] {
    before = publisher.batches.size();
    grabs_before = screen.grabbed_rows.size();
    screen.fill(10, 200, 8, 8, {0, 250, 0});         // never reported
    screen.paint_and_report(70, 10, {250, 250, 0});  // reported
  });
  run([&] { return clock.elapsed() >= 11s; }, 12s);

  const auto tiles = tiles_from(before);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0], std::make_tuple(10s + 123ms, std::uint16_t{64}, std::uint16_t{0})) << "the reported block, at once";
  EXPECT_EQ(tiles[1], std::make_tuple(10s + 123ms + 33'333'333ns, std::uint16_t{0}, std::uint16_t{192}))
      << "the unreported block, at the next tick";
  // The reported look grabbed only the block row of the report; the tick
  // grabbed the whole screen.
  ASSERT_GE(screen.grabbed_rows.size(), grabs_before + 2);
  EXPECT_EQ(screen.grabbed_rows[grabs_before], (std::vector<RowSpan>{{0, 64}}));
  EXPECT_TRUE(screen.grabbed_rows[grabs_before + 1].empty());
}

TEST_F(ReportedRowsTest, ReportsThatKeepComingStillLetTheWholeFrameBeComparedEveryInterval) {
  std::size_t before = 0;
  std::uint8_t shade = 0;
  for (auto t = 10000ms; t < 11000ms; t += 5ms) {
    clock.at(t, [this, &shade] { screen.paint_and_report(70, 10, {++shade, 0, 0}); });
  }
  clock.at(10s + 102ms, [&] {
    before = publisher.batches.size();
    screen.fill(10, 200, 8, 8, {0, 250, 0});
  });
  run([&] { return clock.elapsed() >= 11s; }, 12s);

  std::optional<std::chrono::nanoseconds> found;
  for (const auto& [at, x, y] : tiles_from(before)) {
    if (x == 0 && y == 192 && !found) found = at;
  }
  ASSERT_TRUE(found.has_value()) << "the unreported block never went out";
  EXPECT_LE(*found - (10s + 102ms), 2 * 33'333'333ns);
}

// A source that reports without a change (a toolkit repainting the same
// pixels, a stream resending a still frame) does not hold a still screen at
// the frame rate: once a report found nothing, the idle pace holds until a
// look finds a change.
TEST_F(CaptureLoopTest, ReportsThatFindNothingKeepTheIdlePace) {
  std::vector<std::chrono::nanoseconds> grab_times;
  screen.before_grab = [&](int) { grab_times.push_back(clock.elapsed()); };
  for (auto t = 5000ms; t < 10000ms; t += 20ms) {
    clock.at(t, [this] {
      if (screen.report) screen.report();
    });
  }
  run([] { return false; }, 10s);

  std::vector<std::chrono::nanoseconds> still;
  std::copy_if(grab_times.begin(), grab_times.end(), std::back_inserter(still),
               [](auto t) { return t >= 5600ms; });
  ASSERT_GE(still.size(), 8u);
  for (std::size_t i = 1; i < still.size(); ++i) EXPECT_EQ(still[i] - still[i - 1], 500ms) << i;
  EXPECT_TRUE(metrics.capture_idle.load()) << "reports alone are no activity";
}

// While the screen keeps changing, reports come far more often than the
// frame rate: grabs stay one interval of the level apart. Anything else that
// wakes the loop (here a key-frame request made while it holds back after a
// report) still ends the wait at once.
TEST_F(CaptureLoopTest, ReportsDoNotGrabFasterThanTheFrameRateButABumpStillEndsTheWait) {
  std::vector<std::chrono::nanoseconds> grab_times;
  std::optional<std::chrono::nanoseconds> requested_at;
  screen.before_grab = [&](int) {
    const std::chrono::nanoseconds now = clock.elapsed();
    grab_times.push_back(now);
    if (now >= 1500ms && !requested_at) {
      requested_at = now + 20ms;  // after the next report, before the interval ends
      clock.at(*requested_at, [this] { signals.request_keyframe(); });
    }
  };
  std::uint8_t shade = 0;
  for (auto t = 1000ms; t < 2000ms; t += 5ms) {
    clock.at(t, [this, &shade] { screen.paint_and_report(0, 0, {++shade, 0, 0}); });
  }
  run([&] { return clock.elapsed() >= 2s; }, 3s);

  std::vector<std::chrono::nanoseconds> steady;
  for (auto t : grab_times) {
    if (t >= 1100ms && t < 1500ms) steady.push_back(t);
  }
  ASSERT_GE(steady.size(), 10u);
  for (std::size_t i = 1; i < steady.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steady[i] - steady[i - 1], 33'333'333ns) << "held back to the frame rate, then grabbed";
  }
  ASSERT_TRUE(requested_at.has_value());
  const auto at_request = std::find(grab_times.begin(), grab_times.end(), *requested_at);
  ASSERT_NE(at_request, grab_times.end()) << "the key-frame request is grabbed when it is made";
  EXPECT_EQ(*at_request - *(at_request - 1), 20ms);
  EXPECT_FALSE(clock.holds.empty());
}

TEST_F(CaptureLoopTest, NothingIsEncodedWithoutASubscriberAndAConsumedRequestIsNotRepeated) {
  screen.before_grab = [this](int n) {
    if (n == 2) {
      publisher.subscribed = false;
      signals.request_keyframe();
    }
    if (n == 6) {
      publisher.subscribed = true;
      screen.fill(0, 0, 4, 4, {255, 0, 0});
    }
  };
  run([this] { return publisher.batches.size() == 2; });

  ASSERT_EQ(publisher.batches.size(), 2u);
  EXPECT_FALSE(publisher.batches[1].full_refresh) << "the request went with a frame nobody watched";
  // The first batch took sequence 1 and nothing was taken while unwatched.
  EXPECT_EQ(publisher.batches[1].sequence, 2u);
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 50ms), 1)
      << "only the frame that had the request waited for a subscriber";
}

TEST_F(CaptureLoopTest, ARefusedPushIsRetriedWithoutHoldingTheMaskLock) {
  publisher.refuse_next = 3;
  std::vector<std::future<SasMaskState>> lookups;
  clock.on_advance = nullptr;
  at_time = [&](std::chrono::nanoseconds) {
    if (publisher.push_attempts > 0 && publisher.batches.empty()) {
      lookups.push_back(std::async(std::launch::async, [this] { return mask.state(); }));
    }
  };
  run([this] { return !publisher.batches.empty(); });

  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_EQ(publisher.push_attempts, 4);
  ASSERT_EQ(lookups.size(), 3u);
  for (auto& lookup : lookups) EXPECT_EQ(lookup.wait_for(5s), std::future_status::ready);
}

TEST_F(CaptureLoopTest, APushRefusedTenTimesRequestsAFullRefreshAndGoesOn) {
  publisher.refuse_next = 10;
  screen.before_grab = [this](int n) {
    if (n == 1) return;
    screen.fill(0, 0, 4, 4, {static_cast<std::uint8_t>(n), 0, 0});
  };
  run([this] { return !publisher.batches.empty(); });

  EXPECT_EQ(publisher.push_attempts, 11);
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 50ms), 9);
  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_EQ(publisher.batches[0].sequence, 2u);
  // Counted when it was handed over, refused or not.
  EXPECT_EQ(metrics.capture_packets_sent.load(), 2u);
}

TEST_F(CaptureLoopTest, AnArmedMaskHoldsCaptureUntilTheOverlayIsKnownAndIsPaintedOver) {
  mask.arm();
  at_time = [this](std::chrono::nanoseconds t) {
    if (t >= 100ms && !mask.snapshot().active) (void)mask.set_rect(SasMaskRect{0, 0, 32, 32});
  };
  run([this] { return !publisher.batches.empty(); });

  EXPECT_GE(std::count(clock.sleeps.begin(), clock.sleeps.end(), 10ms), 10);
  ASSERT_EQ(publisher.batches.size(), 1u);
  ASSERT_GE(push_times.size(), 1u);
  EXPECT_GE(push_times[0], 100ms);
  const core::TileBatch tiles = batch(0);
  testing::Vp9Decoder decoder;
  const auto strip = decoder.decode(tiles.tiles.at(0).data);  // x 0..32
  ASSERT_EQ(strip.width, 32u);
  int differing = 0;
  for (std::uint32_t y = 0; y < 32; ++y) {
    const auto got = strip.rgb_at(8, y);
    differing += std::abs(got[2] - 160) > 40 || std::abs(got[0] - 40) > 40 ? 1 : 0;
  }
  EXPECT_GT(differing, 8) << "the overlay's area must not show the screen";
  const auto below = strip.rgb_at(8, 60);
  EXPECT_NEAR(below[2], 160, 24) << "outside the overlay the screen shows";
}

TEST_F(CaptureLoopTest, AMaskChangeBetweenGrabAndPushDropsTheBatchAndAsksForAFullRefresh) {
  mask.arm();
  (void)mask.set_rect(SasMaskRect{0, 0, 16, 16});
  screen.before_grab = [this](int n) {
    if (n == 1) (void)mask.set_rect(SasMaskRect{100, 50, 16, 16});
  };
  run([this] { return !publisher.batches.empty(); });

  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_EQ(publisher.batches[0].sequence, 2u) << "the first batch was dropped";
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_EQ(publisher.push_attempts, 1);
}

TEST_F(CaptureLoopTest, ADisplayThatCannotBeOpenedEndsTheCaptureWithAReport) {
  displays.open_error = "Display not found";
  run([] { return false; });

  EXPECT_THAT(stopped, ElementsAre("Display not found"));
  auto report = startup.try_receive();
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->has_value());
  EXPECT_EQ(report->error(), (CaptureStartupError{"Display not found", false}));
  EXPECT_TRUE(publisher.batches.empty());
}

TEST_F(CaptureLoopTest, AGrabErrorEndsTheCaptureWithoutAStartupReport) {
  screen.grab_error = "xcb_shm_get_image: BadMatch (error 8)";
  run([] { return false; });

  EXPECT_THAT(stopped, ElementsAre("Screen capture: xcb_shm_get_image: BadMatch (error 8)"));
  EXPECT_FALSE(startup.try_receive().has_value());
  reporter.reset();
  EXPECT_EQ(startup.try_receive().error(), ReceiveError::closed);
}

TEST_F(CaptureLoopTest, AWallClockJumpReopensTheCaptureAndAStepBackDoesNothing) {
  bool jumped = false;
  bool stepped_back = false;
  at_time = [&](std::chrono::nanoseconds t) {
    if (!stepped_back && t >= 1s) {
      stepped_back = true;
      clock.jump_wall(-10s);
    }
    if (!jumped && t >= 3s) {
      jumped = true;
      clock.jump_wall(3s);
    }
  };
  run([] { return false; }, 5s);

  EXPECT_THAT(displays.opened, ElementsAre(0u, 0u));
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 400ms), 1);
  EXPECT_EQ(count_full(publisher.batches), 2u);
  EXPECT_EQ(publisher.display_lists.size(), 3u);
}

TEST_F(CaptureLoopTest, ADisplayChangeReopensTheNewDisplay) {
  screen.before_grab = [this](int n) {
    if (n == 3) displays.selected = 1;
  };
  run([this] { return count_full(publisher.batches) == 2; });

  EXPECT_THAT(displays.opened, ElementsAre(0u, 1u));
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 400ms), 1);
  EXPECT_EQ(publisher.display_lists.size(), 3u);
  EXPECT_EQ(publisher.display_lists.back().active, 1u);
}

class TinyFrameTest : public CaptureLoopTest {
 protected:
  TinyFrameTest() : CaptureLoopTest(64, 1) {}
};

TEST_F(TinyFrameTest, AOnePixelHighFrameIsSkippedWithoutPacing) {
  run([this] { return screen.grabs >= 5; });
  EXPECT_TRUE(publisher.batches.empty());
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(displays.areas.empty());
}

class OddFrameTest : public CaptureLoopTest {
 protected:
  OddFrameTest() : CaptureLoopTest(129, 97) {}
};

TEST_F(OddFrameTest, TheLastOddColumnAndRowAreNeverSent) {
  run([this] { return !publisher.batches.empty(); });
  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_EQ(publisher.batches[0].frame_width, 128);
  EXPECT_EQ(publisher.batches[0].frame_height, 96);
  EXPECT_TRUE(core::is_full_frame_tile_batch(publisher.batches[0].packet));
  EXPECT_THAT(displays.areas, ElementsAre(Pair(128u, 96u)));
}

// Which moves of the counter were change reports, as the loop tells them
// apart: only moves made of reports alone may wait for the frame rate.
TEST(WakeNotifier, TellsChangeReportsFromOtherWakes) {
  struct Case {
    const char* name;
    std::function<void(WakeNotifier&)> act;
    bool bumped;
  };
  const std::vector<Case> cases{
      {"nothing", [](WakeNotifier&) {}, false},
      {"reports only", [](WakeNotifier& n) { n.report_change(), n.report_change(); }, false},
      {"a bump", [](WakeNotifier& n) { n.bump(); }, true},
      {"a report and a bump", [](WakeNotifier& n) { n.report_change(), n.bump(); }, true},
      {"a reset", [](WakeNotifier& n) { n.reset(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeNotifier notifier;
    notifier.bump();
    notifier.report_change();
    const WakeNotifier::Counts seen = notifier.counts();
    c.act(notifier);
    EXPECT_EQ(notifier.counts().bumped_since(seen), c.bumped);
    // A wait for a bump ends at once after one, and reports alone leave it
    // waiting out its time.
    EXPECT_EQ(notifier.wait_for_bump(seen, 0ns).bumped_since(seen), c.bumped);
  }
}

TEST(CaptureStartupReporter, TheFirstReportWins) {
  auto [tx, rx] = make_channel<CaptureStartupResult>(1);
  CaptureStartupReporter reporter(std::move(tx));
  report_capture_startup(reporter, std::unexpected(CaptureStartupError{"first", true}));
  report_capture_startup(reporter, {});
  auto got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), (CaptureStartupError{"first", true}));
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::closed) << "the sender went with the first report";
}

TEST(TileEncodePool, GivesTheSameBytesInTheSameOrderAsEncodingOneByOne) {
  FakeScreen screen(256, 128);
  for (std::uint32_t i = 0; i < 16; ++i) screen.fill(i * 16, (i * 37) % 100, 12, 20, {static_cast<std::uint8_t>(i * 15), 90, 200});
  const std::vector<CaptureRect> rects = {{0, 0, 64, 64},   {128, 64, 64, 64}, {64, 0, 128, 64},
                                          {192, 0, 64, 128}, {0, 64, 2, 2},     {10, 10, 1, 1}};
  TileEncodePool pool(3);
  for (int round = 0; round < 3; ++round) {
    const auto parallel = pool.encode(screen.pixels, screen.stride, 256, 128, rects, default_tile_quality);
    ASSERT_EQ(parallel.size(), rects.size());
    for (std::size_t i = 0; i < rects.size(); ++i) {
      SCOPED_TRACE(i);
      const auto alone = encode_dirty_tile(screen.pixels, screen.stride, 256, 128, rects[i], default_tile_quality,
                                           1);
      EXPECT_EQ(parallel[i], alone);
    }
  }
  EXPECT_FALSE(pool.encode(screen.pixels, screen.stride, 256, 128, rects, default_tile_quality)[5].has_value())
      << "a 1 x 1 rectangle yields no tile";
}

TEST(EncoderThreads, SmallTilesGetOneThreadAndParallelStripsShareTheCores) {
  EXPECT_EQ(encoder_threads_for_batch(20, 64 * 64, 2, 2), 1u);
  EXPECT_EQ(encoder_threads_for_batch(1, 128 * 128, 8, 8), 1u);
  EXPECT_EQ(encoder_threads_for_batch(1, 1920 * 1080, 8, 8), 8u);
  EXPECT_EQ(encoder_threads_for_batch(4, 480 * 1080, 8, 8), 2u);
  EXPECT_EQ(encoder_threads_for_batch(4, 480 * 1080, 2, 2), 1u);
}

}  // namespace
}  // namespace kavlud::video
