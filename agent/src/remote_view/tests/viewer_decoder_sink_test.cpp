#include "remote_view/viewer_decoder_sink.hpp"

#include "common/tests/recording_events.hpp"
#include "decoder_fixtures.hpp"

#include <gtest/gtest.h>

namespace kavlud::remote_view {
namespace {

TEST(RemoteViewDecoderSink, DecodesPresentsAndStartsOverOnADisplaySwitch) {
  kavlud::testing::RecordingEvents events;
  ViewerSessionTables tables;
  NativeView native(events, tables, PreparationMode::manual);
  ViewerPresentation presentation(events, native, tables);
  presentation.register_viewer_presentation("s", false);
  presentation.set_active_viewer_session_id(std::string("s"));
  RemoteViewDecoderSink sink(presentation, std::make_shared<int>(1), std::string("s"));

  const auto packet = testing::batch(9, 32, 16, {testing::solid_tile(0, 0, 32, 16, {200, 20, 20})});
  auto frame = sink.decode_video_packet(packet);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_id, 9U);
  EXPECT_EQ(frame->width, 32);
  // The picture stays with the decoder until it is shown: no copy.
  EXPECT_TRUE(frame->pixels.empty());
  sink.present(std::move(*frame));
  ASSERT_TRUE(native.latest_frame());
  EXPECT_EQ(native.latest_frame()->width, 32U);
  EXPECT_EQ(native.latest_frame()->rgba, sink.state().frame_rgba());
  EXPECT_EQ(events.count("viewer-frame-ready"), 1U);

  EXPECT_FALSE(sink.decode_video_packet(packet));  // stale
  sink.reset_decoder();
  EXPECT_TRUE(sink.decode_video_packet(packet));  // a new state accepts it again

  clear_viewer_frames_on_display_switch(presentation, native, std::string("other"));
  EXPECT_TRUE(native.latest_frame());
  clear_viewer_frames_on_display_switch(presentation, native, std::string("s"));
  EXPECT_FALSE(native.latest_frame());
}

}  // namespace
}  // namespace kavlud::remote_view
