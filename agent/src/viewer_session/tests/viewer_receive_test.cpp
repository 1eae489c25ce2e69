#include "viewer_session/viewer_receive.hpp"

#include "transport/tests/tile_batch_fixtures.hpp"
#include "viewer_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kavlud::viewer_session {
namespace {

using Clock = ViewerVideoPath::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Outcome = VideoPacketOutcome;
using Source = VideoPacketSource;

using test::CountingDecoder;

using test::one_display;
const std::vector<video::DisplayInfo> two_displays = {video::DisplayInfo{0, 1920, 1080, 0, 0, "Display 1", true},
                                                      video::DisplayInfo{1, 1280, 1024, 1920, 0, "Display 2", false}};

class ViewerVideoPathTest : public ::testing::Test {
 protected:
  ViewerVideoPathTest() { gate_.apply_display_list_to_gate(0, one_display, false, std::nullopt); }

  std::vector<std::uint8_t> floor_payload(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
  }
  // Processes the deferred packets as the loop does before reading on.
  void drain() {
    while (auto packet = path_.take_deferred()) (void)path_.process(std::move(*packet), Source::control_lane);
  }

  Clock::time_point now_ = Clock::time_point{} + seconds(500);
  displays::DisplayGate gate_{displays::DisplayGateLimits{}, [this] { return now_; }};
  test::CountingDecoder decoder_{64, 32};
  ViewerCounters counters_;
  int keyframe_requests_ = 0;
  ViewerVideoPath path_{
      gate_, decoder_, counters_, [this] { ++keyframe_requests_; }, ViewerVideoLimits{}, [this] { return now_; }};
};

TEST_F(ViewerVideoPathTest, NothingIsDecodedUntilAKeyframeAndStaleIdsAreCounted) {
  EXPECT_EQ(path_.process(test::frame_packet("RVP9", 1, false), Source::video_lane), Outcome::awaiting_keyframe);
  EXPECT_EQ(path_.process(test::partial_batch(2), Source::video_lane), Outcome::awaiting_keyframe);
  EXPECT_TRUE(decoder_.decoded.empty());
  EXPECT_EQ(path_.process(test::frame_packet("RVP9", 3, true), Source::video_lane), Outcome::presented);
  EXPECT_EQ(path_.process(test::frame_packet("RVP9", 3, false), Source::video_lane), Outcome::stale);
  EXPECT_EQ(path_.process(test::frame_packet("RVP9", 2, false), Source::video_lane), Outcome::stale);
  EXPECT_EQ(path_.process(test::frame_packet("RVP9", 4, false), Source::video_lane), Outcome::presented);
  EXPECT_EQ(decoder_.presented, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(counters_.frames_stale_dropped.load(), 2u);
  EXPECT_EQ(counters_.video_packets_received.load(), 6u);
}

TEST_F(ViewerVideoPathTest, StaleChecksWrapAround) {
  // A new decoder's last id is 0, so the first frame must lie in the half after it.
  EXPECT_EQ(path_.process(test::full_frame_batch(0xFFFFFFFFu, 2), Source::video_lane), Outcome::stale);
  ASSERT_EQ(path_.process(test::full_frame_batch(0x7FFFFFFEu, 2), Source::video_lane), Outcome::presented);
  EXPECT_EQ(path_.process(test::partial_batch(0xFFFFFFF0u), Source::video_lane), Outcome::presented);
  EXPECT_EQ(path_.process(test::partial_batch(0xFFFFFFE0u), Source::video_lane), Outcome::stale);
  EXPECT_EQ(path_.process(test::partial_batch(0), Source::video_lane), Outcome::presented);
  EXPECT_EQ(path_.last_frame_id(), 0u);
}

TEST_F(ViewerVideoPathTest, AClosedGateDropsBeforeDecodingAndAFormlessPacketIsNoVideo) {
  gate_.begin_display_switch(1);
  EXPECT_EQ(path_.process(test::full_frame_batch(1, 2), Source::video_lane), Outcome::gate_not_ready);
  gate_.apply_display_list_to_gate(1, two_displays, false, std::nullopt);
  EXPECT_EQ(path_.process({'J', 'U', 'N', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Source::video_lane), Outcome::not_video);
  EXPECT_EQ(path_.process(test::full_frame_batch(1, 2), Source::video_lane), Outcome::presented);
  EXPECT_EQ(counters_.video_packets_received.load(), 1u);
}

TEST_F(ViewerVideoPathTest, TheGateFloorDropsOlderAndIdlessPackets) {
  gate_.apply_display_list_to_gate(1, two_displays, false, 100u);
  path_.on_display_changed();
  ASSERT_EQ(path_.gate_floor(), 100u);
  EXPECT_EQ(path_.process(test::full_frame_batch(99, 2), Source::video_lane), Outcome::below_gate_floor);
  EXPECT_EQ(path_.process(test::full_frame_batch(100, 2), Source::video_lane), Outcome::presented);
}

TEST_F(ViewerVideoPathTest, ADisplayChangeRestartsTheStreamAndLimitsKeyframeRequests) {
  ASSERT_EQ(path_.process(test::full_frame_batch(50, 2), Source::video_lane), Outcome::presented);
  gate_.apply_display_list_to_gate(1, two_displays, false, std::nullopt);
  path_.on_display_changed();
  EXPECT_EQ(decoder_.resets, 1);
  EXPECT_EQ(keyframe_requests_, 1);
  now_ += milliseconds(999);
  path_.on_display_changed();
  EXPECT_EQ(keyframe_requests_, 1);
  now_ += milliseconds(1);
  path_.on_display_changed();
  EXPECT_EQ(keyframe_requests_, 2);
  EXPECT_EQ(counters_.keyframe_requests_sent.load(), 2u);
  // The decoder's last id was forgotten: a lower id is not stale, but it must be a keyframe.
  EXPECT_EQ(path_.process(test::partial_batch(5), Source::video_lane), Outcome::awaiting_keyframe);
  EXPECT_EQ(path_.process(test::full_frame_batch(5, 2), Source::video_lane), Outcome::presented);
}

TEST_F(ViewerVideoPathTest, DecodeFailuresCountAndAskForAKeyframeAtMostOncePerSecond) {
  decoder_.failing = {7, 8};
  EXPECT_EQ(path_.process(test::full_frame_batch(7, 2), Source::video_lane), Outcome::decode_failed);
  EXPECT_EQ(path_.process(test::full_frame_batch(8, 2), Source::video_lane), Outcome::decode_failed);
  EXPECT_EQ(counters_.decode_errors.load(), 2u);
  EXPECT_EQ(keyframe_requests_, 1);
  EXPECT_TRUE(path_.waiting_for_keyframe());
}

TEST_F(ViewerVideoPathTest, FramesOfAnOlderGateGenerationAreNotPresented) {
  // A switch that lands while the packet is being decoded.
  struct SwitchingDecoder final : ViewerDecoderSink {
    explicit SwitchingDecoder(displays::DisplayGate& g) : gate(g) {}
    std::optional<DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t>) override {
      gate.apply_display_list_to_gate(1, two_displays, false, std::nullopt);
      return DecodedVideoFrame{};
    }
    void present(DecodedVideoFrame) override { ++presented; }
    void reset_decoder() override {}
    displays::DisplayGate& gate;
    int presented = 0;
  } switching{gate_};
  ViewerVideoPath path{gate_, switching, counters_, [] {}, ViewerVideoLimits{}, [this] { return now_; }};
  EXPECT_EQ(path.process(test::full_frame_batch(1, 2), Source::video_lane), Outcome::not_presented);
  EXPECT_EQ(switching.presented, 0);
  EXPECT_TRUE(path.waiting_for_keyframe());
}

TEST_F(ViewerVideoPathTest, FragmentsReachTheDecoderAsOneBatch) {
  const auto tiles = test::strips(3);
  for (const std::uint16_t i : {std::uint16_t{2}, std::uint16_t{0}}) {
    EXPECT_EQ(path_.process(core::encode_tile_packet(9, test::kFrameWidth, test::kFrameHeight, i, 3, tiles[i]),
                            Source::video_lane),
              Outcome::fragment_pending);
  }
  EXPECT_EQ(path_.process(core::encode_tile_packet(9, test::kFrameWidth, test::kFrameHeight, 1, 3, tiles[1]),
                          Source::video_lane),
            Outcome::presented);
  EXPECT_EQ(decoder_.presented, (std::vector<std::uint32_t>{9}));
}

TEST_F(ViewerVideoPathTest, HeldBackPartialsReplayAfterTheAwaitedKeyframe) {
  ASSERT_EQ(path_.process(test::full_frame_batch(10, 2), Source::video_lane), Outcome::presented);
  path_.on_sequence_floor(floor_payload(20));
  ASSERT_TRUE(path_.queue().waiting());
  // Partials on the control lane wait; those from the video lanes and full frames do not.
  EXPECT_EQ(path_.process(test::partial_batch(19), Source::control_lane), Outcome::held_back);
  EXPECT_EQ(path_.process(test::partial_batch(22), Source::control_lane), Outcome::held_back);
  EXPECT_EQ(path_.process(test::partial_batch(21), Source::control_lane), Outcome::held_back);
  EXPECT_EQ(path_.process(test::partial_batch(11), Source::video_lane), Outcome::presented);
  EXPECT_EQ(path_.process(test::full_frame_batch(20, 2), Source::control_lane), Outcome::presented);
  EXPECT_FALSE(path_.queue().waiting());
  EXPECT_TRUE(path_.has_deferred());
  drain();
  // Arrival order, not id order; 19 is behind the keyframe and dropped.
  EXPECT_EQ(decoder_.presented, (std::vector<std::uint32_t>{10, 11, 20, 22}));
  // 21 came after 22 and is stale by then: replay keeps arrival order, the stale check still holds.
  EXPECT_EQ(counters_.frames_stale_dropped.load(), 1u);
}

TEST_F(ViewerVideoPathTest, FloorsAtOrBehindTheAppliedOneAndMalformedFloorsAreIgnored) {
  ASSERT_EQ(path_.process(test::full_frame_batch(10, 2), Source::video_lane), Outcome::presented);
  path_.on_sequence_floor(floor_payload(10));
  path_.on_sequence_floor(floor_payload(5));
  path_.on_sequence_floor(std::vector<std::uint8_t>{0, 0, 11});
  path_.on_sequence_floor(std::vector<std::uint8_t>{0, 0, 0, 11, 0});
  EXPECT_FALSE(path_.queue().waiting());
  path_.on_sequence_floor(floor_payload(11));
  EXPECT_TRUE(path_.queue().waiting());
}

TEST_F(ViewerVideoPathTest, AnOverfullOrOldWaitIsGivenUpWithACountedKeyframeRequest) {
  path_.on_sequence_floor(floor_payload(5));
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(path_.process(test::partial_batch(6), Source::control_lane), Outcome::held_back);
  EXPECT_EQ(path_.process(test::partial_batch(6), Source::control_lane), Outcome::hold_back_refused);
  EXPECT_EQ(keyframe_requests_, 1);
  EXPECT_EQ(counters_.keyframe_requests_sent.load(), 1u);
  EXPECT_EQ(path_.queue().held(), 0u);

  path_.on_sequence_floor(floor_payload(9));
  EXPECT_EQ(path_.process(test::partial_batch(10), Source::control_lane), Outcome::held_back);
  now_ += seconds(2);
  EXPECT_EQ(path_.process(test::partial_batch(10), Source::control_lane), Outcome::hold_back_refused);
  // Not subject to the one-second limit.
  EXPECT_EQ(keyframe_requests_, 2);
  EXPECT_TRUE(decoder_.decoded.empty());
}

}  // namespace
}  // namespace kavlud::viewer_session
