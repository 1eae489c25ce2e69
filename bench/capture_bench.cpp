// Capture stages of the host: BGRA to I420, change detection and VP9 tile
// encoding. Run from the build tree: build/bench/kavlud_bench_capture
// (bytes_per_second of the conversion is the BGRA input).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#if defined(KAVLUD_BENCH_LIBYUV)
#include <libyuv/convert.h>
#endif

#include "desktop_frame.hpp"
#include "video/convert.hpp"
#include "video/dirty.hpp"
#include "video/tile_encoder.hpp"

namespace {

using kavlud::video::CaptureRect;

// Argument 2 is the code path: 0 the best the CPU runs, 1 AVX2, 2 SSE2,
// 3 scalar only.
void BM_BgraToI420(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto wanted = static_cast<kavlud::video::VectorPath>(state.range(2));
  if (kavlud::video::set_conversion_path(wanted) != wanted && wanted != kavlud::video::VectorPath::best) {
    state.SkipWithError("this CPU lacks the path");
    return;
  }
  const std::vector<std::uint8_t> frame = kavlud::bench::desktop_frame(w, h);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    kavlud::video::bgra_to_i420(w, h, std::size_t{w} * 4, frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
  kavlud::video::set_conversion_path(kavlud::video::VectorPath::best);
}
BENCHMARK(BM_BgraToI420)
    ->ArgNames({"w", "h", "path"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2, 3}})
    ->ArgsProduct({{3840}, {2160}, {0, 2, 3}})
    ->ArgsProduct({{64}, {64}, {0}})
    ->Unit(benchmark::kMicrosecond);

#if defined(KAVLUD_BENCH_LIBYUV)
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Ours (the best path the CPU runs) against libyuv's ARGBToI420 on the same
// frame, one after the other in each iteration, so both see the same machine
// state. libyuv averages the four pixels of a block for chroma where ours
// picks a pair (on purpose), so only the luma planes are compared. The
// target is "ours/libyuv" at 1.5 or less. On a loaded machine the means
// swing with whatever else ran in between; "median_ratio", the median of
// the iterations' own ratios, holds better.
void BM_BgraToI420AgainstLibyuv(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  kavlud::video::set_conversion_path(kavlud::video::VectorPath::best);
  const std::vector<std::uint8_t> frame = kavlud::bench::desktop_frame(w, h);
  std::vector<std::uint8_t> ours;
  std::vector<std::uint8_t> theirs(std::size_t{w} * h * 3 / 2);
  const int iw = static_cast<int>(w);
  const int ih = static_cast<int>(h);
  auto run_theirs = [&] {
    std::uint8_t* y = theirs.data();
    std::uint8_t* u = y + std::size_t{w} * h;
    std::uint8_t* v = u + std::size_t{w} * h / 4;
    libyuv::ARGBToI420(frame.data(), iw * 4, y, iw, u, iw / 2, v, iw / 2, iw, ih);
  };
  double ours_ms = 0;
  double theirs_ms = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kavlud::video::bgra_to_i420(w, h, std::size_t{w} * 4, frame, ours);
    const double one_ours = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    run_theirs();
    const double one_theirs = ms_since(t0);
    ours_ms += one_ours;
    theirs_ms += one_theirs;
    if (one_theirs > 0) ratios.push_back(one_ours / one_theirs);
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["libyuv_ms"] = theirs_ms / n;
  state.counters["ours/libyuv"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
  }
  state.counters["same_luma"] =
      std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(std::size_t{w} * h), theirs.begin()) ? 1
                                                                                                              : 0;
}
BENCHMARK(BM_BgraToI420AgainstLibyuv)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

// Alternates between a base frame and one with `changed` blocks altered, so
// every detection sees exactly that many changed blocks (none for 0, all for
// the frame's block count).
void BM_DetectDirtyRects(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto changed = static_cast<std::uint32_t>(state.range(2));
  const std::vector<std::uint8_t> base = kavlud::bench::desktop_frame(w, h);
  std::vector<std::uint8_t> other = base;
  const std::uint32_t columns = (w + 63) / 64;
  const std::uint32_t rows = (h + 63) / 64;
  if (changed >= columns * rows) {
    for (auto& b : other) b = static_cast<std::uint8_t>(b ^ 0x5A);
  } else {
    // Distinct blocks spread over the screen; one pixel row 3 of each.
    std::vector<std::uint32_t> blocks(columns * rows);
    for (std::uint32_t i = 0; i < blocks.size(); ++i) blocks[i] = i;
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(1));
    for (std::uint32_t k = 0; k < changed; ++k) {
      const std::size_t c = blocks[k] % columns;
      const std::size_t r = blocks[k] / columns;
      other[(r * 64 + 3) * w * 4 + (c * 64 + 33) * 4] ^= 0xFF;
    }
  }
  kavlud::video::DirtyTracker tracker;
  benchmark::DoNotOptimize(kavlud::video::detect_dirty_rects(tracker, base, w, h, std::size_t{w} * 4));
  bool flip = false;
  for (auto _ : state) {
    flip = changed != 0 && !flip;
    const auto& frame = flip ? other : base;
    auto result = kavlud::video::detect_dirty_rects(tracker, frame, w, h, std::size_t{w} * 4);
    benchmark::DoNotOptimize(result.rects.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_DetectDirtyRects)
    ->ArgNames({"w", "h", "changed_blocks"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 20, 510}})
    ->ArgsProduct({{3840}, {2160}, {0, 1, 20, 2040}})
    ->Unit(benchmark::kMicrosecond);

// One whole tile: copy, convert, create the encoder, encode, copy out, destroy.
void BM_EncodeDirtyTile(benchmark::State& state) {
  constexpr std::uint32_t w = 1920;
  constexpr std::uint32_t h = 1080;
  const std::vector<std::uint8_t> frame = kavlud::bench::desktop_frame(w, h);
  const CaptureRect rect{0, 0, static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tile = kavlud::video::encode_dirty_tile(frame, std::size_t{w} * 4, w, h, rect,
                                                 kavlud::video::default_tile_quality);
    if (!tile) {
      state.SkipWithError("tile encoding failed");
      break;
    }
    bytes += tile->size();
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/tile"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_EncodeDirtyTile)
    ->Args({64, 64})
    ->Args({128, 128})
    ->Args({256, 256})
    ->Args({480, 1080})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Encoder creation and destruction alone, the fixed cost of every tile.
void BM_TileEncoderCreateDestroy(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    auto encoder = kavlud::video::create_tile_encoder(w, h, 907, kavlud::video::default_tile_quality);
    if (!encoder) {
      state.SkipWithError("encoder creation failed");
      break;
    }
    benchmark::DoNotOptimize(encoder->width());
  }
}
BENCHMARK(BM_TileEncoderCreateDestroy)
    ->Args({64, 64})
    ->Args({256, 256})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whether creating encoders ahead of their tiles would pay: `held` fresh
// 64 x 64 encoders are created, then each encodes its tile, then all are
// destroyed, against the one-at-a-time cycle (held 1) the tiles use. The
// counters split ms per tile into the three steps; when several encoders are
// alive at once each step touches memory that is no longer in the caches.
void BM_HeldTileEncoders(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto held = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> frame = kavlud::bench::desktop_frame(64, 64);
  std::vector<std::uint8_t> i420;
  kavlud::video::bgra_to_i420(64, 64, 64 * 4, frame, i420);
  double create = 0, encode = 0, destroy = 0;
  for (auto _ : state) {
    std::vector<kavlud::video::TileEncoder> encoders;
    encoders.reserve(held);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < held; ++i) {
      auto encoder = kavlud::video::create_tile_encoder(64, 64, 907, kavlud::video::default_tile_quality, 1);
      if (!encoder) {
        state.SkipWithError("encoder creation failed");
        return;
      }
      encoders.push_back(std::move(*encoder));
    }
    const auto t1 = Clock::now();
    for (auto& encoder : encoders) {
      auto packets = kavlud::video::encode_tile_frame(encoder, 0, i420, true);
      benchmark::DoNotOptimize(packets);
    }
    const auto t2 = Clock::now();
    encoders.clear();
    const auto t3 = Clock::now();
    create += std::chrono::duration<double, std::milli>(t1 - t0).count();
    encode += std::chrono::duration<double, std::milli>(t2 - t1).count();
    destroy += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double tiles = static_cast<double>(state.iterations()) * static_cast<double>(held);
  state.counters["create_ms"] = create / tiles;
  state.counters["encode_ms"] = encode / tiles;
  state.counters["destroy_ms"] = destroy / tiles;
}
BENCHMARK(BM_HeldTileEncoders)->ArgName("held")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
