#pragma once
// The viewer's video decoder: every video packet of a session ("RVFB" tile
// batches, "RVP8"/"RVP9" whole frames) becomes one complete RGBA picture of
// the remote screen. The state keeps the composed picture, so a batch that
// carries only the changed tiles still yields the whole screen.
//
// The picture is handed out shared, with the rectangles the packet changed,
// and is never written again once handed out: the next packet writes into
// the state's second picture (the one before, once nobody else holds it),
// which first takes over from the current one only the rectangles it lacks.
// Only when both are still held does a packet pay a whole-picture copy.
//
// Packets come from the peer: the frame size is bounded before anything is
// allocated, tiles are clipped to their frame, and the size a bitstream
// declares is checked before libvpx is given it. Every failure yields
// nothing; the driver counts it and decides about a keyframe request.
//
// A state is a plain object without threads or locks, used by one thread at a
// time (the relay viewer thread or the parallel transport's receive task).

#include "remote_view/picture.hpp"
#include "remote_view/yuv_to_rgba.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct vpx_codec_ctx;

namespace kavlud::remote_view {

enum class CodecKind : std::uint8_t { Vp8 = 0, Vp9 = 1, None = 2 };

// The largest picture a peer may make this viewer hold. The host sends at
// most its largest display; these bound what a hostile one can ask for.
struct DecoderLimits {
  std::uint32_t max_side = 8192;
  std::uint64_t max_pixels = std::uint64_t{8192} * 4608;
};

// One produced picture: width x height x 4 bytes R, G, B, A, rows top to
// bottom. A copy owned by the caller.
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One decoded packet without a copy: the composed picture, shared and never
// changed again, and what changed since the picture of the update before.
struct PictureUpdate {
  std::shared_ptr<const NativeFrame> picture;
  std::vector<PictureRect> changed;  // clipped to the picture; empty: all of it
  std::uint64_t base = 0;            // the serial of the picture `changed` follows
};

class VideoDecoderState {
 public:
  explicit VideoDecoderState(DecoderLimits limits = {});
  VideoDecoderState(VideoDecoderState&& other) noexcept;
  VideoDecoderState& operator=(VideoDecoderState&& other) noexcept;
  VideoDecoderState(const VideoDecoderState&) = delete;
  VideoDecoderState& operator=(const VideoDecoderState&) = delete;
  // Releases the libvpx context.
  ~VideoDecoderState();

  [[nodiscard]] const DecoderLimits& limits() const { return limits_; }
  // The composed picture (empty before the first packet).
  [[nodiscard]] const std::vector<std::uint8_t>& frame_rgba() const;
  [[nodiscard]] std::uint32_t frame_width() const { return frame_width_; }
  [[nodiscard]] std::uint32_t frame_height() const { return frame_height_; }
  [[nodiscard]] std::uint32_t last_frame_id() const { return last_frame_id_; }
  [[nodiscard]] CodecKind codec() const { return codec_; }
  [[nodiscard]] bool has_context() const { return context_ != nullptr; }
  [[nodiscard]] std::uint32_t context_width() const { return context_width_; }
  [[nodiscard]] std::uint32_t context_height() const { return context_height_; }
  // How often a libvpx context was created, for tests of context reuse.
  [[nodiscard]] std::uint64_t contexts_created() const { return contexts_created_; }

 private:
  friend std::optional<PictureUpdate> decode_video_update(VideoDecoderState& state,
                                                          std::span<const std::uint8_t> packet);
  friend bool resize_frame_buffer(VideoDecoderState& state, std::uint32_t width, std::uint32_t height);
  friend struct DecoderAccess;

  void destroy_context();

  DecoderLimits limits_;
  std::vector<std::uint8_t> scratch_rgba_;
  // The current picture, and the one before it with the rectangles it lacks
  // of the current one (all of them when `spare_stale_`).
  std::shared_ptr<NativeFrame> picture_;
  std::shared_ptr<NativeFrame> spare_;
  std::vector<PictureRect> spare_behind_;
  bool spare_stale_ = true;
  // Within a batch: lacking rectangles of the spare, now the current
  // picture, left for the tile (by index) that covers them.
  std::vector<std::pair<PictureRect, std::size_t>> deferred_;
  // What changed since the last update handed out (a failed batch's tiles
  // included); `changed_all_` for the whole picture.
  std::vector<PictureRect> changed_;
  bool changed_all_ = true;
  std::uint64_t last_serial_ = 0;
  RgbaScratch rgba_scratch_;
  vpx_codec_ctx* context_ = nullptr;
  std::uint32_t context_width_ = 0;
  std::uint32_t context_height_ = 0;
  std::uint32_t last_frame_id_ = 0;
  std::uint32_t frame_width_ = 0;
  std::uint32_t frame_height_ = 0;
  CodecKind codec_ = CodecKind::None;
  std::uint64_t contexts_created_ = 0;
};

// Whether `id` is newer than `last` on the 32-bit circle: 1 <= id - last <=
// 0x7FFFFFFE.
[[nodiscard]] constexpr bool frame_id_accepted(std::uint32_t id, std::uint32_t last) {
  const std::uint32_t d = id - last;
  return d >= 1 && d <= 0x7FFF'FFFEU;
}

// Decodes one "RVFB" batch or "RVP8"/"RVP9" frame into the state and answers
// the composed picture with what changed since the last update; nothing for any other packet (a single
// "RVFF" tile included), a stale frame id, a size over the limits or any
// decoding failure. After a failure inside a batch, the tiles already copied
// stay in the picture (and count as changed in the next update) and the
// batch's id is not recorded.
[[nodiscard]] std::optional<PictureUpdate> decode_video_update(VideoDecoderState& state,
                                                               std::span<const std::uint8_t> packet);

// decode_video_update with a copy of the composed picture.
[[nodiscard]] std::optional<DecodedFrame> decode_video_packet(VideoDecoderState& state,
                                                              std::span<const std::uint8_t> packet);

// Makes the picture width x height. A change of size clears it to zero bytes
// (no stale picture re-read at another width); false, with nothing changed,
// for a size over the state's limits.
bool resize_frame_buffer(VideoDecoderState& state, std::uint32_t width, std::uint32_t height);

// Whether width x height lies within `limits` (a zero side does not).
[[nodiscard]] bool frame_size_allowed(const DecoderLimits& limits, std::uint64_t width, std::uint64_t height);

}  // namespace kavlud::remote_view
