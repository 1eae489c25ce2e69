#include "host_session/capture_hub.hpp"

#include "host_session/capture_hub_publisher.hpp"
#include "transport/frame.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kavlud::host_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes bytes_of(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// One writer's view of the hub: its subscription, pending frame, streak and
// the shared signals.
class CaptureHubTest : public ::testing::Test {
 protected:
  CaptureHubTest() : subscriber_(subscribe_capture_hub(hub_)) {}

  CaptureTake take() { return take_capture_frame(*subscriber_, pending_, feedback_); }

  // Whether exactly `n` coalesced frames have been recorded since the start.
  void expect_coalesced(std::uint64_t n, std::uint8_t level) {
    EXPECT_EQ(frames_coalesced_.load(), n);
    EXPECT_EQ(signals_.frame_rate_level.load(), level);
    EXPECT_EQ(signals_.keyframe_requested.load(), n > 0);
    EXPECT_EQ(signals_.wake.counter(), n);
  }

  CaptureHub hub_;
  CaptureSubscriber subscriber_;
  video::CaptureSignals signals_;
  std::uint32_t streak_ = 7;
  std::atomic<std::uint64_t> frames_coalesced_{0};
  CaptureFeedback feedback_{signals_, streak_, frames_coalesced_};
  std::optional<transport::RelayFrameBytes> pending_;
};

TEST_F(CaptureHubTest, OneFrameBecomesThePendingVideoFrameWithoutFeedback) {
  EXPECT_EQ(take(), CaptureTake::nothing);
  EXPECT_FALSE(pending_);

  publish_capture_frame(hub_, {1, 2, 3});
  EXPECT_EQ(take(), CaptureTake::taken);
  EXPECT_EQ(pending_, (Bytes{transport::FRAME_VIDEO, 0, 0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(streak_, 7u);
  expect_coalesced(0, 0);
  EXPECT_EQ(take(), CaptureTake::nothing);
}

TEST_F(CaptureHubTest, OverwrittenFramesCountAsOneCoalescing) {
  publish_capture_frame(hub_, {1});
  publish_capture_frame(hub_, {2});
  publish_capture_frame(hub_, {3});
  EXPECT_EQ(take(), CaptureTake::taken);
  EXPECT_EQ(pending_, (Bytes{transport::FRAME_VIDEO, 0, 0, 0, 1, 3}));
  EXPECT_EQ(streak_, 0u);
  expect_coalesced(1, 1);

  // The flag was swapped back: the next single frame (after the writer sent
  // the last one) records nothing.
  pending_.reset();
  publish_capture_frame(hub_, {4});
  EXPECT_EQ(take(), CaptureTake::taken);
  expect_coalesced(1, 1);
}

TEST_F(CaptureHubTest, ReplacingAnUnsentPendingFrameCountsAsCoalescing) {
  publish_capture_frame(hub_, {1});
  ASSERT_EQ(take(), CaptureTake::taken);
  publish_capture_frame(hub_, {2});
  EXPECT_EQ(take(), CaptureTake::taken);
  EXPECT_EQ(pending_, (Bytes{transport::FRAME_VIDEO, 0, 0, 0, 1, 2}));
  expect_coalesced(1, 1);
}

TEST_F(CaptureHubTest, AnEmptyBufferIsDiscardedWithoutFeedback) {
  publish_capture_frame(hub_, {});
  EXPECT_EQ(take(), CaptureTake::discarded);
  EXPECT_FALSE(pending_);
  expect_coalesced(0, 0);
}

TEST_F(CaptureHubTest, LevelStopsAtFourButTheStreakStillRestarts) {
  signals_.frame_rate_level = 4;
  publish_capture_frame(hub_, {1});
  publish_capture_frame(hub_, {2});
  ASSERT_EQ(take(), CaptureTake::taken);
  EXPECT_EQ(signals_.frame_rate_level.load(), 4);
  EXPECT_EQ(streak_, 0u);
  EXPECT_EQ(frames_coalesced_.load(), 1u);
}

TEST_F(CaptureHubTest, SizeLimitsDependOnTheKindOfFrame) {
  struct Case {
    const char* name;
    Bytes packet;
    CaptureTake expected;
  };
  const std::size_t payload_max = transport::kMaxRelayPayload;
  // Sized as relay frames, so the payload is 5 bytes shorter.
  const std::vector<Case> cases = {
      {"4 MiB of anything", bytes_of(payload_max, 0x11), CaptureTake::taken},
      {"4 MiB + 1 not a batch", bytes_of(payload_max + 1, 0x11), CaptureTake::refused},
      {"4 MiB + 1 partial batch", test::partial_batch(1, payload_max + 1 - 27), CaptureTake::refused},
      {"4 MiB + 1 full-frame batch", test::full_frame_batch_sized(1, 2, transport::kMaxRelayPayload + 1 + 5),
       CaptureTake::taken},
      {"16 MiB full-frame batch", test::full_frame_batch_sized(1, 3, transport::kMaxCaptureFrameBytes + 5),
       CaptureTake::taken},
      {"16 MiB + 1 full-frame batch", test::full_frame_batch_sized(1, 3, transport::kMaxCaptureFrameBytes + 1 + 5),
       CaptureTake::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureHub hub;
    const CaptureSubscriber subscriber = subscribe_capture_hub(hub);
    video::CaptureSignals signals;
    std::uint32_t streak = 3;
    std::atomic<std::uint64_t> coalesced{0};
    std::optional<transport::RelayFrameBytes> pending;

    publish_capture_frame(hub, c.packet);
    EXPECT_EQ(take_capture_frame(*subscriber, pending, {signals, streak, coalesced}), c.expected);
    if (c.expected == CaptureTake::taken) {
      ASSERT_TRUE(pending);
      EXPECT_EQ(pending->size(), c.packet.size() + transport::kRelayFrameHeaderSize);
      EXPECT_EQ(coalesced.load(), 0u);
    } else {
      EXPECT_FALSE(pending);
      EXPECT_EQ(coalesced.load(), 1u);
      EXPECT_EQ(signals.frame_rate_level.load(), 1);
      EXPECT_TRUE(signals.keyframe_requested.load());
      EXPECT_EQ(streak, 0u);
    }
  }
}

TEST_F(CaptureHubTest, ARefusedFrameLeavesThePendingFrameAndTheFlag) {
  publish_capture_frame(hub_, {1});
  ASSERT_EQ(take(), CaptureTake::taken);
  const auto before = pending_;
  publish_capture_frame(hub_, {2});
  publish_capture_frame(hub_, bytes_of(transport::kMaxRelayPayload + 1, 0));  // overwrites {2}
  EXPECT_EQ(take(), CaptureTake::refused);
  EXPECT_EQ(pending_, before);
  EXPECT_TRUE(subscriber_->coalesced.load());
  expect_coalesced(1, 1);
}

TEST_F(CaptureHubTest, PublishingWakesAndCopiesToEverySubscriber) {
  const CaptureSubscriber second = subscribe_capture_hub(hub_);
  EXPECT_NE(second->id, subscriber_->id);
  publish_capture_frame(hub_, {5, 6});
  // The notification was kept for a writer that was not waiting.
  EXPECT_TRUE(subscriber_->wake.wait_blocking_for(0ms));
  EXPECT_TRUE(second->wake.wait_blocking_for(0ms));

  std::optional<transport::RelayFrameBytes> other_pending;
  ASSERT_EQ(take(), CaptureTake::taken);
  ASSERT_EQ(take_capture_frame(*second, other_pending, feedback_), CaptureTake::taken);
  EXPECT_EQ(pending_, other_pending);
}

// The writer hands each sent frame's buffer back; later takes build their
// relay frames in it, and a smaller frame after a larger one carries nothing
// of the earlier bytes.
TEST_F(CaptureHubTest, RecycledBuffersGiveTheSameRelayFrames) {
  const std::vector<Bytes> frames{bytes_of(70'000, 0xA1), bytes_of(3, 0xB2), bytes_of(70'001, 0xC3), {7}};
  for (const Bytes& frame : frames) {
    publish_capture_frame(hub_, frame);
    ASSERT_EQ(take(), CaptureTake::taken);
    EXPECT_EQ(*pending_, transport::encode_relay_frame(transport::FRAME_VIDEO, frame));
    recycle_capture_buffer(*subscriber_, std::move(*pending_));
    pending_.reset();
  }
  expect_coalesced(0, 0);
  // The 70,001-byte frame outgrew the first buffer; from then on one buffer
  // serves.
  publish_capture_frame(hub_, {9});
  ASSERT_EQ(take(), CaptureTake::taken);
  EXPECT_GE(pending_->capacity(), 70'006U);
}

// Once the writer has sent two frames, the buffer it no longer needs goes
// back to the capture thread for its next batch, emptied, instead of being
// freed; a second ask before the next return gets an empty one.
TEST_F(CaptureHubTest, BuffersTheWriterLetsGoOfComeBackToTheCaptureThread) {
  EXPECT_EQ(take_returned_capture_buffer(hub_).capacity(), 0U);
  std::vector<const std::uint8_t*> published;
  for (int i = 0; i < 3; ++i) {
    Bytes frame = i == 0 ? bytes_of(70'000, 0xA1) : take_returned_capture_buffer(hub_);
    if (i > 0) {
      ASSERT_TRUE(frame.empty()) << i;
      ASSERT_GE(frame.capacity(), 70'000U) << i;
      frame.assign(70'000, static_cast<std::uint8_t>(i));
    }
    published.push_back(frame.data());
    const Bytes expected = frame;
    publish_capture_frame(hub_, std::move(frame));
    ASSERT_EQ(take(), CaptureTake::taken);
    EXPECT_EQ(*pending_, transport::encode_relay_frame(transport::FRAME_VIDEO, expected)) << i;
    recycle_capture_buffer(*subscriber_, std::move(*pending_));
    pending_.reset();
  }
  // One allocation serves every batch: each one came back for the next.
  EXPECT_EQ(published[1], published[0]);
  EXPECT_EQ(published[2], published[0]);
  const Bytes returned = take_returned_capture_buffer(hub_);
  EXPECT_EQ(returned.data(), published[0]);
  EXPECT_EQ(take_returned_capture_buffer(hub_).capacity(), 0U);
}

TEST_F(CaptureHubTest, PushIsRefusedWithTheFrameWhileNobodySubscribes) {
  EXPECT_TRUE(capture_hub_is_active(hub_));
  leave_capture_hub(hub_, subscriber_->id + 100);  // unknown: nothing changes
  EXPECT_TRUE(capture_hub_is_active(hub_));
  leave_capture_hub(hub_, subscriber_->id);
  EXPECT_FALSE(capture_hub_is_active(hub_));

  auto refused = push_capture_frame(hub_, {7, 8, 9});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, transport::kBridgeNotRunning);
  EXPECT_EQ(refused.error().frame, (Bytes{7, 8, 9}));
  EXPECT_EQ(take(), CaptureTake::nothing);  // the old subscription sees nothing

  const CaptureSubscriber again = subscribe_capture_hub(hub_);
  EXPECT_TRUE(push_capture_frame(hub_, {7}));
  std::optional<transport::RelayFrameBytes> pending;
  EXPECT_EQ(take_capture_frame(*again, pending, feedback_), CaptureTake::taken);
}

TEST(CaptureHubPublisher, HandsARefusedBatchBackWhole) {
  auto hub = std::make_shared<CaptureHub>();
  Runtime runtime(RuntimeOptions{2, 1});
  HubCapturePublisher publisher(hub, runtime, {});
  EXPECT_FALSE(publisher.has_subscriber());
  video::CapturedBatch batch{test::full_frame_batch(4, 2), 4, test::kFrameWidth, test::kFrameHeight, 2, true};
  auto refused = publisher.push(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, transport::kBridgeNotRunning);
  EXPECT_EQ(refused.error().batch.packet, batch.packet);
  EXPECT_EQ(refused.error().batch.sequence, 4u);
  EXPECT_TRUE(refused.error().batch.full_refresh);

  const CaptureSubscriber subscriber = subscribe_capture_hub(*hub);
  EXPECT_TRUE(publisher.has_subscriber());
  EXPECT_TRUE(publisher.push(batch));
  std::lock_guard lock(subscriber->slot_mutex);
  EXPECT_EQ(subscriber->slot, batch.packet);
}

TEST(FrameRateLevel, RisesAndFallsWithinRange) {
  std::atomic<std::uint8_t> level{0};
  for (int i = 0; i < 6; ++i) raise_frame_rate_level(level);
  EXPECT_EQ(level.load(), 4);
  for (int i = 0; i < 6; ++i) lower_frame_rate_level(level);
  EXPECT_EQ(level.load(), 0);
  level = 9;  // out of range from elsewhere: both directions bring it back
  raise_frame_rate_level(level);
  EXPECT_EQ(level.load(), 4);
  level = 9;
  lower_frame_rate_level(level);
  EXPECT_EQ(level.load(), 4);
}

TEST(FrameRateLevel, TwentyFramesSentWholeLowerItByOne) {
  std::atomic<std::uint8_t> level{2};
  std::uint32_t streak = 0;
  for (int i = 0; i < 19; ++i) count_frame_sent_whole(streak, level);
  EXPECT_EQ(level.load(), 2);
  EXPECT_EQ(streak, 19u);
  count_frame_sent_whole(streak, level);
  EXPECT_EQ(level.load(), 1);
  EXPECT_EQ(streak, 0u);
  for (int i = 0; i < 40; ++i) count_frame_sent_whole(streak, level);
  EXPECT_EQ(level.load(), 0);  // never below 0
}

TEST(FrameRateLevel, ConcurrentChangesStayWithinRange) {
  std::atomic<std::uint8_t> level{0};
  std::atomic<bool> done{false};
  std::atomic<unsigned> highest{0};
  std::thread observer([&] {
    while (!done.load()) {
      const unsigned seen = level.load();
      if (seen > highest.load()) highest = seen;
    }
  });
  std::vector<std::thread> changers;
  for (int t = 0; t < 6; ++t) {
    changers.emplace_back([&level, t] {
      for (int i = 0; i < 20'000; ++i) {
        if ((i + t) % 3 == 0) {
          lower_frame_rate_level(level);
        } else {
          raise_frame_rate_level(level);
        }
      }
    });
  }
  for (auto& changer : changers) changer.join();
  done = true;
  observer.join();
  EXPECT_LE(highest.load(), 4u);
  EXPECT_LE(level.load(), 4);
  // Every thread raises twice as often as it lowers: the level ends at the top.
  EXPECT_GE(level.load(), 1);
}

// Several capture threads publish while several writers take, each writer
// sending and counting like the real one and sharing the signals.
TEST(CaptureHubConcurrency, PublishersAndWritersOnManyThreads) {
  constexpr int kPublishers = 3;
  constexpr int kFramesEach = 3'000;
  constexpr int kWriters = 3;
  CaptureHub hub;
  video::CaptureSignals signals;
  std::atomic<std::uint64_t> coalesced{0};
  std::atomic<int> publishers_left{kPublishers};
  std::atomic<bool> bad_frame{false};
  std::atomic<unsigned> highest_level{0};

  std::vector<CaptureSubscriber> subscribers;
  for (int w = 0; w < kWriters; ++w) subscribers.push_back(subscribe_capture_hub(hub));
  std::vector<int> taken(kWriters, 0);

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::uint32_t streak = 0;
      std::optional<transport::RelayFrameBytes> pending;
      CaptureFeedback feedback{signals, streak, coalesced};
      for (;;) {
        const bool last_round = publishers_left.load() == 0;
        if (take_capture_frame(*subscribers[static_cast<std::size_t>(w)], pending, feedback) == CaptureTake::taken) {
          ++taken[static_cast<std::size_t>(w)];
          // Each frame is 5 header bytes and 8 payload bytes all equal.
          const transport::RelayFrameBytes& frame = *pending;
          if (frame.size() != 13 || frame[0] != transport::FRAME_VIDEO) bad_frame = true;
          for (std::size_t i = 6; i < frame.size(); ++i) {
            if (frame[i] != frame[5]) bad_frame = true;
          }
          if (w != 0) {  // writer 0 never sends: every take of it coalesces
            pending.reset();
            count_frame_sent_whole(streak, signals.frame_rate_level);
          }
        }
        const unsigned level = signals.frame_rate_level.load();
        if (level > highest_level.load()) highest_level = level;
        if (last_round) return;
        (void)subscribers[static_cast<std::size_t>(w)]->wake.wait_blocking_for(1ms);
      }
    });
  }
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kFramesEach; ++i) {
        const auto fill = static_cast<std::uint8_t>(p * 50 + i % 50);
        (void)push_capture_frame(hub, Bytes(8, fill));
      }
      --publishers_left;
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(bad_frame.load());
  EXPECT_LE(highest_level.load(), 4u);
  EXPECT_LE(signals.frame_rate_level.load(), 4);
  int total_taken = 0;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_GE(taken[static_cast<std::size_t>(w)], 1);
    EXPECT_LE(taken[static_cast<std::size_t>(w)], kPublishers * kFramesEach);
    total_taken += taken[static_cast<std::size_t>(w)];
  }
  // Writer 0 kept its pending frame, so every take after its first coalesced.
  EXPECT_GE(coalesced.load(), static_cast<std::uint64_t>(taken[0] - 1));
  EXPECT_GE(total_taken, kWriters);
  if (coalesced.load() > 0) {
    EXPECT_TRUE(signals.keyframe_requested.load());
  }
}

}  // namespace
}  // namespace kavlud::host_session
