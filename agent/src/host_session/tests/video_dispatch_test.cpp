#include "host_session/video_dispatch.hpp"

#include "transport/frame.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"

#include <kavlud/core/video/packets.hpp>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

namespace kavlud::host_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr VideoDispatchResult kNotSent{};

VideoDispatchResult sent_with(std::uint32_t id) { return {VideoDispatchStatus::sent_with_frame_id, id}; }

// Four lane slots whose queues the test reads as the lane writers would.
class VideoDispatchTest : public ::testing::Test {
 protected:
  void up(std::size_t lane) {
    auto [tx, rx] = make_channel<transport::RelayFrameBytes>(transport::kVideoLaneQueueFrames);
    senders_[lane] = std::make_shared<transport::LaneFrameSender>(std::move(tx));
    receivers_[lane] = std::move(rx);
    transport::set_video_lane(table_, lane, senders_[lane]);
  }
  void up_all() {
    for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) up(lane);
  }
  // A lane still writing its previous frame.
  void busy(std::size_t lane) { ASSERT_EQ(senders_[lane]->try_send(Bytes{0xEE}), SendStatus::sent); }
  void down(std::size_t lane) { transport::clear_video_lane(table_, lane, senders_[lane]); }
  // A lane whose writer has gone while its entry is still in the table.
  void closed(std::size_t lane) { receivers_[lane] = {}; }

  VideoDispatchResult dispatch(const Bytes& frame) { return dispatch_video_frame(table_, round_robin_, frame); }

  // What lane `lane` has queued, or nothing.
  std::optional<Bytes> queued(std::size_t lane) {
    if (!receivers_[lane]) return std::nullopt;
    auto item = receivers_[lane].try_receive();
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  // The RVFF fragment inside a type-1 frame.
  static core::TileFragment fragment_of(const Bytes& frame) {
    EXPECT_EQ(frame.at(0), transport::FRAME_VIDEO);
    const auto view = transport::parse_relay_frame(frame);
    EXPECT_TRUE(view);
    auto fragment = core::parse_tile_packet(view->payload);
    EXPECT_TRUE(fragment);
    return *fragment;
  }

  transport::VideoLaneTable table_;
  VideoLaneRoundRobin round_robin_{0};
  std::array<transport::LaneSenderPtr, transport::kVideoLaneCount> senders_;
  std::array<Receiver<transport::RelayFrameBytes>, transport::kVideoLaneCount> receivers_;
};

TEST_F(VideoDispatchTest, FullFrameStripsGoOutInParallelOnePerLane) {
  for (std::size_t strips = 2; strips <= 4; ++strips) {
    SCOPED_TRACE(strips);
    up_all();
    const auto batch = core::parse_tile_batch(test::full_frame_batch(40, strips, 100));
    EXPECT_EQ(dispatch(test::video_frame(test::full_frame_batch(40, strips, 100))), sent_with(40));
    for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) {
      auto frame = queued(lane);
      if (lane >= strips) {
        EXPECT_FALSE(frame) << "lane " << lane;
        continue;
      }
      ASSERT_TRUE(frame) << "lane " << lane;
      const core::TileFragment fragment = fragment_of(*frame);
      EXPECT_EQ(fragment.sequence, 40u);
      EXPECT_EQ(fragment.tile_index, lane);
      EXPECT_EQ(fragment.tile_count, strips);
      EXPECT_EQ(fragment.frame_width, test::kFrameWidth);
      EXPECT_EQ(fragment.x, batch->tiles[lane].x);
      EXPECT_EQ(fragment.payload, batch->tiles[lane].data);
    }
    EXPECT_EQ(round_robin_.load(), 0u);  // the fan-out does not move the counter
  }
}

TEST_F(VideoDispatchTest, AFanOutIsAllOrNothing) {
  enum class Fault { down, busy, closed };
  for (const Fault fault : {Fault::down, Fault::busy, Fault::closed}) {
    for (std::size_t bad = 0; bad < 4; ++bad) {
      SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " on lane " << bad);
      up_all();
      switch (fault) {
        case Fault::down:
          down(bad);
          break;
        case Fault::busy:
          busy(bad);
          break;
        case Fault::closed:
          closed(bad);
          break;
      }
      EXPECT_EQ(dispatch(test::video_frame(test::full_frame_batch(7, 4))), kNotSent);
      for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) {
        auto frame = queued(lane);
        if (lane == bad && fault == Fault::busy) {
          EXPECT_EQ(frame, (Bytes{0xEE}));  // only its earlier frame
        } else {
          EXPECT_FALSE(frame) << "lane " << lane;
        }
        // Reservations were given back: every idle live lane still has room.
        if (lane != bad) {
          EXPECT_EQ(senders_[lane]->try_send(Bytes{1}), SendStatus::sent) << "lane " << lane;
        }
      }
      // The fan-out leaves even a closed lane in the table.
      std::lock_guard lock(table_.mutex);
      EXPECT_EQ(table_.lanes[bad] != nullptr, fault != Fault::down);
    }
  }
}

TEST_F(VideoDispatchTest, PartialUpdatesNeverUseTheVideoLanes) {
  up_all();
  EXPECT_EQ(dispatch(test::video_frame(test::partial_batch(3))), kNotSent);
  for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) EXPECT_FALSE(queued(lane));
  EXPECT_EQ(round_robin_.load(), 0u);
}

TEST_F(VideoDispatchTest, SingleLaneFramesGoRoundRobinPastBusyLanes) {
  up_all();
  // A 1-strip full refresh goes whole on one lane, carrying its frame id.
  const Bytes whole = test::video_frame(test::full_frame_batch(9, 1));
  for (std::size_t expected : {0U, 1U, 2U, 3U, 0U, 1U}) {
    EXPECT_EQ(dispatch(whole), sent_with(9));
    for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) {
      EXPECT_EQ(queued(lane).has_value(), lane == expected) << "lane " << lane;
    }
  }
  // Start lane 2 busy: the frame passes to lane 3.
  busy(2);
  EXPECT_EQ(dispatch(whole), sent_with(9));
  EXPECT_EQ(queued(3), whole);
  EXPECT_EQ(queued(2), (Bytes{0xEE}));
  // Every lane busy: not sent.
  for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) busy(lane);
  EXPECT_EQ(dispatch(whole), kNotSent);
}

TEST_F(VideoDispatchTest, FrameIdOnlyWhenThePacketHasOne) {
  up(1);
  struct Case {
    const char* name;
    Bytes frame;
    VideoDispatchResult expected;
  };
  Bytes short_frame{transport::FRAME_VIDEO, 0, 0};
  const std::vector<Case> cases = {
      {"not a video packet", test::video_frame(Bytes{'X', 'Y', 'Z', 1, 2}), {VideoDispatchStatus::sent, 0}},
      // Not fanned out, but the id is read whatever the type byte says.
      {"another frame type", transport::encode_relay_frame(transport::FRAME_CURSOR, test::full_frame_batch(5, 2)),
       sent_with(5)},
      {"shorter than a header", short_frame, {VideoDispatchStatus::sent, 0}},
      {"5 strips", test::video_frame(test::full_frame_batch(77, 5)), sent_with(77)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(c.frame), c.expected);
    EXPECT_EQ(queued(1), c.frame);
  }
}

TEST_F(VideoDispatchTest, SingleLaneSizeLimitIsOneRelayFrame) {
  up_all();
  EXPECT_EQ(dispatch(test::video_frame(Bytes(transport::kMaxRelayPayload, 0))).status, VideoDispatchStatus::sent);
  Bytes too_long = test::video_frame(Bytes(transport::kMaxRelayPayload, 0));
  too_long.push_back(0);
  EXPECT_EQ(dispatch(too_long), kNotSent);
}

TEST_F(VideoDispatchTest, ClosedLanesAreRemovedOnTheSingleLanePath) {
  up_all();
  closed(0);
  const Bytes whole = test::video_frame(test::full_frame_batch(3, 1));
  EXPECT_EQ(dispatch(whole), sent_with(3));
  EXPECT_EQ(queued(1), whole);
  {
    std::lock_guard lock(table_.mutex);
    EXPECT_EQ(table_.lanes[0], nullptr);
    EXPECT_EQ(table_.lanes[1], senders_[1]);
  }
  // No lane at all: not sent.
  transport::clear_video_lanes(table_);
  EXPECT_EQ(dispatch(whole), kNotSent);
}

TEST(SplitTileBatch, CutsOnlyFullFramesTooLargeForOneRelayFrame) {
  const Bytes fits = test::video_frame(test::full_frame_batch_sized(11, 2, transport::kMaxRelayFrameSize));
  ASSERT_EQ(fits.size(), transport::kMaxRelayFrameSize);
  const auto whole = split_tile_batch(fits);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front(), fits);

  const Bytes big = test::video_frame(test::full_frame_batch_sized(11, 3, transport::kMaxRelayFrameSize + 1));
  const auto batch = core::parse_tile_batch(std::span(big).subspan(transport::kRelayFrameHeaderSize));
  const auto pieces = split_tile_batch(big);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const auto view = transport::parse_relay_frame((*pieces)[i]);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->type, transport::FRAME_VIDEO);
    const auto fragment = core::parse_tile_packet(view->payload);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->tile_index, i);
    EXPECT_EQ(fragment->tile_count, 3u);
    EXPECT_EQ(fragment->sequence, 11u);
    EXPECT_EQ(fragment->payload, batch->tiles[i].data);
  }

  struct Case {
    const char* name;
    Bytes frame;
  };
  const std::vector<Case> refused = {
      {"partial update", test::video_frame(test::partial_batch(1))},
      {"large partial update", test::video_frame(test::partial_batch(1, transport::kMaxRelayPayload + 10))},
      {"one strip over the limit",
       test::video_frame(test::full_frame_batch_sized(1, 1, transport::kMaxRelayFrameSize + 1))},
      {"a strip over one payload", test::video_frame(test::full_frame_batch(1, 2, 2 * transport::kMaxRelayPayload))},
      {"another frame type", transport::encode_relay_frame(transport::FRAME_CURSOR, test::full_frame_batch(1, 2))},
      {"too short", Bytes{transport::FRAME_VIDEO, 0}},
  };
  for (const Case& c : refused) EXPECT_FALSE(split_tile_batch(c.frame)) << c.name;
}

// Two writers dispatch refreshes and whole frames while four lane writers
// drain: every refresh reported sent arrives with all its strips, every other
// one with none.
TEST(VideoDispatchConcurrency, StripsStayAllOrNothingUnderContention) {
  constexpr int kDispatchers = 2;
  constexpr int kFramesEach = 2'000;
  transport::VideoLaneTable table;
  VideoLaneRoundRobin round_robin{0};
  std::vector<std::thread> drains;
  std::array<std::map<std::uint32_t, int>, transport::kVideoLaneCount> strips_seen;
  for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) {
    auto [tx, rx] = make_channel<transport::RelayFrameBytes>(transport::kVideoLaneQueueFrames);
    transport::set_video_lane(table, lane, std::make_shared<transport::LaneFrameSender>(std::move(tx)));
    drains.emplace_back([rx = std::move(rx), &seen = strips_seen[lane]]() mutable {
      while (auto frame = rx.receive_blocking()) {
        const auto view = transport::parse_relay_frame(*frame);
        if (!view) continue;
        if (const auto fragment = core::parse_tile_packet(view->payload)) ++seen[fragment->sequence];
      }
    });
  }
  std::array<std::vector<std::pair<std::uint32_t, bool>>, kDispatchers> outcomes;
  std::vector<std::thread> dispatchers;
  for (int d = 0; d < kDispatchers; ++d) {
    dispatchers.emplace_back([&, d] {
      const Bytes whole = test::video_frame(test::full_frame_batch(1'000'000, 1));
      for (int i = 0; i < kFramesEach; ++i) {
        const auto id = static_cast<std::uint32_t>(d * kFramesEach + i);
        const auto result = dispatch_video_frame(table, round_robin, test::video_frame(test::full_frame_batch(id, 4)));
        outcomes[static_cast<std::size_t>(d)].emplace_back(id, result.status != VideoDispatchStatus::not_sent);
        (void)dispatch_video_frame(table, round_robin, whole);
      }
    });
  }
  for (auto& thread : dispatchers) thread.join();
  transport::clear_video_lanes(table);  // the last senders go: the drains finish
  for (auto& thread : drains) thread.join();

  int sent = 0;
  for (const auto& list : outcomes) {
    for (const auto& [id, was_sent] : list) {
      for (std::size_t lane = 0; lane < transport::kVideoLaneCount; ++lane) {
        const auto it = strips_seen[lane].find(id);
        const int count = it == strips_seen[lane].end() ? 0 : it->second;
        ASSERT_EQ(count, was_sent ? 1 : 0) << "frame " << id << " lane " << lane;
      }
      sent += was_sent ? 1 : 0;
    }
  }
  EXPECT_GT(sent, 0);
}

}  // namespace
}  // namespace kavlud::host_session
