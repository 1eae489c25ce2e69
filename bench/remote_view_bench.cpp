// The viewer's video path per frame at 1080p: decoding a full refresh and a
// 20-tile update, the 20-tile decode beside one libvpx decoder writing into a
// kept frame (the anchor, timed in the same loop), I420 to RGBA against
// libyuv's I420ToARGB, the paint (scaling into the widget and the cairo
// paint), and decode + present of a 20-tile update end to end, the view
// redrawing only what changed. Run it pinned to two cores for the budget:
//   taskset -c 0,1 build/bench/kavlud_bench_remote_view

#include "desktop_frame.hpp"
#include "common/tests/recording_events.hpp"
#include "remote_view/presentation.hpp"
#include "remote_view/video_decoder.hpp"
#include "remote_view/yuv_to_rgba.hpp"
#include "video/convert.hpp"
#include "video/tile_encoder.hpp"
#include "video/tile_pool.hpp"

#include <kavlud/core/video/packets.hpp>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace kavlud;
using namespace kavlud::remote_view;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

const std::vector<std::uint8_t>& frame_bgra() {
  static const auto frame = bench::desktop_frame(kW, kH);
  return frame;
}

std::vector<std::uint8_t> encode_batch(std::uint32_t id, const std::vector<video::CaptureRect>& rects) {
  static video::TileEncodePool pool;
  auto encoded = pool.encode(frame_bgra(), std::size_t{kW} * 4, kW, kH, rects, video::default_tile_quality);
  std::vector<core::TileRect> tiles;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    tiles.push_back(core::TileRect{static_cast<std::uint16_t>(rects[i].x), static_cast<std::uint16_t>(rects[i].y),
                                   static_cast<std::uint16_t>(rects[i].width),
                                   static_cast<std::uint16_t>(rects[i].height), std::move(*encoded[i])});
  }
  return core::encode_tile_batch(id, kW, kH, tiles);
}

// The host's full refresh: full-height strips across the width.
const std::vector<std::uint8_t>& full_refresh() {
  static const auto packet = [] {
    std::vector<video::CaptureRect> strips;
    for (std::uint32_t x = 0; x < kW; x += 240) strips.push_back({x, 0, 240, kH});
    return encode_batch(1, strips);
  }();
  return packet;
}

// 20 changed 128 x 64 blocks.
const std::vector<std::uint8_t>& twenty_tiles() {
  static const auto packet = [] {
    std::mt19937 rng(5);
    std::vector<video::CaptureRect> rects;
    for (int i = 0; i < 20; ++i) {
      rects.push_back({static_cast<std::uint32_t>(rng() % 15) * 128U, static_cast<std::uint32_t>(rng() % 16) * 64U, 128, 64});
    }
    return encode_batch(2, rects);
  }();
  return packet;
}

// Decodes `packet` again and again with a fresh id each time.
std::vector<std::uint8_t> with_id(std::vector<std::uint8_t> packet, std::uint32_t id) {
  for (int i = 0; i < 4; ++i) packet[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  return packet;
}

// The viewer's decode as the session runs it: each update is kept until the
// next one replaces it, as the view's frame slot keeps it.
void run_decode(benchmark::State& state, const std::vector<std::uint8_t>& packet, bool warm_full) {
  VideoDecoderState decoder;
  std::uint32_t id = 1;
  std::optional<PictureUpdate> held;
  if (warm_full) held = decode_video_update(decoder, with_id(full_refresh(), id++));
  for (auto _ : state) {
    state.PauseTiming();
    auto next = with_id(packet, id++);
    state.ResumeTiming();
    auto update = decode_video_update(decoder, next);
    if (!update) state.SkipWithError("decode failed");
    held = std::move(update);
    benchmark::DoNotOptimize(held);
  }
}

void BM_DecodeFullRefresh1080p(benchmark::State& state) { run_decode(state, full_refresh(), false); }
void BM_Decode20TileUpdate1080p(benchmark::State& state) { run_decode(state, twenty_tiles(), true); }

// The anchor: one libvpx VP9 decoder, kept, decoding each tile of a parsed
// batch, converting it and copying it into one kept 1080p RGBA frame.
class KeptFrameDecoder {
 public:
  KeptFrameDecoder() : frame_(std::size_t{kW} * kH * 4) {
    if (vpx_codec_dec_init(&context_, vpx_codec_vp9_dx(), nullptr, 0) != VPX_CODEC_OK) std::abort();
  }
  ~KeptFrameDecoder() { vpx_codec_destroy(&context_); }
  KeptFrameDecoder(const KeptFrameDecoder&) = delete;
  KeptFrameDecoder& operator=(const KeptFrameDecoder&) = delete;

  bool decode(const core::TileBatch& batch) {
    for (const core::TileRect& tile : batch.tiles) {
      if (vpx_codec_decode(&context_, tile.data.data(), static_cast<unsigned>(tile.data.size()), nullptr, 0) !=
          VPX_CODEC_OK) {
        return false;
      }
      vpx_codec_iter_t iter = nullptr;
      const vpx_image_t* image = vpx_codec_get_frame(&context_, &iter);
      if (image == nullptr) return false;
      const I420View view{image->planes[0], image->planes[1], image->planes[2], image->stride[0], image->stride[1],
                          image->stride[2]};
      i420_to_rgba_fast(view, image->d_w, image->d_h, scratch_, tile_rgba_);
      const std::uint32_t columns = std::min<std::uint32_t>(tile.w, kW - tile.x);
      const std::uint32_t rows = std::min<std::uint32_t>(tile.h, kH - tile.y);
      for (std::uint32_t row = 0; row < rows; ++row) {
        std::memcpy(frame_.data() + ((std::size_t{tile.y} + row) * kW + tile.x) * 4,
                    tile_rgba_.data() + std::size_t{row} * image->d_w * 4, std::size_t{columns} * 4);
      }
    }
    return true;
  }

 private:
  vpx_codec_ctx_t context_{};
  RgbaScratch scratch_;
  std::vector<std::uint8_t> tile_rgba_;
  std::vector<std::uint8_t> frame_;
};

// The viewer's decode of a 20-tile update (each update kept until the next,
// as the view keeps it) against the anchor, both in one loop on the same
// packets; beside them the decode that answers a copy of the whole picture
// (what every packet paid before the picture was shared).
void BM_Decode20TilesRatioToKeptDecoder(benchmark::State& state) {
  VideoDecoderState decoder;
  VideoDecoderState copying;
  KeptFrameDecoder anchor;
  std::uint32_t id = 1;
  std::optional<PictureUpdate> held = decode_video_update(decoder, with_id(full_refresh(), id++));
  (void)decode_video_packet(copying, with_id(full_refresh(), 1));
  const auto batch = core::parse_tile_batch(twenty_tiles());
  if (!batch || !anchor.decode(*batch)) state.SkipWithError("anchor decode failed");
  double ours_ms = 0;
  double anchor_ms = 0;
  double copy_ms = 0;
  const auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 5;
  };
  bool anchor_first = false;
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < 5; ++i) packets.push_back(with_id(twenty_tiles(), id++));
    const auto run_anchor = [&] {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& packet : packets) {
        const auto parsed = core::parse_tile_batch(packet);
        if (!parsed || !anchor.decode(*parsed)) state.SkipWithError("anchor decode failed");
      }
      anchor_ms += ms_since(start);
    };
    // Each goes first every other pass, so that neither always meets the
    // caches the other left.
    if (anchor_first) run_anchor();
    auto start = std::chrono::steady_clock::now();
    for (const auto& packet : packets) {
      auto update = decode_video_update(decoder, packet);
      if (!update) state.SkipWithError("decode failed");
      held = std::move(update);
    }
    ours_ms += ms_since(start);
    if (!anchor_first) run_anchor();
    anchor_first = !anchor_first;
    start = std::chrono::steady_clock::now();
    for (const auto& packet : packets) {
      auto frame = decode_video_packet(copying, packet);
      if (!frame) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(frame);
    }
    copy_ms += ms_since(start);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["copy_ms"] = copy_ms / n;
  state.counters["ours/anchor"] = ours_ms / anchor_ms;
  state.counters["copy/anchor"] = copy_ms / anchor_ms;
}

struct Planes {
  std::vector<std::uint8_t> i420;
  I420View view;
};
const Planes& planes() {
  static const Planes p = [] {
    Planes out;
    video::bgra_to_i420(kW, kH, std::size_t{kW} * 4, frame_bgra(), out.i420);
    const std::uint8_t* y = out.i420.data();
    const std::uint8_t* u = y + std::size_t{kW} * kH;
    const std::uint8_t* v = u + std::size_t{kW / 2} * (kH / 2);
    out.view = I420View{y, u, v, kW, kW / 2, kW / 2};
    return out;
  }();
  return p;
}

double ms_of(const std::function<void()>& f, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void BM_I420ToRgba1080p(benchmark::State& state) {
  const auto path = static_cast<RgbaPath>(state.range(0));
  set_rgba_conversion_path(path);
  RgbaScratch scratch;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    i420_to_rgba_fast(planes().view, kW, kH, scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_rgba_conversion_path(RgbaPath::best);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

void BM_LibyuvI420ToARGB1080p(benchmark::State& state) {
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
  const auto& p = planes().view;
  for (auto _ : state) {
    libyuv::I420ToARGB(p.y, kW, p.u, kW / 2, p.v, kW / 2, out.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

// Ours against libyuv in one loop, so both see the same machine state.
void BM_I420RatioToLibyuv(benchmark::State& state) {
  RgbaScratch scratch;
  std::vector<std::uint8_t> ours;
  std::vector<std::uint8_t> theirs(std::size_t{kW} * kH * 4);
  const auto& p = planes().view;
  double ours_ms = 0;
  double libyuv_ms = 0;
  // The median of the iterations' own ratios holds better than the ratio
  // of the means on a loaded machine.
  std::vector<double> ratios;
  for (auto _ : state) {
    const double one_ours = ms_of([&] { i420_to_rgba_fast(p, kW, kH, scratch, ours); }, 5);
    const double one_libyuv =
        ms_of([&] { libyuv::I420ToARGB(p.y, kW, p.u, kW / 2, p.v, kW / 2, theirs.data(), kW * 4, kW, kH); }, 5);
    ours_ms += one_ours;
    libyuv_ms += one_libyuv;
    ratios.push_back(one_ours / one_libyuv);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["libyuv_ms"] = libyuv_ms / n;
  state.counters["ours/libyuv"] = ours_ms / libyuv_ms;
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
  }
}

void paint_surface(cairo_t* cr, std::vector<std::uint32_t>& pixels, std::uint32_t w, std::uint32_t h) {
  cairo_surface_t* image = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                               CAIRO_FORMAT_RGB24, static_cast<int>(w),
                                                               static_cast<int>(h), static_cast<int>(w * 4));
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_surface_flush(cairo_get_target(cr));
  cairo_surface_destroy(image);
}

// Scaling one decoded 1080p frame into the widget and painting it: 1:1 into
// a 1920 x 1080 view (nearest) or fitted into 1280 x 720 (bilinear).
void BM_Paint1080p(benchmark::State& state) {
  const auto W = static_cast<std::uint32_t>(state.range(0));
  const auto H = static_cast<std::uint32_t>(state.range(1));
  VideoDecoderState decoder;
  const auto frame = decode_video_packet(decoder, full_refresh());
  std::vector<std::uint32_t> pixels(std::size_t{W} * H);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(W), static_cast<int>(H));
  cairo_t* cr = cairo_create(target);
  for (auto _ : state) {
    render_frame_to_widget(kW, kH, frame->rgba, pixels, W, H, NativeViewTransform{});
    paint_surface(cr, pixels, W, H);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
}

// A 20-tile update from packet to pixels on screen: decode, present (into
// the frame slot, no copy), prepare for a 1920 x 1041 view below the toolbar
// (only the changed areas of the kept image), and the cairo paint of the
// areas the redraw asks for.
void BM_DecodePresentPaint20Tiles(benchmark::State& state) {
  kavlud::testing::RecordingEvents events;
  ViewerSessionTables sessions;
  NativeView native(events, sessions, PreparationMode::manual);
  ViewerPresentation presentation(events, native, sessions);
  presentation.register_viewer_presentation("s", false);
  presentation.set_active_viewer_session_id(std::string("s"));
  native.set_open(true);
  native.set_shown(true);
  constexpr std::uint32_t W = 1920;
  constexpr std::uint32_t H = 1041;
  native.set_widget_size(W, H);
  const ViewHandle view = std::make_shared<int>(0);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(target);
  VideoDecoderState decoder;
  std::uint32_t id = 1;
  auto paint = [&] {
    const auto damage = native.take_prepared_damage();
    (void)native.paint_prepared([&](const PreparedView& prepared) {
      cairo_surface_t* image = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(prepared.pixels)), CAIRO_FORMAT_RGB24,
          static_cast<int>(W), static_cast<int>(H), static_cast<int>(W * 4));
      cairo_save(cr);
      if (damage) {
        for (const PictureRect& r : *damage) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_clip(cr);
      }
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_flush(target);
      cairo_surface_finish(image);
      cairo_surface_destroy(image);
    });
  };
  if (auto first = decode_video_update(decoder, with_id(full_refresh(), id++))) {
    presentation.present_viewer_picture(view, std::move(*first), std::string("s"));
  }
  (void)native.prepare_native_frame();
  paint();
  for (auto _ : state) {
    state.PauseTiming();
    auto next = with_id(twenty_tiles(), id++);
    state.ResumeTiming();
    auto update = decode_video_update(decoder, next);
    if (!update) state.SkipWithError("decode failed");
    presentation.present_viewer_picture(view, std::move(*update), std::string("s"));
    (void)native.prepare_native_frame();
    paint();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
}

BENCHMARK(BM_DecodeFullRefresh1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode20TileUpdate1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode20TilesRatioToKeptDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420ToRgba1080p)
    ->Arg(static_cast<int>(RgbaPath::none))
    ->Arg(static_cast<int>(RgbaPath::sse2))
    ->Arg(static_cast<int>(RgbaPath::avx2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvI420ToARGB1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420RatioToLibyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paint1080p)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePresentPaint20Tiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
