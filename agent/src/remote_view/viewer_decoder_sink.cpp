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
  auto update = decode_video_update(state_, packet);
  if (!update || update->picture->width > std::numeric_limits<std::uint16_t>::max() ||
      update->picture->height > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  viewer_session::DecodedVideoFrame out;
  out.frame_id = state_.last_frame_id();
  out.width = static_cast<std::uint16_t>(update->picture->width);
  out.height = static_cast<std::uint16_t>(update->picture->height);
  // A picture decoded and never shown: its changes go with this one.
  if (pending_ && !update->changed.empty() && !pending_->changed.empty() &&
      pending_->picture->width == update->picture->width && pending_->picture->height == update->picture->height) {
    update->changed.insert(update->changed.begin(), pending_->changed.begin(), pending_->changed.end());
    update->base = pending_->base;
  } else if (pending_) {
    update->changed.clear();
  }
  pending_ = std::move(update);
  return out;
}

void RemoteViewDecoderSink::present(viewer_session::DecodedVideoFrame frame) {
  const metrics::StageTimer timer(metrics::Stage::present);
  if (!frame.pixels.empty() || !pending_) {
    presentation_.present_viewer_frame(view_, frame.width, frame.height, std::move(frame.pixels), session_);
    return;
  }
  presentation_.present_viewer_picture(view_, std::move(*pending_), session_);
  pending_.reset();
}

void clear_viewer_frames_on_display_switch(ViewerPresentation& presentation, NativeView& native,
                                           const std::optional<std::string>& session) {
  presentation.clear_viewer_frames(session);
  if (session && presentation.get_active_viewer_session_id() == session) native.reset_native_video_frame();
}

}  // namespace kavlud::remote_view
