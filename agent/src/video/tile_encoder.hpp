#pragma once
// VP9 tile encoding: every changed rectangle is sent as an independent VP9
// key frame from an encoder of its own, so the viewer can decode any tile
// without earlier state. Runs on the capture thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "video/capture_rect.hpp"

struct vpx_codec_ctx;

namespace kavlud::video {

// The quality the capture loop encodes tiles with.
inline constexpr float default_tile_quality = 1.75F;

// Target bitrate in kbps of one tw x th tile of a frame_width x frame_height
// frame: scaled from the nearest common screen resolution for the tile and
// for the whole frame, never under 512.
[[nodiscard]] std::uint32_t tile_target_bitrate(std::uint32_t tile_width, std::uint32_t tile_height,
                                                std::uint32_t frame_width, std::uint32_t frame_height, float quality);

struct QuantizerRange {
  std::uint32_t min_q = 0;
  std::uint32_t max_q = 0;

  friend bool operator==(const QuantizerRange&, const QuantizerRange&) = default;
};

// The encoder's quantiser range for a quality (0 gives 36..56, 2 or more
// gives 0..37).
[[nodiscard]] QuantizerRange quantizer_range(float quality);

// The hardware threads this process may run on: the CPUs of its affinity mask
// (a process kept to 2 cores, or a container given 2, counts 2), at most 8;
// 1 when the number cannot be obtained.
[[nodiscard]] unsigned hardware_thread_count();

// One compressed frame packet. `data` belongs to the encoder and is valid until
// the encoder is used again or destroyed.
struct EncodedPacket {
  std::span<const std::uint8_t> data;
  bool keyframe = false;
};

// One libvpx VP9 encoder configured for real-time single-frame tiles. Move
// only; destroys the codec context when it goes.
class TileEncoder {
 public:
  TileEncoder(TileEncoder&& other) noexcept;
  TileEncoder& operator=(TileEncoder&& other) noexcept;
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;
  ~TileEncoder();

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

 private:
  friend std::expected<TileEncoder, std::string> create_tile_encoder(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                     float, unsigned);
  friend std::expected<std::vector<EncodedPacket>, std::string> encode_tile_frame(TileEncoder&, std::int64_t,
                                                                                  std::span<const std::uint8_t>,
                                                                                  bool);
  TileEncoder();

  vpx_codec_ctx* context_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Creates a VP9 encoder for even sizes of at least 2 x 2. Errors:
// "invalid dimensions {w}x{h}", "dimensions must be even ({w}x{h})",
// "libvpx Vp9 encoder unavailable", "vpx_codec_enc_config_default failed",
// "vpx_codec_enc_init_ver failed for {w}x{h}". `threads` is the encoder's
// worker thread count; 0 means hardware_thread_count() (callers that encode
// several tiles at once give each encoder fewer). The count changes only the
// time an encode takes, never its bytes.
[[nodiscard]] std::expected<TileEncoder, std::string> create_tile_encoder(std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t bitrate_kbps, float quality,
                                                                          unsigned threads = 0);

// Encodes one I420 frame (planes back to back, wrapped without copying) and
// returns its frame packets. Errors: "YUV buffer too small: {len} < {needed}",
// "vpx_img_wrap failed", "vpx_codec_encode failed".
[[nodiscard]] std::expected<std::vector<EncodedPacket>, std::string> encode_tile_frame(
    TileEncoder& encoder, std::int64_t presentation_time, std::span<const std::uint8_t> i420, bool force_keyframe);

// Encodes `rect` of a BGRA frame (rounded down to even size) as one VP9 key
// frame and returns its bytes; nothing for a rectangle under 2 x 2 or when
// libvpx fails (the first failure of the process is logged). Rows past the
// end of `frame` are encoded black. `threads` as for create_tile_encoder.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_dirty_tile(std::span<const std::uint8_t> frame,
                                                                         std::size_t stride, std::uint32_t frame_width,
                                                                         std::uint32_t frame_height, CaptureRect rect,
                                                                         float quality, unsigned threads = 0);

}  // namespace kavlud::video
