#pragma once
// The viewer's video path inside its receive loop: which packets reach the
// decoder and which are held back, replayed or dropped. Packets are tested
// cheaply (gate readiness, the gate floor, the packet form, the keyframe
// wait, the stale frame id) before anything is decoded. The decoder and the
// remote view sit behind ViewerDecoderSink; keyframe requests go out through
// a callable, so the path runs the same against the bridge or a test.
//
// One receive loop owns a ViewerVideoPath; not thread-safe.

#include "common/app_events.hpp"
#include "metrics/session_metrics.hpp"
#include "displays/display_gate.hpp"
#include "transport/sealed_frame.hpp"
#include "viewer_session/viewer_frames.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavlud::viewer_session {

// The viewer's counters for one session: the current connection's counters
// of the session metrics (video packets received, frames stale-dropped,
// decode errors, keyframe requests sent, cursor updates received).
using ViewerCounters = metrics::ConnectionCounters;

// A decoded picture, handed from the decoder to the remote view.
struct DecodedVideoFrame {
  std::uint32_t frame_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The per-connection decoder and the remote view of the session.
class ViewerDecoderSink {
 public:
  ViewerDecoderSink() = default;
  ViewerDecoderSink(const ViewerDecoderSink&) = delete;
  ViewerDecoderSink& operator=(const ViewerDecoderSink&) = delete;
  virtual ~ViewerDecoderSink() = default;

  // Decodes one whole video packet; none when it gives no picture.
  virtual std::optional<DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t> packet) = 0;
  // Shows a picture; called under the display gate's lock, must not call it.
  virtual void present(DecodedVideoFrame frame) = 0;
  // Forgets the codec state (a display switch).
  virtual void reset_decoder() = 0;
  // The decoder handed a presented frame's result to the metrics.
  virtual void record_decoder_result() {}
};

struct ViewerVideoLimits {
  ViewerFrameLimits frames;
  // Keyframe requests after a decode failure or a display change.
  std::chrono::steady_clock::duration keyframe_request_interval = std::chrono::seconds(1);
};

// Where a video packet came from: the control lane's may be held back while a
// keyframe is awaited, the video lanes' never are.
enum class VideoPacketSource { control_lane, video_lane };

// What became of one packet, for the loop and its tests.
enum class VideoPacketOutcome {
  held_back,
  hold_back_refused,  // the wait was given up; a keyframe was requested, packet dropped
  fragment_pending,
  gate_not_ready,
  below_gate_floor,
  not_video,
  awaiting_keyframe,
  stale,
  decode_failed,
  not_presented,
  presented,
};

class ViewerVideoPath {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends a keyframe request (type 4) to the host; errors are the caller's
  // to ignore.
  using KeyframeRequester = std::function<void()>;

  ViewerVideoPath(displays::DisplayGate& gate, ViewerDecoderSink& sink, ViewerCounters& counters,
                  KeyframeRequester request_keyframe, ViewerVideoLimits limits = {},
                  std::function<Clock::time_point()> now = &Clock::now);

  // One video packet; presented packets may release held-back ones into the
  // deferred list, which the loop drains with take_deferred before reading.
  VideoPacketOutcome process(VideoPacketBytes packet, VideoPacketSource source);
  [[nodiscard]] bool has_deferred() const { return !deferred_.empty(); }
  [[nodiscard]] std::optional<VideoPacketBytes> take_deferred();

  // A frame of type 13 from the host: its payload.
  void on_sequence_floor(std::span<const std::uint8_t> payload);
  // The gate reported a changed display list: start the stream over and ask
  // for a keyframe (limited).
  void on_display_changed();
  // Asks for a keyframe if the last limited request is a whole interval old.
  void request_keyframe_limited();

  [[nodiscard]] const ViewerVideoQueue& queue() const { return queue_; }
  [[nodiscard]] const PendingTileFrames& fragments() const { return fragments_; }
  [[nodiscard]] bool waiting_for_keyframe() const { return wait_for_keyframe_; }
  [[nodiscard]] std::uint32_t last_frame_id() const { return last_frame_id_; }
  [[nodiscard]] std::optional<std::uint32_t> gate_floor() const { return gate_floor_; }

 private:
  displays::DisplayGate& gate_;
  ViewerDecoderSink& sink_;
  ViewerCounters& counters_;
  KeyframeRequester request_keyframe_;
  ViewerVideoLimits limits_;
  std::function<Clock::time_point()> now_;

  PendingTileFrames fragments_;
  ViewerVideoQueue queue_;
  std::deque<VideoPacketBytes> deferred_;
  std::optional<std::uint32_t> gate_floor_;
  bool wait_for_keyframe_ = true;
  std::uint32_t last_frame_id_ = 0;
  Clock::time_point last_keyframe_request_;
};

// What the control lane's frames reach outside the relay code: clipboard,
// cursor, remote view and file transfer. Calls come from the receive loop.
class ViewerSessionSinks {
 public:
  ViewerSessionSinks() = default;
  ViewerSessionSinks(const ViewerSessionSinks&) = delete;
  ViewerSessionSinks& operator=(const ViewerSessionSinks&) = delete;
  virtual ~ViewerSessionSinks() = default;

  virtual void handle_clipboard_message(std::span<const std::uint8_t> payload) = 0;
  // Decodes a cursor update and stores it for the remote view; its JSON
  // form ({x, y, kind, visible}), or none when the payload does not decode.
  virtual std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t> payload) = 0;
  virtual void set_viewer_screen_locked(bool locked) = 0;
  // Drops the frames shown for this session (and the native frame when it
  // is the active session).
  virtual void clear_viewer_frames() = 0;
  virtual void record_file_ack(std::string_view text) = 0;
  virtual void handle_file_chunk_frame(std::span<const std::uint8_t> payload) = 0;
  // Emits "relay-background-thumbnail" from the user interface's thread.
  virtual void schedule_background_thumbnail(std::vector<std::uint8_t> jpeg) = 0;
};

inline constexpr std::size_t kMinBackgroundBytes = 4;
inline constexpr std::size_t kMaxBackgroundBytes = 262'144;

// Acts on one frame read from the control lane, apart from the loop's own
// bookkeeping (last heard, keep-alive seen). Malformed payloads are ignored
// frame by frame.
class ViewerControlFrames {
 public:
  ViewerControlFrames(ViewerVideoPath& video, displays::DisplayGate& gate, ViewerSessionSinks& sinks, AppEvents& events,
                      ViewerCounters& counters, std::optional<std::string> session_id)
      : video_(video),
        gate_(gate),
        sinks_(sinks),
        events_(events),
        counters_(counters),
        session_id_(std::move(session_id)) {}

  void handle(transport::RelayFrame frame);

 private:
  void handle_display(std::span<const std::uint8_t> payload);
  void handle_input_status(std::span<const std::uint8_t> payload);

  ViewerVideoPath& video_;
  displays::DisplayGate& gate_;
  ViewerSessionSinks& sinks_;
  AppEvents& events_;
  ViewerCounters& counters_;
  std::optional<std::string> session_id_;
};

}  // namespace kavlud::viewer_session
