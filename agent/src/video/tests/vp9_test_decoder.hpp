#pragma once
// Test helpers shared by the video tests: a fresh libvpx VP9 decoder as the
// viewer uses for every tile, and a way back from its picture to RGB.

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavlud::video::testing {

class Vp9Decoder {
 public:
  Vp9Decoder() {
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    ok_ = vpx_codec_dec_init(&ctx_, vpx_codec_vp9_dx(), &cfg, 0) == VPX_CODEC_OK;
  }
  ~Vp9Decoder() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  Vp9Decoder(const Vp9Decoder&) = delete;
  Vp9Decoder& operator=(const Vp9Decoder&) = delete;

  // The decoded picture as packed Y, U and V planes, or empty.
  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> i420;

    // R, G, B of pixel (x, y), BT.601 limited range back to full range.
    [[nodiscard]] std::array<int, 3> rgb_at(std::uint32_t x, std::uint32_t y) const {
      const std::size_t cw = (width + 1) / 2;
      const std::size_t ch = (height + 1) / 2;
      const int yy = i420[std::size_t{y} * width + x] - 16;
      const int u = i420[std::size_t{width} * height + (y / 2) * cw + x / 2] - 128;
      const int v = i420[std::size_t{width} * height + cw * ch + (y / 2) * cw + x / 2] - 128;
      auto clamp = [](int c) { return std::clamp(c, 0, 255); };
      return {clamp((298 * yy + 409 * v + 128) >> 8), clamp((298 * yy - 100 * u - 208 * v + 128) >> 8),
              clamp((298 * yy + 516 * u + 128) >> 8)};
    }
  };

  Picture decode(std::span<const std::uint8_t> data) {
    Picture picture;
    if (!ok_ || vpx_codec_decode(&ctx_, data.data(), static_cast<unsigned>(data.size()), nullptr, 0) != VPX_CODEC_OK) {
      return picture;
    }
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter);
    if (img == nullptr || img->fmt != VPX_IMG_FMT_I420) return picture;
    picture.width = img->d_w;
    picture.height = img->d_h;
    for (int plane = 0; plane < 3; ++plane) {
      const std::uint32_t w = plane == 0 ? img->d_w : (img->d_w + 1) / 2;
      const std::uint32_t h = plane == 0 ? img->d_h : (img->d_h + 1) / 2;
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = img->planes[plane] + static_cast<std::ptrdiff_t>(y) * img->stride[plane];
        picture.i420.insert(picture.i420.end(), row, row + w);
      }
    }
    return picture;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

}  // namespace kavlud::video::testing
