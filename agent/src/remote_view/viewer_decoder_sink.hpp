#pragma once
// The relay viewer loop's decoder and remote view for one session: packets
// decode into the session's picture, frames the display gate lets through
// go to the presentation state with the session's view handle, and a
// display switch starts a new decoder state.

#include "viewer_session/viewer_receive.hpp"
#include "remote_view/presentation.hpp"
#include "remote_view/video_decoder.hpp"

#include <optional>
#include <string>

namespace kavlud::remote_view {

// One packet decoded into the viewer loop's frame form; none when the
// packet gives no picture or its size does not fit the loop's 16-bit sizes.
[[nodiscard]] std::optional<viewer_session::DecodedVideoFrame> decode_viewer_frame(VideoDecoderState& state,
                                                                                   std::span<const std::uint8_t> packet);

// The session's decoder and view. A decoded packet goes to the loop as a
// frame without pixels; present() shows the latest decoded picture, shared
// with the decoder, with every rectangle changed since the last one shown.
class RemoteViewDecoderSink : public viewer_session::ViewerDecoderSink {
 public:
  RemoteViewDecoderSink(ViewerPresentation& presentation, ViewHandle view, std::optional<std::string> session,
                        DecoderLimits limits = {})
      : presentation_(presentation),
        view_(std::move(view)),
        session_(std::move(session)),
        limits_(limits),
        state_(limits) {}

  std::optional<viewer_session::DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t> packet) override;
  void present(viewer_session::DecodedVideoFrame frame) override;
  void reset_decoder() override {
    state_ = VideoDecoderState(limits_);
    pending_.reset();
  }

  [[nodiscard]] const VideoDecoderState& state() const { return state_; }

 private:
  ViewerPresentation& presentation_;
  ViewHandle view_;
  std::optional<std::string> session_;
  DecoderLimits limits_;
  VideoDecoderState state_;
  // Decoded and not yet shown.
  std::optional<PictureUpdate> pending_;
};

// What the loop's clear_viewer_frames does on a display switch: the
// session's held frames go, and the native picture too when the session is
// the active one.
void clear_viewer_frames_on_display_switch(ViewerPresentation& presentation, NativeView& native,
                                           const std::optional<std::string>& session);

}  // namespace kavlud::remote_view
