#pragma once
// The capture loop's view of a capture back end whose frames belong to a
// live stream that can change under it (the portal's PipeWire stream on a
// Wayland session). Unlike a ScreenCapturer, a frame is handed out, then
// either confirmed (sent, or known to need nothing) or forgotten (a refresh
// follows), and a packet may only go out while its frame still belongs to
// the stream. The back end implements this in its own library, so the loop
// needs nothing of PipeWire.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/watch.hpp"
#include "video/capture.hpp"
#include "video/screen_capturer.hpp"

namespace kavlud::video {

// Why take_frame() gave no frame: no new frame yet (the loop waits briefly
// and tries again) or the stream failed for good (the capture ends).
struct StreamFrameError {
  enum class Kind { would_block, fatal };
  Kind kind = Kind::would_block;
  std::string message;
};

// One started stream capture; used from the capture thread only.
class StreamCapturer {
 public:
  virtual ~StreamCapturer() = default;
  // The newest frame not yet confirmed; its pixels stay valid until the next
  // take_frame() or change_display().
  [[nodiscard]] virtual std::expected<BgraFrame, StreamFrameError> take_frame() = 0;
  // As take_frame(), when only `rows` need to be current (see
  // ScreenCapturer::grab_rows); a stream hands out its whole frame.
  [[nodiscard]] virtual std::expected<BgraFrame, StreamFrameError> take_frame_rows(std::span<const RowSpan> rows) {
    (void)rows;
    return take_frame();
  }
  // Whether the last taken frame still belongs to the live stream; when it
  // does it is confirmed, so the same frame is not handed out again.
  [[nodiscard]] virtual bool frame_still_current() = 0;
  // Drops the markers of the last taken frame without confirming it.
  virtual void forget_frame() = 0;
  // Runs `send` while the last taken frame is current, holding the stream
  // still for its duration, and returns its result; none means the frame was
  // stale and `send` did not run.
  [[nodiscard]] virtual std::optional<bool> send_packet(const std::function<bool()>& send) = 0;
  // Makes the last taken frame the last delivered one (after an accepted send).
  virtual void confirm_frame() = 0;
  // Hands out the last confirmed frame once more, as if just taken, while it
  // still belongs to the live stream: a stream delivers frames only when the
  // screen changes, so a refresh, a key frame or a heartbeat for a still
  // screen is made from it. would_block when there is none.
  [[nodiscard]] virtual std::expected<BgraFrame, StreamFrameError> retake_confirmed_frame() {
    return std::unexpected(StreamFrameError{StreamFrameError::Kind::would_block, "no confirmed frame"});
  }
  // Moves the stream to the display at `index`; an error text ends the capture.
  [[nodiscard]] virtual std::expected<void, std::string> change_display(std::uint32_t index) = 0;
  // As ScreenCapturer::report_changes_to: `report` runs whenever a frame
  // of the stream arrives (or the back end's display server reports a
  // change), until the capturer is destroyed.
  virtual void report_changes_to(std::function<void()> report) { (void)report; }
  // As ScreenCapturer::take_reported_rows, for the frame the next
  // take_frame() hands out.
  [[nodiscard]] virtual bool take_reported_rows(std::vector<RowSpan>& rows) {
    rows.clear();
    return false;
  }
};

// Starts stream captures; shared with the capture thread.
class StreamCaptureSource {
 public:
  virtual ~StreamCaptureSource() = default;
  // Whether this session captures through the stream (asked once per capture
  // thread, when it starts).
  [[nodiscard]] virtual bool use_for_this_session() = 0;
  // Blocks until the stream of the display at `index` delivered its first
  // frame, or fails; `stop` true cancels the start.
  [[nodiscard]] virtual std::expected<std::unique_ptr<StreamCapturer>, CaptureStartupError> start(
      std::uint32_t index, StopReceiver stop) = 0;
};

}  // namespace kavlud::video
