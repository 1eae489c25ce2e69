#include "remote_view/video_decoder.hpp"

#include <kavlud/core/video/packets.hpp>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace kavlud::remote_view {
namespace {

vpx_codec_iface_t* decoder_interface(CodecKind kind) {
  return kind == CodecKind::Vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
}

// The picture libvpx produced, when it is one this decoder converts:
// 8-bit 4:2:0 of a size within the limits.
const vpx_image_t* take_picture(vpx_codec_ctx_t* context, const DecoderLimits& limits) {
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_image_t* image = vpx_codec_get_frame(context, &iter)) {
    if (image->d_w == 0 || image->d_h == 0) continue;
    if ((image->fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0 || image->x_chroma_shift != 1 || image->y_chroma_shift != 1) {
      return nullptr;
    }
    if (!frame_size_allowed(limits, image->d_w, image->d_h)) return nullptr;
    return image;
  }
  return nullptr;
}

I420View view_of(const vpx_image_t& image) {
  return I420View{image.planes[VPX_PLANE_Y], image.planes[VPX_PLANE_U], image.planes[VPX_PLANE_V],
                  image.stride[VPX_PLANE_Y], image.stride[VPX_PLANE_U], image.stride[VPX_PLANE_V]};
}

}  // namespace

// The steps of decode_video_packet that touch the state's private members.
struct DecoderAccess {
  // Reuses the context for the same codec and coded size, else makes one.
  static bool ensure_context(VideoDecoderState& s, CodecKind kind, std::uint32_t width, std::uint32_t height) {
    if (s.context_ != nullptr && s.codec_ == kind && s.context_width_ == width && s.context_height_ == height) {
      return true;
    }
    s.destroy_context();
    vpx_codec_iface_t* iface = decoder_interface(kind);
    if (iface == nullptr) return false;
    auto* context = new vpx_codec_ctx_t{};
    if (vpx_codec_dec_init_ver(context, iface, nullptr, 0, VPX_DECODER_ABI_VERSION) != VPX_CODEC_OK) {
      delete context;
      return false;
    }
    s.context_ = context;
    s.codec_ = kind;
    s.context_width_ = width;
    s.context_height_ = height;
    ++s.contexts_created_;
    return true;
  }

  // The size a bitstream declares, when it declares one, must be one the
  // limits allow; otherwise libvpx would allocate it. `require` says that a
  // declared size must be there (tiles are always key frames).
  static bool declared_size_allowed(const VideoDecoderState& s, CodecKind kind, std::span<const std::uint8_t> data,
                                    bool require) {
    vpx_codec_stream_info_t info{};
    info.sz = sizeof(info);
    const auto peek = vpx_codec_peek_stream_info(decoder_interface(kind), data.data(),
                                                 static_cast<unsigned int>(data.size()), &info);
    if (peek != VPX_CODEC_OK || info.w == 0 || info.h == 0) return !require;
    return frame_size_allowed(s.limits_, info.w, info.h);
  }

  static const vpx_image_t* decode(VideoDecoderState& s, std::span<const std::uint8_t> data) {
    if (vpx_codec_decode(s.context_, data.data(), static_cast<unsigned int>(data.size()), nullptr, 1) !=
        VPX_CODEC_OK) {
      return nullptr;
    }
    return take_picture(s.context_, s.limits_);
  }

  // Hands out the current picture with what changed since the last update.
  static PictureUpdate hand_out(VideoDecoderState& s) {
    static std::atomic<std::uint64_t> serials{0};
    PictureUpdate update;
    update.base = s.last_serial_;
    s.picture_->serial = serials.fetch_add(1) + 1;
    s.last_serial_ = s.picture_->serial;
    update.picture = s.picture_;
    if (!s.changed_all_) update.changed = std::move(s.changed_);
    s.changed_.clear();
    s.changed_all_ = false;
    return update;
  }

  // Notes a rectangle written into the current picture: changed for the next
  // update, and lacking in the spare picture.
  static void note_written(VideoDecoderState& s, PictureRect rect) {
    if (rect.width == 0 || rect.height == 0) return;
    constexpr std::size_t kMostRects = 512;
    if (!s.changed_all_) {
      if (s.changed_.size() < kMostRects) {
        s.changed_.push_back(rect);
      } else {
        s.changed_all_ = true;
        s.changed_.clear();
      }
    }
    if (!s.spare_stale_) {
      if (s.spare_behind_.size() < kMostRects) {
        s.spare_behind_.push_back(rect);
      } else {
        s.spare_stale_ = true;
        s.spare_behind_.clear();
      }
    }
  }

  // Whether `held` is this state's alone: no update handed out still holds
  // it. The fence pairs with the release of the last other owner.
  static bool sole_owner(const std::shared_ptr<NativeFrame>& held) {
    if (!held || held.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  // Makes the current picture one that no update holds, before a packet
  // writes into it. `whole`: the packet rewrites every pixel, so nothing of
  // the current picture need be carried over. `tiles`: where the batch's
  // tiles will write at most; a lacking rectangle that one of them covers
  // and no tile before it touches waits for that tile (deferred_).
  static void make_writable(VideoDecoderState& s, bool whole, std::span<const PictureRect> tiles = {}) {
    s.deferred_.clear();
    if (sole_owner(s.picture_)) return;
    const NativeFrame& current = *s.picture_;
    std::shared_ptr<NativeFrame> next;
    if (sole_owner(s.spare_) && s.spare_->width == current.width && s.spare_->height == current.height &&
        s.spare_->rgba.size() == current.rgba.size()) {
      next = std::move(s.spare_);
      if (!whole) {
        std::vector<PictureRect> now;
        if (!s.spare_stale_) {
          for (const PictureRect& r : s.spare_behind_) {
            if (const auto tile = first_cover(tiles, r)) {
              s.deferred_.push_back({r, *tile});
            } else {
              now.push_back(r);
            }
          }
        }
        catch_up(*next, current, s.spare_stale_, now);
      }
    } else if (whole) {
      next = std::make_shared<NativeFrame>(NativeFrame{std::vector<std::uint8_t>(current.rgba.size()), current.width,
                                                       current.height, 0});
    } else {
      next = std::make_shared<NativeFrame>(current);
    }
    s.spare_ = std::move(s.picture_);
    s.spare_behind_.clear();
    s.spare_stale_ = false;
    s.picture_ = std::move(next);
  }

  static bool contains(const PictureRect& outer, const PictureRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
  }
  static bool intersects(const PictureRect& a, const PictureRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  }

  // The first tile that covers `r` with no tile before it touching `r`.
  static std::optional<std::size_t> first_cover(std::span<const PictureRect> tiles, const PictureRect& r) {
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      if (contains(tiles[i], r)) return i;
      if (intersects(tiles[i], r)) return std::nullopt;
    }
    return std::nullopt;
  }

  // Before tile `tile` writes `written`: the deferred rectangles waiting for
  // it that it does not cover; when the batch fails at `tile` (no
  // `written`): those of every tile from it on. Copied from the picture
  // before, which no tile of the batch has touched there.
  static void settle_deferred(VideoDecoderState& s, std::size_t tile, const PictureRect* written) {
    std::erase_if(s.deferred_, [&](const std::pair<PictureRect, std::size_t>& d) {
      if (written != nullptr) {
        if (d.second != tile) return false;
        if (!contains(*written, d.first)) copy_rect(*s.picture_, *s.spare_, d.first);
        return true;
      }
      if (d.second < tile) return false;
      copy_rect(*s.picture_, *s.spare_, d.first);
      return true;
    });
  }

  static void copy_rect(NativeFrame& to, const NativeFrame& from, const PictureRect& r) {
    const std::size_t stride = std::size_t{from.width} * 4;
    const std::size_t offset = std::size_t{r.y} * stride + std::size_t{r.x} * 4;
    for (std::uint32_t row = 0; row < r.height; ++row) {
      std::memcpy(to.rgba.data() + offset + row * stride, from.rgba.data() + offset + row * stride,
                  std::size_t{r.width} * 4);
    }
  }

  // Brings `behind` up to `current`: the rectangles it lacks, or all of it
  // when it is stale or they cover most of the picture.
  static void catch_up(NativeFrame& behind, const NativeFrame& current, bool stale,
                       const std::vector<PictureRect>& rects) {
    std::uint64_t area = 0;
    for (const PictureRect& r : rects) area += std::uint64_t{r.width} * r.height;
    if (stale || area * 2 >= std::uint64_t{current.width} * current.height) {
      std::memcpy(behind.rgba.data(), current.rgba.data(), current.rgba.size());
      return;
    }
    for (const PictureRect& r : rects) copy_rect(behind, current, r);
  }

  static std::optional<PictureUpdate> decode_batch(VideoDecoderState& s, std::span<const std::uint8_t> packet) {
    auto batch = core::parse_tile_batch(packet);
    if (!batch || batch->tiles.empty() || !frame_id_accepted(batch->sequence, s.last_frame_id_)) return std::nullopt;
    if (!resize_frame_buffer(s, batch->frame_width, batch->frame_height)) return std::nullopt;
    // Where each tile writes at most.
    std::vector<PictureRect> reach;
    reach.reserve(batch->tiles.size());
    for (const core::TileRect& tile : batch->tiles) reach.push_back(clipped(s, tile, tile.w, tile.h));
    bool writable = false;
    const auto fail = [&s](std::size_t at) -> std::optional<PictureUpdate> {
      settle_deferred(s, at, nullptr);
      return std::nullopt;
    };

    for (std::size_t i = 0; i < batch->tiles.size(); ++i) {
      const core::TileRect& tile = batch->tiles[i];
      const std::uint32_t even_w = tile.w & ~1U;
      const std::uint32_t even_h = tile.h & ~1U;
      if (even_w == 0 || even_h == 0 || tile.data.empty()) return fail(i);
      if (!ensure_context(s, CodecKind::Vp9, even_w, even_h)) return fail(i);
      if (!declared_size_allowed(s, CodecKind::Vp9, tile.data, true)) return fail(i);
      const vpx_image_t* image = decode(s, tile.data);
      if (image == nullptr) return fail(i);
      i420_to_rgba_fast(view_of(*image), image->d_w, image->d_h, s.rgba_scratch_, s.scratch_rgba_);
      if (!writable) {
        make_writable(s, false, reach);
        writable = true;
      }
      const PictureRect written = clipped(s, tile, image->d_w, image->d_h);
      settle_deferred(s, i, &written);
      copy_tile(s, written, image->d_w);
    }
    s.last_frame_id_ = batch->sequence;
    return hand_out(s);
  }

  // The part of the picture a tile decoded at decoded_w x decoded_h covers.
  static PictureRect clipped(const VideoDecoderState& s, const core::TileRect& tile, std::uint32_t decoded_w,
                             std::uint32_t decoded_h) {
    if (tile.x >= s.frame_width_ || tile.y >= s.frame_height_) return {};
    return PictureRect{tile.x, tile.y, std::min({std::uint32_t{tile.w}, decoded_w, s.frame_width_ - tile.x}),
                       std::min({std::uint32_t{tile.h}, decoded_h, s.frame_height_ - tile.y})};
  }

  // Copies the decoded tile into `place` of the picture: clipped to the
  // frame and to what was decoded, so that no byte lands outside its place.
  static void copy_tile(VideoDecoderState& s, const PictureRect& place, std::uint32_t decoded_w) {
    if (place.width == 0 || place.height == 0) return;
    const std::uint32_t columns = place.width;
    const std::uint32_t rows = place.height;
    const std::size_t source_stride = std::size_t{decoded_w} * 4;
    const std::size_t target_stride = std::size_t{s.frame_width_} * 4;
    const std::uint8_t* source = s.scratch_rgba_.data();
    std::uint8_t* target = s.picture_->rgba.data() + (std::size_t{place.y} * s.frame_width_ + place.x) * 4;
    for (std::uint32_t row = 0; row < rows; ++row) {
      std::memcpy(target + row * target_stride, source + row * source_stride, std::size_t{columns} * 4);
    }
    note_written(s, place);
  }

  static std::optional<PictureUpdate> decode_whole(VideoDecoderState& s, std::span<const std::uint8_t> packet) {
    const auto frame = core::parse_frame_packet(packet);
    if (!frame || !frame_id_accepted(frame->sequence, s.last_frame_id_) || frame->payload.empty()) {
      return std::nullopt;
    }
    const CodecKind kind = frame->codec == core::VideoCodec::Vp9 ? CodecKind::Vp9 : CodecKind::Vp8;
    if (!ensure_context(s, kind, frame->width, frame->height)) return std::nullopt;
    if (!declared_size_allowed(s, kind, frame->payload, false)) return std::nullopt;
    const vpx_image_t* image = decode(s, frame->payload);
    if (image == nullptr || !resize_frame_buffer(s, image->d_w, image->d_h)) return std::nullopt;
    // The whole picture is replaced, so it is converted in place.
    make_writable(s, true);
    i420_to_rgba_fast(view_of(*image), image->d_w, image->d_h, s.rgba_scratch_, s.picture_->rgba);
    s.changed_all_ = true;
    s.changed_.clear();
    s.spare_stale_ = true;
    s.spare_behind_.clear();
    s.last_frame_id_ = frame->sequence;
    return hand_out(s);
  }
};

bool frame_size_allowed(const DecoderLimits& limits, std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= limits.max_side && height <= limits.max_side &&
         width * height <= limits.max_pixels;
}

VideoDecoderState::VideoDecoderState(DecoderLimits limits) : limits_(limits) {}

VideoDecoderState::VideoDecoderState(VideoDecoderState&& other) noexcept
    : limits_(other.limits_),
      scratch_rgba_(std::move(other.scratch_rgba_)),
      picture_(std::move(other.picture_)),
      spare_(std::move(other.spare_)),
      spare_behind_(std::move(other.spare_behind_)),
      spare_stale_(other.spare_stale_),
      changed_(std::move(other.changed_)),
      changed_all_(other.changed_all_),
      last_serial_(other.last_serial_),
      rgba_scratch_(std::move(other.rgba_scratch_)),
      context_(std::exchange(other.context_, nullptr)),
      context_width_(other.context_width_),
      context_height_(other.context_height_),
      last_frame_id_(other.last_frame_id_),
      frame_width_(other.frame_width_),
      frame_height_(other.frame_height_),
      codec_(std::exchange(other.codec_, CodecKind::None)),
      contexts_created_(other.contexts_created_) {}

VideoDecoderState& VideoDecoderState::operator=(VideoDecoderState&& other) noexcept {
  if (this != &other) {
    destroy_context();
    limits_ = other.limits_;
    scratch_rgba_ = std::move(other.scratch_rgba_);
    picture_ = std::move(other.picture_);
    spare_ = std::move(other.spare_);
    spare_behind_ = std::move(other.spare_behind_);
    spare_stale_ = other.spare_stale_;
    changed_ = std::move(other.changed_);
    changed_all_ = other.changed_all_;
    last_serial_ = other.last_serial_;
    rgba_scratch_ = std::move(other.rgba_scratch_);
    context_ = std::exchange(other.context_, nullptr);
    context_width_ = other.context_width_;
    context_height_ = other.context_height_;
    last_frame_id_ = other.last_frame_id_;
    frame_width_ = other.frame_width_;
    frame_height_ = other.frame_height_;
    codec_ = std::exchange(other.codec_, CodecKind::None);
    contexts_created_ = other.contexts_created_;
  }
  return *this;
}

VideoDecoderState::~VideoDecoderState() { destroy_context(); }

void VideoDecoderState::destroy_context() {
  if (context_ != nullptr) {
    vpx_codec_destroy(context_);
    delete context_;
    context_ = nullptr;
  }
  codec_ = CodecKind::None;
  context_width_ = 0;
  context_height_ = 0;
}

const std::vector<std::uint8_t>& VideoDecoderState::frame_rgba() const {
  static const std::vector<std::uint8_t> kNone;
  return picture_ ? picture_->rgba : kNone;
}

bool resize_frame_buffer(VideoDecoderState& state, std::uint32_t width, std::uint32_t height) {
  if (!frame_size_allowed(state.limits_, width, height)) return false;
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (state.picture_ && width == state.frame_width_ && height == state.frame_height_ &&
      state.picture_->rgba.size() == bytes) {
    return true;
  }
  state.frame_width_ = width;
  state.frame_height_ = height;
  // A new picture: updates handed out keep the old one as it was.
  state.picture_ = std::make_shared<NativeFrame>(NativeFrame{std::vector<std::uint8_t>(bytes, 0), width, height, 0});
  state.spare_.reset();
  state.spare_behind_.clear();
  state.spare_stale_ = true;
  state.changed_.clear();
  state.changed_all_ = true;
  return true;
}

std::optional<PictureUpdate> decode_video_update(VideoDecoderState& state, std::span<const std::uint8_t> packet) {
  if (core::is_tile_batch(packet)) return DecoderAccess::decode_batch(state, packet);
  return DecoderAccess::decode_whole(state, packet);
}

std::optional<DecodedFrame> decode_video_packet(VideoDecoderState& state, std::span<const std::uint8_t> packet) {
  auto update = decode_video_update(state, packet);
  if (!update) return std::nullopt;
  return DecodedFrame{update->picture->width, update->picture->height, update->picture->rgba};
}

}  // namespace kavlud::remote_view
