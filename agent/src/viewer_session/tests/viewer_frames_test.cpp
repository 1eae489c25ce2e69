#include "viewer_session/viewer_frames.hpp"

#include "common/tests/recording_events.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"
#include "viewer_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <vector>

namespace kavlud::viewer_session {
namespace {

using Clock = ViewerVideoQueue::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<VideoPacketBytes> fragments_of(std::uint32_t id, std::size_t count) {
  const auto tiles = test::strips(count, count * 7);
  std::vector<VideoPacketBytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(core::encode_tile_packet(id, test::kFrameWidth, test::kFrameHeight, static_cast<std::uint16_t>(i),
                                           static_cast<std::uint16_t>(count), tiles[i]));
  }
  return out;
}

TEST(ReassembleTileFragments, EveryArrivalOrderGivesTheSplitBatchOnceAfterTheLastFragment) {
  const auto expected = test::full_frame_batch(77, 4, 28);
  std::array<std::size_t, 4> order{0, 1, 2, 3};
  do {
    PendingTileFrames pending;
    const auto parts = fragments_of(77, 4);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_FALSE(reassemble_tile_fragments(pending, parts[order[n]]));
    const auto whole = reassemble_tile_fragments(pending, parts[order[3]]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, expected);
    EXPECT_EQ(pending.size(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ReassembleTileFragments, DuplicatesReplaceTheirSlotAndCompleteNothing) {
  PendingTileFrames pending;
  const auto parts = fragments_of(5, 3);
  EXPECT_FALSE(reassemble_tile_fragments(pending, parts[0]));
  EXPECT_FALSE(reassemble_tile_fragments(pending, parts[0]));
  EXPECT_FALSE(reassemble_tile_fragments(pending, parts[1]));
  EXPECT_FALSE(reassemble_tile_fragments(pending, parts[1]));
  EXPECT_TRUE(reassemble_tile_fragments(pending, parts[2]));
}

TEST(ReassembleTileFragments, AMismatchingFragmentDropsItsFrameAndItself) {
  struct Case {
    const char* name;
    std::uint16_t width, height, count;
  };
  for (const Case c : {Case{"tile count", test::kFrameWidth, test::kFrameHeight, 3},
                       Case{"width", 64, test::kFrameHeight, 4}, Case{"height", test::kFrameWidth, 32, 4}}) {
    SCOPED_TRACE(c.name);
    PendingTileFrames pending;
    const auto parts = fragments_of(9, 4);
    EXPECT_FALSE(reassemble_tile_fragments(pending, parts[0]));
    const auto odd = core::encode_tile_packet(9, c.width, c.height, 1, c.count, test::strips(4)[1]);
    EXPECT_FALSE(reassemble_tile_fragments(pending, odd));
    EXPECT_FALSE(pending.holds(9));
    // The rest of the original frame now starts a new, incomplete entry.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(reassemble_tile_fragments(pending, parts[i]));
  }
}

TEST(ReassembleTileFragments, InvalidFragmentsAreIgnored) {
  PendingTileFrames pending;
  EXPECT_FALSE(reassemble_tile_fragments(pending, test::partial_batch(1)));
  auto truncated = fragments_of(1, 2)[0];
  truncated.resize(10);
  EXPECT_FALSE(reassemble_tile_fragments(pending, truncated));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(ReassembleTileFragments, ANinthFrameIdDropsTheEightPending) {
  PendingTileFrames pending;
  // Ids straddle the wrap so that map order cannot matter.
  for (std::uint32_t n = 0; n < 8; ++n) {
    EXPECT_FALSE(reassemble_tile_fragments(pending, fragments_of(0xFFFFFFFCu + n, 2)[0]));
  }
  EXPECT_EQ(pending.size(), 8u);
  // A fragment of a pending id still completes its frame.
  EXPECT_TRUE(reassemble_tile_fragments(pending, fragments_of(0xFFFFFFFFu, 2)[1]));
  EXPECT_FALSE(reassemble_tile_fragments(pending, fragments_of(0xFFFFFFFFu, 2)[0]));
  EXPECT_EQ(pending.size(), 8u);
  EXPECT_FALSE(reassemble_tile_fragments(pending, fragments_of(100, 2)[0]));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.holds(100));
}

// Fragment `index` of a 3-tile frame 5 whose tile carries `bytes` bytes.
VideoPacketBytes sized_fragment(std::uint16_t index, std::size_t bytes) {
  auto tile = test::strips(3)[index];
  tile.data.assign(bytes, 0x5C);
  return core::encode_tile_packet(5, test::kFrameWidth, test::kFrameHeight, index, 3, tile);
}

TEST(ReassembleTileFragments, AFrameHoldsNoMoreThanItsByteLimit) {
  struct Arrival {
    std::uint16_t index;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    bool completes;
    bool still_pending;
  };
  const std::vector<Case> cases{
      {"exactly at the limit", {{0, 40}, {1, 40}, {2, 20}}, true, false},
      {"one byte over", {{0, 40}, {1, 40}, {2, 21}}, false, false},
      {"a replaced tile counts once", {{0, 40}, {1, 50}, {1, 40}, {2, 20}}, true, false},
      {"a replacement over the limit", {{0, 40}, {1, 40}, {1, 61}}, false, false},
      {"one tile over the limit alone", {{0, 101}}, false, false},
      {"the dropped frame starts again", {{0, 40}, {1, 61}, {1, 10}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTileFrames pending(ViewerFrameLimits{.tile_frame_bytes = 100});
    std::optional<VideoPacketBytes> last;
    for (const Arrival& a : c.arrivals) last = reassemble_tile_fragments(pending, sized_fragment(a.index, a.bytes));
    EXPECT_EQ(last.has_value(), c.completes);
    EXPECT_EQ(pending.holds(5), c.still_pending);
  }
}

TEST(ReassembleTileFragments, AHostCannotPileUpMoreThanItsCaptureLimitInOneFrame) {
  PendingTileFrames pending;
  auto tile = test::strips(8)[0];
  tile.data.assign(4u << 20, 0x33);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(reassemble_tile_fragments(
        pending, core::encode_tile_packet(9, test::kFrameWidth, test::kFrameHeight, i, 8, tile)));
  }
  EXPECT_TRUE(pending.holds(9));  // 16 MiB held
  tile.data.resize(1);
  EXPECT_FALSE(reassemble_tile_fragments(
      pending, core::encode_tile_packet(9, test::kFrameWidth, test::kFrameHeight, 4, 8, tile)));
  EXPECT_FALSE(pending.holds(9));
}

TEST(FrameIdOrder, WrapsModulo32Bits) {
  EXPECT_TRUE(frame_id_at_or_after(5, 5));
  EXPECT_FALSE(frame_id_newer(5, 5));
  EXPECT_TRUE(frame_id_newer(2, 0xFFFFFFFFu));
  EXPECT_FALSE(frame_id_at_or_after(0xFFFFFFF0u, 2));
  EXPECT_TRUE(frame_id_newer(0x7FFFFFFEu, 0));
  EXPECT_FALSE(frame_id_at_or_after(0x7FFFFFFFu, 0));
}

class ViewerVideoQueueTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point{} + seconds(100);
  ViewerVideoQueue queue_;
};

TEST_F(ViewerVideoQueueTest, AFloorAtOrBehindThePresentedKeyframeStartsNoWait) {
  (void)apply_sequence_floor(queue_, 10);
  EXPECT_FALSE(queue_.start_wait(10, now_));
  EXPECT_FALSE(queue_.start_wait(5, now_));
  EXPECT_FALSE(queue_.waiting());
  EXPECT_TRUE(queue_.start_wait(11, now_));
  EXPECT_EQ(queue_.awaited(), 11u);
}

TEST_F(ViewerVideoQueueTest, FloorPayloadsMustBeExactlyFourBytes) {
  const std::vector<std::uint8_t> three{0, 0, 1}, five{0, 0, 0, 1, 0}, four{0, 0, 1, 2};
  EXPECT_FALSE(queue_.start_wait_from_payload(three, now_));
  EXPECT_FALSE(queue_.start_wait_from_payload(five, now_));
  EXPECT_FALSE(queue_.waiting());
  EXPECT_TRUE(queue_.start_wait_from_payload(four, now_));
  EXPECT_EQ(queue_.awaited(), 258u);
}

TEST_F(ViewerVideoQueueTest, AKeyframeAcrossTheWrapEndsTheWaitAndReplaysOnlyNewerPackets) {
  ASSERT_TRUE(queue_.start_wait(0xFFFFFFFFu, now_));
  EXPECT_TRUE(queue_video_packet(queue_, test::partial_batch(3), now_));
  EXPECT_TRUE(queue_video_packet(queue_, test::partial_batch(1), now_));
  EXPECT_TRUE(queue_video_packet(queue_, test::partial_batch(2), now_));
  EXPECT_TRUE(queue_video_packet(queue_, {1, 2, 3}, now_));  // no frame id
  const auto replay = apply_sequence_floor(queue_, 2);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(core::packet_frame_id(replay[0]), 3u);
  EXPECT_FALSE(queue_.waiting());
  EXPECT_EQ(queue_.held(), 0u);
  EXPECT_FALSE(queue_.started());
  EXPECT_EQ(queue_.floor(), 2u);
}

TEST_F(ViewerVideoQueueTest, AnOlderKeyframeKeepsTheWaitAndItsPackets) {
  ASSERT_TRUE(queue_.start_wait(50, now_));
  EXPECT_TRUE(queue_video_packet(queue_, test::partial_batch(51), now_));
  EXPECT_TRUE(apply_sequence_floor(queue_, 49).empty());
  EXPECT_TRUE(queue_.waiting());
  EXPECT_EQ(queue_.held(), 1u);
  EXPECT_EQ(queue_.floor(), 49u);
}

TEST_F(ViewerVideoQueueTest, TheSixtyFifthPacketResetsTheQueue) {
  ASSERT_TRUE(queue_.start_wait(7, now_));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue_video_packet(queue_, test::partial_batch(8), now_));
  EXPECT_FALSE(queue_video_packet(queue_, test::partial_batch(8), now_));
  EXPECT_EQ(queue_.held(), 0u);
  EXPECT_FALSE(queue_.waiting());
  EXPECT_FALSE(queue_.started());
}

TEST_F(ViewerVideoQueueTest, APacketTwoSecondsIntoTheWaitResetsTheQueue) {
  ASSERT_TRUE(queue_.start_wait(7, now_));
  // A second announcement keeps the first instant.
  ASSERT_TRUE(queue_.start_wait(8, now_ + seconds(1)));
  EXPECT_TRUE(queue_video_packet(queue_, test::partial_batch(9), now_ + milliseconds(1999)));
  EXPECT_FALSE(queue_video_packet(queue_, test::partial_batch(9), now_ + seconds(2)));
  EXPECT_FALSE(queue_.waiting());
  EXPECT_EQ(queue_.held(), 0u);
}

TEST_F(ViewerVideoQueueTest, ResetForgetsTheFloor) {
  (void)apply_sequence_floor(queue_, 10);
  queue_.reset();
  EXPECT_FALSE(queue_.floor());
  EXPECT_TRUE(queue_.start_wait(3, now_));
}

std::vector<std::uint8_t> frame_packet(const char* magic, std::uint32_t id, bool keyframe) {
  return test::frame_packet(magic, id, keyframe);
}

TEST(IsKeyframePacket, WholeFramesByFlagTileBatchesByCoverage) {
  EXPECT_TRUE(is_keyframe_packet(frame_packet("RVP9", 1, true)));
  EXPECT_FALSE(is_keyframe_packet(frame_packet("RVP9", 1, false)));
  EXPECT_TRUE(is_keyframe_packet(frame_packet("RVP8", 1, true)));
  EXPECT_TRUE(is_keyframe_packet(test::full_frame_batch(1, 2)));
  EXPECT_FALSE(is_keyframe_packet(test::partial_batch(1)));
  EXPECT_FALSE(is_keyframe_packet(std::vector<std::uint8_t>{'R', 'V'}));
}

using testing::RecordingEvents;

TEST(EmitRelayClosed, ConcurrentEndingsReportOnce) {
  RecordingEvents events;
  std::atomic<bool> pending{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { emit_relay_closed(events, pending, "s1"); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].first, "relay-closed");
  EXPECT_EQ(events.events()[0].second, (nlohmann::json{{"session_id", "s1"}}));
  emit_relay_closed(events, pending, std::nullopt);
  EXPECT_EQ(events.events().size(), 1u);
  std::atomic<bool> other{true};
  emit_relay_closed(events, other, std::nullopt);
  EXPECT_EQ(events.events().back().second, (nlohmann::json{{"session_id", nullptr}}));
}

TEST(BuildRelayDisplayEvent, WrapsTextKeepsNonObjectsAndStampsDisplayLists) {
  const std::optional<std::string> s = "s";
  EXPECT_EQ(
      build_relay_display_event(R"({"type":"display_list"})", s, std::nullopt),
      nlohmann::json::parse(R"({"type":"display_list","frame_sequence_floor":null,"session_id":"s","sessionId":"s"})"));
  EXPECT_EQ(build_relay_display_event(R"({"type":"display_list","session_id":"x"})", std::nullopt, 9u),
            nlohmann::json::parse(R"({"type":"display_list","frame_sequence_floor":9,"session_id":"x"})"));
  EXPECT_EQ(build_relay_display_event(R"({"type":"other"})", s, 9u),
            nlohmann::json::parse(R"({"type":"other","session_id":"s","sessionId":"s"})"));
  EXPECT_EQ(build_relay_display_event("abc", s, std::nullopt),
            nlohmann::json::parse(R"({"session_id":"s","sessionId":"s","payload":"abc"})"));
  EXPECT_EQ(build_relay_display_event("abc", std::nullopt, std::nullopt),
            nlohmann::json::parse(R"({"session_id":null,"sessionId":null,"payload":"abc"})"));
  EXPECT_EQ(build_relay_display_event("5", s, std::nullopt), nlohmann::json(5));
}

TEST(EmitFileTransferFrameEvent, CarriesTheTextAsBody) {
  RecordingEvents events;
  emit_file_transfer_frame_event(events, "file-transfer-ack", "s", R"({"offset":4})");
  EXPECT_TRUE(events.events().empty());  // not to every window
  const auto to_files = events.events_to(kFileSideWindow);
  ASSERT_EQ(to_files.size(), 1u);
  EXPECT_EQ(to_files[0].first, "file-transfer-ack");
  EXPECT_EQ(to_files[0].second, (nlohmann::json{{"session_id", "s"}, {"body", R"({"offset":4})"}}));
}

}  // namespace
}  // namespace kavlud::viewer_session
