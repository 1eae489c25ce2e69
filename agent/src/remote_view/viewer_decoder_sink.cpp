#include "remote_view/viewer_decoder_sink.hpp"

#include "metrics/stage_times.hpp"

#include <kavlud/core/video/packets.hpp>

#include <limits>

namespace kavlud::remote_view {

std::optional<viewer_session::DecodedVideoFrame> decode_viewer_frame(VideoDecoderState& state,
                                                                    std::span<const std::uint8_t> packet) {
  auto frame = remote_view::decode_video_packet(state, packet);
  // The loop's frame carries 16-bit sizes; the decoder's limits keep within them.
  if (!frame || frame->width > std::numeric_limits<std::uint16_t>::max() ||
      frame->height > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  viewer_session::DecodedVideoFrame out;
  out.frame_id = state.last_frame_id();
  out.width = static_cast<std::uint16_t>(frame->width);
  out.height = static_cast<std::uint16_t>(frame->height);
  out.pixels = std::move(frame->rgba);
  return out;
}

std::optional<viewer_session::DecodedVideoFrame> RemoteViewDecoderSink::decode_video_packet(
    std::span<const std::uint8_t> packet) {
  const metrics::StageTimer timer(metrics::Stage::decode);
  return decode_viewer_frame(state_, packet);
}

void RemoteViewDecoderSink::present(viewer_session::DecodedVideoFrame frame) {
  const metrics::StageTimer timer(metrics::Stage::present);
  presentation_.present_viewer_frame(view_, frame.width, frame.height, std::move(frame.pixels), session_);
}

void clear_viewer_frames_on_display_switch(ViewerPresentation& presentation, NativeView& native,
                                           const std::optional<std::string>& session) {
  presentation.clear_viewer_frames(session);
  if (session && presentation.get_active_viewer_session_id() == session) native.reset_native_video_frame();
}

}  // namespace kavlud::remote_view
