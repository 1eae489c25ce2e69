// The capture loop on a stream back end (the PipeWire path), over a fake
// stream whose frames, generations and failures the test scripts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kavlud/core/video/packets.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_fakes.hpp"
#include "video/capture.hpp"
#include "video/capture_pacing.hpp"
#include "video/capture_start.hpp"
#include "video/stream_capturer.hpp"
#include "video/tile_pool.hpp"

namespace kavlud::video {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeCaptureDisplays;
using testing::FakeScreen;
using testing::FakeStream;
using testing::FakeStreamSource;
using testing::RecordingCapturePublisher;

class CaptureStreamTest : public ::testing::Test, protected testing::FakeCaptureRig {
 protected:
  CaptureStreamTest() : FakeCaptureRig(128, 96) {
    displays.displays = {DisplayInfo{0, 128, 96, 0, 0, "Display 1", true},
                         DisplayInfo{1, 128, 96, 128, 0, "Display 2", false}};
  }

  // Runs the loop on the stream until `until` holds (checked after every
  // clock move and every take) or `limit` of fake time passed.
  void run(std::function<bool()> until, std::chrono::nanoseconds limit = 60s) {
    auto user_hook = stream.after_take;
    stream.after_take = [this, user_hook](int n) {
      if (user_hook) user_hook(n);
      check();
    };
    run_loop(std::move(until), limit, &source);
    stream.after_take = user_hook;
  }
};

TEST_F(CaptureStreamTest, ReportsAtTheStartSendsAFullRefreshAndConfirmsItThenWaitsForANewFrame) {
  bool reported_before_first_take = false;
  stream.after_take = [this, &reported_before_first_take](int n) {
    if (n == 1) reported_before_first_take = startup.try_receive().has_value();
  };
  run([] { return false; }, 1s);

  EXPECT_THAT(source.started, ElementsAre(0u));
  EXPECT_TRUE(reported_before_first_take) << "the start already waited for the first frame";
  ASSERT_EQ(publisher.batches.size(), 1u) << "the stream delivered one frame only";
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_EQ(publisher.batches[0].tile_count, 4u);
  EXPECT_EQ(publisher.display_lists.size(), 2u) << "after the start and by the periodic timer";
  EXPECT_THAT(stream.events, ElementsAre("take", "sent", "confirm"));
  EXPECT_EQ(stream.forgets, 0);
  // No new frame: every further take would block and waits 5 ms before pacing.
  EXPECT_GT(stream.takes, 10);
  EXPECT_EQ(sleeps_of(5ms), static_cast<std::size_t>(stream.takes - 1));
  EXPECT_EQ(metrics.capture_packets_sent.load(), 1u);
  EXPECT_EQ(metrics.full_refresh_sent.load(), 1u);
  EXPECT_TRUE(stopped.empty());
}

// Each frame the stream reports wakes the loop: after a still moment a new
// frame goes out when it arrives (at most one frame interval after the last
// look), not at the next 500 ms tick.
TEST_F(CaptureStreamTest, ANewFrameGoesOutWhenTheStreamReportsIt) {
  const std::chrono::nanoseconds arrived_at = 10s + 123ms;
  clock.at(arrived_at, [this] {
    screen.fill(70, 10, 8, 8, {250, 250, 0});
    stream.new_frame();
    ASSERT_TRUE(stream.report) << "the loop listens for the stream's frames";
    stream.report();
  });
  std::vector<std::chrono::nanoseconds> push_times;
  publisher.on_push = [&] { push_times.push_back(clock.elapsed()); };
  run([&] { return !push_times.empty() && push_times.back() >= arrived_at; }, 20s);

  ASSERT_FALSE(push_times.empty());
  EXPECT_GE(push_times.back(), arrived_at);
  EXPECT_LT(push_times.back() - arrived_at, frame_interval(0));
  EXPECT_EQ(stream.frames_taken, 2) << "the first frame and the reported one";
}

// A still screen gets no new frames from the stream; what must go out
// anyway is made from the confirmed frame, without taking a new one.
TEST_F(CaptureStreamTest, OnAStillScreenRefreshesKeyFramesAndHeartbeatsComeFromTheConfirmedFrame) {
  bool requested = false;
  at_time = [&](std::chrono::nanoseconds t) {
    if (!requested && t >= 500ms) {
      requested = true;
      signals.request_keyframe();
    }
  };
  run([] { return false; }, 32s);

  EXPECT_EQ(stream.frames_taken, 1) << "the stream delivered one frame only";
  ASSERT_GE(publisher.batches.size(), 3u);
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_TRUE(publisher.batches[1].full_refresh) << "the key frame request is answered at once";
  EXPECT_EQ(publisher.batches[1].tile_count, 4u);
  EXPECT_FALSE(publisher.batches[2].full_refresh) << "then heartbeats";
  EXPECT_EQ(publisher.batches[2].tile_count, 1u);
  const auto full = std::count_if(publisher.batches.begin(), publisher.batches.end(),
                                  [](const CapturedBatch& b) { return b.full_refresh; });
  EXPECT_EQ(full, 3) << "the first, the requested one and the 30 s refresh";
  EXPECT_GE(publisher.batches.size(), 14u) << "a heartbeat about every 2 s";
  EXPECT_EQ(stream.forgets, 0);
  EXPECT_TRUE(stopped.empty());
}

TEST_F(CaptureStreamTest, AConfirmedFrameOfAStreamThatMovedOnIsNotSentAgain) {
  at_time = [&](std::chrono::nanoseconds t) {
    if (t >= 500ms && stream.generation == 1) {
      ++stream.generation;  // e.g. renegotiated, no frame yet
      signals.request_keyframe();
    }
  };
  run([] { return false; }, 5s);

  EXPECT_EQ(publisher.batches.size(), 1u);
  EXPECT_EQ(std::count(stream.events.begin(), stream.events.end(), "retake"), 0);
  EXPECT_TRUE(signals.keyframe_requested.load()) << "the request waits for the stream's next frame";
}

TEST_F(CaptureStreamTest, TheMetricsAndThePushHappenWhileTheStreamIsHeldStill) {
  bool pushed_in_send = false;
  publisher.on_push = [this, &pushed_in_send] { pushed_in_send = stream.in_send; };
  run([this] { return !publisher.batches.empty(); });
  EXPECT_TRUE(pushed_in_send);
}

TEST_F(CaptureStreamTest, AFailedStartReportsItsErrorWithoutAnEvent) {
  source.start_error = CaptureStartupError{"Display 4 is unavailable in PipeWire", true};
  run([] { return false; });

  auto report = startup.try_receive();
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->has_value());
  EXPECT_EQ(report->error(), (CaptureStartupError{"Display 4 is unavailable in PipeWire", true}));
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(publisher.display_lists.empty());
  EXPECT_EQ(stream.takes, 0);
}

TEST_F(CaptureStreamTest, AFatalFrameErrorEndsTheCaptureWithAnEvent) {
  stream.fatal = "PipeWire stream error: node gone";
  run([] { return false; });

  EXPECT_THAT(stopped, ElementsAre("Screen capture: PipeWire stream error: node gone"));
  EXPECT_TRUE(publisher.batches.empty());
  auto report = startup.try_receive();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->has_value()) << "reported at the start";
}

TEST_F(CaptureStreamTest, NoFrameIsTakenWhileNobodyWatches) {
  publisher.subscribed = false;
  run([] { return false; }, 2s);
  EXPECT_EQ(stream.takes, 0);
  EXPECT_GT(sleeps_of(50ms), 30u);
}

TEST_F(CaptureStreamTest, AFrameThatGoesStaleBeforeItsSendIsDroppedAndTheNextIsAFullRefresh) {
  // The first send finds the stream moved on; the same sequence comes back
  // in the new generation.
  stream.before_send = [this] {
    if (stream.frames_taken == 1) ++stream.generation;
  };
  run([this] { return !publisher.batches.empty(); });

  EXPECT_EQ(stream.stale_sends, 1);
  EXPECT_EQ(publisher.push_attempts, 1) << "the stale packet never reached the hub";
  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_EQ(publisher.batches[0].sequence, 2u) << "the first batch was dropped";
  EXPECT_THAT(stream.events, ElementsAre("take", "stale", "forget", "take", "sent", "confirm"));
  EXPECT_EQ(sleeps_of(10ms), 1u);
  EXPECT_EQ(metrics.capture_packets_sent.load(), 1u) << "a stale batch is not counted";
}

TEST_F(CaptureStreamTest, APushRefusedTenTimesForgetsTheFrameAndAsksForAFullRefresh) {
  publisher.refuse_next = 10;
  stream.after_take = [this](int n) {
    if (n == 1) return;
    screen.fill(0, 0, 4, 4, {static_cast<std::uint8_t>(n), 0, 0});
  };
  run([this] { return !publisher.batches.empty(); });

  EXPECT_EQ(publisher.push_attempts, 11);
  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  // Every attempt goes through the stream's gate on its own.
  std::vector<std::string> expected_events = {"take"};
  expected_events.insert(expected_events.end(), 10, "refused");
  expected_events.insert(expected_events.end(), {"forget", "take", "sent", "confirm"});
  EXPECT_EQ(stream.events, expected_events);
  EXPECT_EQ(stream.frames_taken, 2) << "the forgotten frame was handed out again";
}

// A refused push pauses outside the stream's gate, so the stream's own
// thread can go on meanwhile; the next attempt goes out only while the frame
// still belongs to the stream.
class CaptureStreamRetryTest : public CaptureStreamTest {
 protected:
  void check(bool stream_moves_on, int push_attempts, const std::vector<std::string>& events) {
    publisher.refuse_next = 2;
    bool paused_inside_send = false;
    at_time = [&](std::chrono::nanoseconds) {
      paused_inside_send = paused_inside_send || stream.in_send;
      if (stream_moves_on && publisher.push_attempts == 1 && !stream.in_send) ++stream.generation;
    };
    run([&] { return !publisher.batches.empty() || stream.forgets > 0; });

    EXPECT_FALSE(paused_inside_send);
    EXPECT_EQ(publisher.push_attempts, push_attempts);
    EXPECT_EQ(stream.events, events);
  }
};

TEST_F(CaptureStreamRetryTest, APushRefusedTwiceGoesOutOnTheThirdAttempt) {
  check(false, 3, {"take", "refused", "refused", "sent", "confirm"});
}

TEST_F(CaptureStreamRetryTest, AStreamThatChangesDuringAPauseEndsTheRetries) {
  check(true, 1, {"take", "refused", "stale", "forget"});
}

TEST_F(CaptureStreamTest, AnUnchangedFrameIsConfirmedWhileCurrentAndForgottenWhenStale) {
  // Frame 2 has the pixels of frame 1 and stays current; frame 3 has them
  // too but the stream moves on before the loop decides it needs nothing.
  at_time = [this](std::chrono::nanoseconds t) {
    if (stream.frames_taken == 1 && t >= 200ms) stream.new_frame();
    if (stream.frames_taken == 2 && t >= 400ms) stream.new_frame();
  };
  stream.after_take = [this](int n) {
    if (n == 3) ++stream.generation;
  };
  run([this] { return publisher.batches.size() == 2; });

  EXPECT_THAT(stream.events, ElementsAre("take", "sent", "confirm",      // frame 1: full refresh
                                         "take", "current", "confirm",   // frame 2: nothing to send
                                         "take", "forget",               // frame 3: stale
                                         "take", "sent", "confirm"));    // frame 3 again, refreshed
  ASSERT_EQ(publisher.batches.size(), 2u);
  EXPECT_TRUE(publisher.batches[1].full_refresh);
  EXPECT_EQ(sleeps_of(10ms), 1u);
}

TEST_F(CaptureStreamTest, AMaskChangeBetweenTakeAndSendDropsTheFrame) {
  mask.arm();
  (void)mask.set_rect(SasMaskRect{0, 0, 16, 16});
  stream.after_take = [this](int n) {
    if (n == 1) (void)mask.set_rect(SasMaskRect{100, 50, 16, 16});
  };
  run([this] { return !publisher.batches.empty(); });

  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_EQ(publisher.batches[0].sequence, 2u);
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_EQ(publisher.push_attempts, 1);
  EXPECT_EQ(stream.stale_sends, 0) << "the mask check comes first";
  EXPECT_EQ(stream.forgets, 1);
}

TEST_F(CaptureStreamTest, ATinyFrameIsConfirmedWhenCurrentAndForgottenWithARefreshWhenStale) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool goes_stale;
  };
  for (const Case c : {Case{1, 96, false}, Case{128, 1, false}, Case{1, 1, true}, Case{128, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    FakeScreen tiny_screen(128, 96);
    FakeStream tiny(tiny_screen);
    tiny.frame_width = c.width;
    tiny.frame_height = c.height;
    FakeStreamSource tiny_source(tiny);
    signals.keyframe_requested = false;
    const std::uint32_t bumps = signals.wake.counter();
    renew_stop();
    CaptureLoopContext context = this->context(displays, mask, clock, nullptr);
    context.capture_stopped = nullptr;
    context.batch_sequence = &sequence;
    context.stream_source = &tiny_source;
    clock.on_advance = nullptr;
    // One tiny frame, then the loop stops at its next iteration.
    tiny.after_take = [&, c](int) {
      if (c.goes_stale) ++tiny.generation;
      stop_tx.set(true);
    };
    capture_loop(context);

    EXPECT_TRUE(publisher.batches.empty());
    if (c.goes_stale) {
      EXPECT_THAT(tiny.events, ElementsAre("take", "forget"));
      EXPECT_TRUE(signals.keyframe_requested.load());
      EXPECT_NE(signals.wake.counter(), bumps);
    } else {
      EXPECT_THAT(tiny.events, ElementsAre("take", "current", "confirm"));
      EXPECT_FALSE(signals.keyframe_requested.load());
    }
  }
}

TEST_F(CaptureStreamTest, ADisplayChangeMovesTheStreamAndRefreshesTheNewDisplay) {
  at_time = [this](std::chrono::nanoseconds t) {
    if (t >= 300ms) displays.selected = 1;
  };
  run([this] { return publisher.batches.size() == 2; });

  EXPECT_THAT(stream.changes, ElementsAre(1u));
  ASSERT_EQ(publisher.batches.size(), 2u);
  EXPECT_TRUE(publisher.batches[1].full_refresh);
  ASSERT_EQ(publisher.display_lists.size(), 3u) << "start, periodic, display change";
  EXPECT_EQ(publisher.display_lists[2].active, 1u);
  EXPECT_TRUE(stopped.empty());
  // The frame of the old stream was confirmed; the new one sends at once.
  EXPECT_EQ(stream.confirms, 2);
}

TEST_F(CaptureStreamTest, AFailedDisplayChangeEndsTheCaptureWithItsText) {
  stream.change_error = "Could not restart the PipeWire stream: Resource temporarily unavailable";
  at_time = [this](std::chrono::nanoseconds t) {
    if (t >= 300ms) displays.selected = 1;
  };
  run([] { return false; });
  EXPECT_THAT(stopped, ElementsAre("Could not restart the PipeWire stream: Resource temporarily unavailable"));
  EXPECT_LT(clock.elapsed(), 1s);
}

TEST_F(CaptureStreamTest, ASilentStreamAfterADisplayChangeEndsTheCaptureOnlyWhileWatched) {
  stream.silent_after_change = true;
  at_time = [this](std::chrono::nanoseconds t) {
    if (t >= 300ms) displays.selected = 1;
    // Nobody watches from 1 s to 20 s; the deadline waits meanwhile.
    publisher.subscribed = t < 1s || t >= 20s;
  };
  run([] { return false; }, 60s);

  EXPECT_THAT(stopped, ElementsAre("No PipeWire frames arrived within the timeout after changing displays"));
  EXPECT_GE(clock.elapsed(), 20s);
  EXPECT_LT(clock.elapsed(), 21s);
}

TEST_F(CaptureStreamTest, ASilentStreamAfterADisplayChangeIsGivenTenSeconds) {
  stream.silent_after_change = true;
  at_time = [this](std::chrono::nanoseconds t) {
    if (t >= 300ms) displays.selected = 1;
  };
  run([] { return false; }, 60s);

  EXPECT_THAT(stopped, ElementsAre("No PipeWire frames arrived within the timeout after changing displays"));
  // Counted from the change at about 300 ms; a silent stream is idle, so the
  // loop looks twice a second.
  EXPECT_GE(clock.elapsed(), 10s + 300ms);
  EXPECT_LT(clock.elapsed(), 10s + 900ms);
}

TEST(CaptureBackendChoice, TheCaptureThreadUsesTheStreamOnlyWhenTheSourceSaysSo) {
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "Wayland" : "X11");
    FakeScreen screen(64, 64);
    FakeStream stream(screen);
    auto source = std::make_shared<FakeStreamSource>(stream);
    source->wayland = wayland;
    auto displays = std::make_shared<FakeCaptureDisplays>(screen);
    auto publisher = std::make_shared<RecordingCapturePublisher>();
    SasMask mask;
    CaptureServices services;
    services.displays = displays;
    services.publisher = publisher;
    services.signals = std::make_shared<CaptureSignals>();
    services.metrics = std::make_shared<CaptureMetrics>();
    services.mask = &mask;
    services.stream_source = source;
    auto started = start_native_capture(std::move(services), std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    auto first = started->startup.receive_blocking_for(10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->has_value());
    stop_capture_handle(std::move(started->handle));
    EXPECT_EQ(source->started.size(), wayland ? 1u : 0u);
    EXPECT_EQ(displays->opened.size(), wayland ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kavlud::video
