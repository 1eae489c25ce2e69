#include "transport/frame.hpp"
#include "viewer_session/viewer_receive.hpp"

#include "common/json.hpp"
#include "common/tests/recording_events.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::viewer_session {
namespace {

using Clock = ViewerVideoPath::Clock;
using std::chrono::seconds;

using testing::RecordingEvents;

struct RecordingSinks final : ViewerSessionSinks {
  void handle_clipboard_message(std::span<const std::uint8_t> p) override {
    clipboard.emplace_back(p.begin(), p.end());
  }
  std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t> p) override {
    auto v = nlohmann::json::parse(p.begin(), p.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }
  void set_viewer_screen_locked(bool locked) override { screen_locked = locked; }
  void clear_viewer_frames() override { ++cleared; }
  void record_file_ack(std::string_view text) override { acks.emplace_back(text); }
  void handle_file_chunk_frame(std::span<const std::uint8_t> p) override { chunks.emplace_back(p.begin(), p.end()); }
  void schedule_background_thumbnail(std::vector<std::uint8_t> jpeg) override { thumbnails.push_back(std::move(jpeg)); }

  std::vector<std::vector<std::uint8_t>> clipboard, chunks, thumbnails;
  std::vector<std::string> acks;
  std::optional<bool> screen_locked;
  int cleared = 0;
};

struct NullDecoder final : ViewerDecoderSink {
  std::optional<DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t>) override {
    ++decoded;
    return DecodedVideoFrame{};
  }
  void present(DecodedVideoFrame) override {}
  void reset_decoder() override { ++resets; }
  int decoded = 0;
  int resets = 0;
};

transport::RelayFrame frame(std::uint8_t type, std::string_view text) {
  return transport::RelayFrame{type, {text.begin(), text.end()}};
}

constexpr std::string_view kListOne =
    R"({"type":"display_list","active":0,"screen_locked":true,"displays":[{"index":0,"width":1920,"height":1080,"origin_x":0,"origin_y":0,"label":"Display 1","primary":true}]})";

class ViewerControlFramesTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point{} + seconds(500);
  displays::DisplayGate gate_{displays::DisplayGateLimits{}, [this] { return now_; }};
  NullDecoder decoder_;
  ViewerCounters counters_;
  int keyframe_requests_ = 0;
  ViewerVideoPath video_{
      gate_, decoder_, counters_, [this] { ++keyframe_requests_; }, ViewerVideoLimits{}, [this] { return now_; }};
  RecordingSinks sinks_;
  RecordingEvents events_;
  ViewerControlFrames frames_{video_, gate_, sinks_, events_, counters_, "s"};
};

TEST_F(ViewerControlFramesTest, AChangedDisplayListOpensTheGateResetsTheStreamAndIsEmitted) {
  frames_.handle(frame(transport::FRAME_DISPLAY, kListOne));
  EXPECT_TRUE(gate_.display_gate_is_ready());
  EXPECT_EQ(sinks_.screen_locked, true);
  EXPECT_EQ(sinks_.cleared, 1);
  EXPECT_EQ(decoder_.resets, 1);
  EXPECT_EQ(keyframe_requests_, 1);
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].first, "relay-display");
  EXPECT_EQ(events_.events()[0].second["frame_sequence_floor"], nullptr);
  EXPECT_EQ(events_.events()[0].second["sessionId"], "s");
  // The same list again changes nothing but is still emitted.
  frames_.handle(frame(transport::FRAME_DISPLAY, kListOne));
  EXPECT_EQ(sinks_.cleared, 1);
  EXPECT_EQ(events_.events().size(), 2u);
  // Not JSON: still emitted, wrapped.
  frames_.handle(frame(transport::FRAME_DISPLAY, "abc"));
  EXPECT_EQ(events_.events().back().second["payload"], "abc");
  // Not UTF-8: ignored.
  frames_.handle(transport::RelayFrame{transport::FRAME_DISPLAY, {0xC3, 0x28}});
  EXPECT_EQ(events_.events().size(), 3u);
}

// Cursor and display events go to every window and once more to the remote
// view; a file text goes to the file side's window alone.
TEST_F(ViewerControlFramesTest, CursorAndDisplayEventsAlsoReachTheRemoteView) {
  frames_.handle(frame(transport::FRAME_DISPLAY, kListOne));
  frames_.handle(frame(transport::FRAME_CURSOR, R"({"x":3,"y":4,"kind":"default","visible":true})"));
  frames_.handle(frame(transport::FRAME_CURSOR, "nope"));
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, R"({"ok":true})"));
  frames_.handle(frame(transport::FRAME_FILE_META, "m"));
  const auto broadcast = events_.events();
  ASSERT_EQ(broadcast.size(), 3u);
  ASSERT_EQ(events_.events_to(kFileSideWindow).size(), 1u);
  const auto remote_view = events_.events_to("remote-view");
  ASSERT_EQ(remote_view.size(), 2u);
  EXPECT_EQ(remote_view[0], broadcast[0]);
  EXPECT_EQ(remote_view[0].first, "relay-display");
  EXPECT_EQ(remote_view[1], broadcast[1]);
  EXPECT_EQ(remote_view[1].first, "relay-cursor");
  EXPECT_EQ(events_.total(), broadcast.size() + remote_view.size() + 1);
}

// A sink that only broadcasts still gets both events; the failed single-window
// send changes nothing.
TEST(ViewerControlFramesBroadcastOnly, ASinkWithoutSingleWindowsStillGetsTheBroadcast) {
  struct BroadcastOnly final : AppEvents {
    std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json&) override {
      names.emplace_back(event);
      return {};
    }
    std::vector<std::string> names;
  };
  displays::DisplayGate gate;
  NullDecoder decoder;
  ViewerCounters counters;
  ViewerVideoPath video(gate, decoder, counters, [] {});
  RecordingSinks sinks;
  BroadcastOnly events;
  ViewerControlFrames frames(video, gate, sinks, events, counters, std::nullopt);
  EXPECT_FALSE(events.emit_to("remote-view", "relay-cursor", nullptr));
  frames.handle(frame(transport::FRAME_CURSOR, R"({"x":1})"));
  frames.handle(frame(transport::FRAME_DISPLAY, "{}"));
  EXPECT_EQ(events.names, (std::vector<std::string>{"relay-cursor", "relay-display"}));
}

TEST_F(ViewerControlFramesTest, BackgroundsMustBeBoundedJpegs) {
  struct Case {
    std::size_t size;
    std::uint8_t second;
    bool emitted;
  };
  for (const Case c : {Case{3, 0xD8, false}, Case{4, 0xD8, true}, Case{64, 0xD9, false},
                       Case{kMaxBackgroundBytes, 0xD8, true}, Case{kMaxBackgroundBytes + 1, 0xD8, false}}) {
    SCOPED_TRACE(c.size);
    sinks_.thumbnails.clear();
    std::vector<std::uint8_t> bytes{0xFF, c.second};
    bytes.resize(c.size, 0);
    frames_.handle(transport::RelayFrame{transport::FRAME_BACKGROUND, bytes});
    EXPECT_EQ(sinks_.thumbnails.size(), c.emitted ? 1u : 0u);
  }
}

TEST_F(ViewerControlFramesTest, FileFramesInputStatusAndCursorsReachTheirEvents) {
  frames_.handle(frame(transport::FRAME_FILE_ACK, R"({"offset":8})"));
  frames_.handle(frame(transport::FRAME_FILE_META, "m"));
  frames_.handle(transport::RelayFrame{transport::FRAME_FILE_DONE, {0xFF}});
  frames_.handle(frame(transport::FRAME_FILE_CHUNK, "xyz"));
  EXPECT_EQ(sinks_.acks, (std::vector<std::string>{R"({"offset":8})"}));
  EXPECT_EQ(sinks_.chunks.size(), 1u);
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, R"({"ok":true})"));
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, R"([1,2])"));
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, "{"));
  frames_.handle(frame(transport::FRAME_CURSOR, R"({"x":1})"));
  frames_.handle(frame(transport::FRAME_CURSOR, "nope"));
  frames_.handle(frame(99, "?"));
  const auto to_files = events_.events_to(kFileSideWindow);
  ASSERT_EQ(to_files.size(), 2u);
  EXPECT_EQ(to_files[0], (std::pair<std::string, nlohmann::json>{
                             "file-transfer-ack", {{"session_id", "s"}, {"body", R"({"offset":8})"}}}));
  EXPECT_EQ(to_files[1].first, "file-transfer-meta");
  ASSERT_EQ(events_.events().size(), 3u);
  EXPECT_EQ(events_.events()[0].second, nlohmann::json::parse(R"({"ok":true,"session_id":"s","sessionId":"s"})"));
  EXPECT_EQ(events_.events()[1].second, nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(events_.events()[2].first, "relay-cursor");
  EXPECT_EQ(counters_.cursor_updates_received.load(), 1u);
}

// Text the host sends is parsed as JSON for the windows; nesting beyond what
// any message of the host uses counts as text that does not parse, since
// copying or writing out a value that deep runs the thread out of stack.
TEST_F(ViewerControlFramesTest, DeeplyNestedHostJsonIsTreatedAsUnparsable) {
  const std::size_t depth = 1'000'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, nested));
  EXPECT_EQ(events_.count("remote-input-status"), 0u);

  frames_.handle(frame(transport::FRAME_DISPLAY, nested));
  ASSERT_EQ(events_.count("relay-display"), 1u);
  EXPECT_EQ(events_.named("relay-display")[0]["payload"], nested);

  // As deep as the agent's own reader takes still parses.
  const std::string deepest = std::string(json::max_depth, '[') + std::string(json::max_depth, ']');
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, deepest));
  EXPECT_EQ(events_.count("remote-input-status"), 1u);
  frames_.handle(frame(transport::FRAME_INPUT_STATUS, "[" + deepest + "]"));
  EXPECT_EQ(events_.count("remote-input-status"), 1u);
}

TEST_F(ViewerControlFramesTest, VideoOnTheControlLaneIsHeldBackWhileAFloorIsPending) {
  frames_.handle(frame(transport::FRAME_DISPLAY, kListOne));
  frames_.handle(transport::RelayFrame{transport::FRAME_SEQUENCE_FLOOR, {0, 0, 0, 9}});
  frames_.handle(transport::RelayFrame{transport::FRAME_VIDEO, test::partial_batch(10)});
  EXPECT_EQ(video_.queue().held(), 1u);
  frames_.handle(transport::RelayFrame{transport::FRAME_VIDEO, test::full_frame_batch(9, 2)});
  EXPECT_EQ(decoder_.decoded, 1);
  EXPECT_TRUE(video_.has_deferred());
}

}  // namespace
}  // namespace kavlud::viewer_session
