#pragma once
// Real encoded test patterns for the decoder tests: BGRA frames of solid
// blocks, VP9 tiles from the host's own tile encoder, whole VP8/VP9 frames,
// and the exact picture an independent decode gives for each tile.

#include "remote_view/yuv_to_rgba.hpp"
#include "video/convert.hpp"
#include "video/tile_encoder.hpp"
#include "vp9_test_decoder.hpp"

#include <kavlud/core/video/packets.hpp>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace kavlud::remote_view::testing {

struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// A BGRA frame, each pixel given by `colour_at(x, y)`.
template <class F>
std::vector<std::uint8_t> bgra_frame(std::uint32_t width, std::uint32_t height, F colour_at) {
  std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Colour c = colour_at(x, y);
      std::uint8_t* p = frame.data() + (std::size_t{y} * width + x) * 4;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
  return frame;
}

inline std::vector<std::uint8_t> solid_bgra(std::uint32_t width, std::uint32_t height, Colour c) {
  return bgra_frame(width, height, [c](std::uint32_t, std::uint32_t) { return c; });
}

// One VP9 key frame of `rect` of `frame`, from the host's encoder.
inline core::TileRect encode_tile(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                                  std::uint32_t frame_height, video::CaptureRect rect) {
  auto data = video::encode_dirty_tile(frame, std::size_t{frame_width} * 4, frame_width, frame_height, rect,
                                       video::default_tile_quality, 1);
  if (!data) throw std::runtime_error("tile encoding failed");
  return core::TileRect{static_cast<std::uint16_t>(rect.x), static_cast<std::uint16_t>(rect.y),
                        static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height),
                        std::move(*data)};
}

// A w x h tile of one colour at (x, y).
inline core::TileRect solid_tile(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, Colour c) {
  auto frame = solid_bgra(w, h, c);
  auto tile = encode_tile(frame, w, h, {0, 0, w, h});
  tile.x = x;
  tile.y = y;
  return tile;
}

// What an independent decode and the reference conversion make of a tile.
struct ExpectedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

inline ExpectedPicture expected_picture(std::span<const std::uint8_t> vp9) {
  video::testing::Vp9Decoder decoder;
  const auto picture = decoder.decode(vp9);
  if (picture.width == 0) throw std::runtime_error("reference decode failed");
  const std::uint32_t cw = (picture.width + 1) / 2;
  const std::uint32_t ch = (picture.height + 1) / 2;
  const std::uint8_t* y = picture.i420.data();
  const std::uint8_t* u = y + std::size_t{picture.width} * picture.height;
  const std::uint8_t* v = u + std::size_t{cw} * ch;
  ExpectedPicture out{picture.width, picture.height, {}};
  i420_to_rgba_reference(I420View{y, u, v, picture.width, cw, cw}, picture.width, picture.height, out.rgba);
  return out;
}

// Pastes a tile's expected picture into an expected frame, clipped.
inline void paste(std::vector<std::uint8_t>& frame, std::uint32_t frame_width, std::uint32_t frame_height,
                  const core::TileRect& tile) {
  const auto picture = expected_picture(tile.data);
  for (std::uint32_t row = 0; row < tile.h && row < picture.height && tile.y + row < frame_height; ++row) {
    for (std::uint32_t col = 0; col < tile.w && col < picture.width && tile.x + col < frame_width; ++col) {
      for (std::size_t c = 0; c < 4; ++c) {
        frame[((std::size_t{tile.y} + row) * frame_width + tile.x + col) * 4 + c] =
            picture.rgba[(std::size_t{row} * picture.width + col) * 4 + c];
      }
    }
  }
}

inline std::vector<std::uint8_t> batch(std::uint32_t id, std::uint16_t width, std::uint16_t height,
                                       std::vector<core::TileRect> tiles) {
  return core::encode_tile_batch(id, width, height, tiles);
}

// An "RVP8"/"RVP9" packet around a bitstream.
inline std::vector<std::uint8_t> frame_packet(bool vp9, std::uint32_t id, std::uint16_t width, std::uint16_t height,
                                              std::span<const std::uint8_t> bitstream, bool keyframe = true) {
  std::vector<std::uint8_t> out = {'R', 'V', 'P', static_cast<std::uint8_t>(vp9 ? '9' : '8'),
                                   static_cast<std::uint8_t>(keyframe ? 1 : 0)};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
  out.push_back(static_cast<std::uint8_t>(width >> 8));
  out.push_back(static_cast<std::uint8_t>(width));
  out.push_back(static_cast<std::uint8_t>(height >> 8));
  out.push_back(static_cast<std::uint8_t>(height));
  out.insert(out.end(), bitstream.begin(), bitstream.end());
  return out;
}

// One key frame of a whole BGRA picture with libvpx's VP8 or VP9 encoder.
inline std::vector<std::uint8_t> encode_whole_frame(bool vp9, std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> bgra) {
  std::vector<std::uint8_t> i420;
  video::bgra_to_i420(width, height, std::size_t{width} * 4, bgra, i420);
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  vpx_codec_enc_cfg_t cfg{};
  if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) throw std::runtime_error("config");
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_threads = 1;
  cfg.rc_target_bitrate = 4000;
  cfg.g_lag_in_frames = 0;
  vpx_codec_ctx_t ctx{};
  if (vpx_codec_enc_init(&ctx, iface, &cfg, 0) != VPX_CODEC_OK) throw std::runtime_error("encoder");
  vpx_image_t image{};
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, width, height, 1, i420.data());
  std::vector<std::uint8_t> out;
  if (vpx_codec_encode(&ctx, &image, 0, 1, VPX_EFLAG_FORCE_KF, VPX_DL_REALTIME) == VPX_CODEC_OK) {
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      out.insert(out.end(), bytes, bytes + pkt->data.frame.sz);
    }
  }
  vpx_codec_destroy(&ctx);
  if (out.empty()) throw std::runtime_error("no frame");
  return out;
}

// The RGBA bytes of pixel (x, y).
inline std::array<int, 4> pixel(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t x,
                                std::uint32_t y) {
  const std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline bool near(std::array<int, 4> got, Colour want, int tolerance = 8) {
  return std::abs(got[0] - want.r) <= tolerance && std::abs(got[1] - want.g) <= tolerance &&
         std::abs(got[2] - want.b) <= tolerance && got[3] == 255;
}

}  // namespace kavlud::remote_view::testing
