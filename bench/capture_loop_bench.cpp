// One capture iteration stage by stage, as the capture loop runs it: grab
// (a copy out of a synthetic source, as from a shared-memory segment),
// change detection, colour conversion, VP9 tile encoding and the batch
// packet. Scenarios: an unchanged screen, one changed block, twenty
// scattered blocks and a full refresh of four strips, at 1920x1080 and
// 3840x2160, with the tiles encoded one by one (parallel 1) or side by side.
// Unpaced, iterations follow each other at once; paced, each one starts a
// frame interval (33.3 ms) after the previous one, as the capture loop at 30
// frames a second does. Between paced frames the caches, the heap and the
// pool's idle threads go cold (and other processes get the cores), so a paced
// iteration costs more and is closer to what the loop pays.
//
// Run from the build tree: build/bench/kavlud_bench_capture_loop. The
// counters are milliseconds per iteration; "total_ms" is what counts against
// the 33 ms frame budget at 30 frames a second. The conversion is also done
// inside the encode stage (each tile converts its own pixels), so "convert_ms"
// shows its share and is not added to the total. "allocs" counts the heap
// allocations per iteration and "large_allocs" those of 64 KiB or more;
// the batch packet is written into the previous one's buffer, as the loop
// writes it into the one its writers hand back. For the 2-core figure run
// it under `taskset -c 0,1`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <kavlud/core/video/packets.hpp>

#include "allocation_counter.hpp"
#include "desktop_frame.hpp"
#include "video/capture_pacing.hpp"
#include "video/convert.hpp"
#include "video/dirty.hpp"
#include "video/tile_encoder.hpp"
#include "video/tile_pool.hpp"

namespace {

using namespace kavlud::video;
using Clock = std::chrono::steady_clock;

enum Scenario : int { unchanged = 0, one_block = 1, scattered = 2, full_refresh = 3 };

// Changes a 40 x 30 patch inside block (bx, by), like a caret or a counter.
void touch_block(std::vector<std::uint8_t>& frame, std::uint32_t w, std::uint32_t bx, std::uint32_t by,
                 std::uint8_t value) {
  for (std::uint32_t y = by * 64 + 10; y < by * 64 + 40; ++y) {
    for (std::uint32_t x = bx * 64 + 10; x < bx * 64 + 50; ++x) {
      std::uint8_t* p = frame.data() + (std::size_t{y} * w + x) * 4;
      p[0] = value;
      p[1] = static_cast<std::uint8_t>(255 - value);
    }
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Arguments: width, height, scenario, parallel tiles (0: hardware threads),
// paced (1) or not (0).
void BM_CaptureIteration(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto scenario = static_cast<Scenario>(state.range(2));
  const bool paced = state.range(4) != 0;
  constexpr auto frame_interval = std::chrono::nanoseconds(33'333'333);
  TileEncodePool pool(static_cast<unsigned>(state.range(3)));
  std::vector<std::uint8_t> source = kavlud::bench::desktop_frame(w, h);
  std::vector<std::uint8_t> grabbed(source.size());
  const std::size_t stride = std::size_t{w} * 4;
  DirtyTracker tracker;
  (void)detect_dirty_rects(tracker, source, w, h, stride);
  std::vector<std::uint8_t> i420;

  double grab = 0, detect = 0, convert = 0, encode = 0, packet = 0;
  std::size_t tiles = 0;
  std::size_t bytes = 0;
  std::uint8_t value = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> out;
  std::uint64_t allocations = 0, large_allocations = 0;
  for (auto _ : state) {
    const std::uint64_t allocations_before = kavlud::bench::allocations();
    const std::uint64_t large_before = kavlud::bench::large_allocations();
    value = static_cast<std::uint8_t>(value + 37);
    if (scenario == one_block) touch_block(source, w, 5, 3, value);
    if (scenario == scattered) {
      // Twenty blocks with gaps between them, so none merge.
      for (std::uint32_t i = 0; i < 20; ++i) touch_block(source, w, (i % 5) * 5 + 1, (i / 5) * 4 + 1, value);
    }
    const auto t0 = Clock::now();
    std::memcpy(grabbed.data(), source.data(), source.size());
    const auto t1 = Clock::now();
    const DirtyResult dirty = detect_dirty_rects(tracker, grabbed, w, h, stride);
    const auto t2 = Clock::now();
    const std::vector<CaptureRect> rects =
        scenario == full_refresh ? split_full_refresh(w, h) : dirty.rects;
    for (const CaptureRect& r : rects) {
      const std::size_t offset = std::size_t{r.y} * stride + std::size_t{r.x} * 4;
      bgra_to_i420(r.width, r.height, stride, std::span<const std::uint8_t>(grabbed).subspan(offset), i420);
    }
    const auto t3 = Clock::now();
    auto encoded = pool.encode(grabbed, stride, w, h, rects, default_tile_quality);
    const auto t4 = Clock::now();
    std::vector<kavlud::core::TileRect> batch;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      if (!encoded[i]) continue;
      batch.push_back(kavlud::core::TileRect{static_cast<std::uint16_t>(rects[i].x),
                                             static_cast<std::uint16_t>(rects[i].y),
                                             static_cast<std::uint16_t>(rects[i].width),
                                             static_cast<std::uint16_t>(rects[i].height), std::move(*encoded[i])});
    }
    std::size_t out_size = 0;
    if (!batch.empty()) {
      out = kavlud::core::encode_tile_batch(++sequence, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                            batch, std::move(out));
      out_size = out.size();
    }
    const auto t5 = Clock::now();
    allocations += kavlud::bench::allocations() - allocations_before;
    large_allocations += kavlud::bench::large_allocations() - large_before;
    benchmark::DoNotOptimize(out.data());
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_until(t0 + frame_interval);
      state.ResumeTiming();
    }
    grab += ms(t1 - t0);
    detect += ms(t2 - t1);
    convert += ms(t3 - t2);
    encode += ms(t4 - t3);
    packet += ms(t5 - t4);
    tiles += batch.size();
    bytes += out_size;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["grab_ms"] = grab / n;
  state.counters["detect_ms"] = detect / n;
  state.counters["convert_ms"] = convert / n;
  state.counters["encode_ms"] = encode / n;
  state.counters["packet_ms"] = packet / n;
  state.counters["total_ms"] = (grab + detect + encode + packet) / n;
  state.counters["tiles"] = static_cast<double>(tiles) / n;
  state.counters["batch_kB"] = static_cast<double>(bytes) / n / 1024.0;
  state.counters["parallel"] = pool.parallel();
  state.counters["allocs"] = static_cast<double>(allocations) / n;
  state.counters["large_allocs"] = static_cast<double>(large_allocations) / n;
}
BENCHMARK(BM_CaptureIteration)
    ->ArgNames({"w", "h", "scenario", "parallel", "paced"})
    ->ArgsProduct({{1920}, {1080}, {unchanged, one_block, scattered, full_refresh}, {1, 2, 0}, {0}})
    ->ArgsProduct({{1920}, {1080}, {one_block, scattered}, {0}, {1}})
    ->ArgsProduct({{3840}, {2160}, {unchanged, one_block, scattered, full_refresh}, {1, 2, 0}, {0}})
    ->ArgsProduct({{3840}, {2160}, {one_block, scattered}, {0}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// Kept tile encoders against a fresh encoder per tile (the anchor, as before
// encoders were kept), side by side in the same iterations: twenty scattered
// 64 x 64 blocks at 1080p and a full refresh (four strips) at 4K. Each
// iteration changes the blocks, encodes the batch both ways and checks that
// the bytes are the same. Counters: ms per batch each way, "ratio" kept over
// fresh (the target: 0.6 or less for the blocks, 0.4 or less at 4K),
// "identical" 1 when every tile of every batch matched. The kept pool is
// warmed first (each configuration learns its quantiser and checks its first
// reuses against fresh encoders).
void BM_KeptTileEncoders(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto scenario = static_cast<Scenario>(state.range(2));
  TileEncodePool fresh_pool(0, false);
  TileEncodePool kept_pool(0, true);
  std::vector<std::uint8_t> source = kavlud::bench::desktop_frame(w, h);
  const std::size_t stride = std::size_t{w} * 4;
  std::uint8_t value = 0;
  auto next_batch = [&] {
    value = static_cast<std::uint8_t>(value + 37);
    if (scenario == full_refresh) {
      touch_block(source, w, 7, 9, value);
      return split_full_refresh(w, h);
    }
    std::vector<CaptureRect> rects;
    for (std::uint32_t i = 0; i < 20; ++i) {
      const std::uint32_t bx = (i % 5) * 5 + 1;
      const std::uint32_t by = (i / 5) * 4 + 1;
      touch_block(source, w, bx, by, value);
      rects.push_back(CaptureRect{bx * 64, by * 64, 64, 64});
    }
    return rects;
  };
  for (int i = 0; i < 3; ++i) {
    const auto rects = next_batch();
    (void)kept_pool.encode(source, stride, w, h, rects, default_tile_quality);
  }
  double fresh = 0, kept = 0;
  bool identical = true;
  for (auto _ : state) {
    const auto rects = next_batch();
    const auto t0 = Clock::now();
    const auto a = fresh_pool.encode(source, stride, w, h, rects, default_tile_quality);
    const auto t1 = Clock::now();
    const auto b = kept_pool.encode(source, stride, w, h, rects, default_tile_quality);
    const auto t2 = Clock::now();
    identical = identical && a == b;
    for (const auto& tile : a) identical = identical && tile.has_value();
    fresh += ms(t1 - t0);
    kept += ms(t2 - t1);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["fresh_ms"] = fresh / n;
  state.counters["kept_ms"] = kept / n;
  state.counters["ratio"] = fresh > 0 ? kept / fresh : 0;
  state.counters["identical"] = identical ? 1 : 0;
  const TileEncoderCache::Stats stats = kept_pool.encoders()->stats();
  state.counters["kept_encoders"] = static_cast<double>(stats.kept);
  if (!identical) state.SkipWithError("kept encoders wrote other bytes than fresh ones");
}
BENCHMARK(BM_KeptTileEncoders)
    ->ArgNames({"w", "h", "scenario"})
    ->Args({1920, 1080, scattered})
    ->Args({3840, 2160, full_refresh})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A run that keeps meeting new tile sizes, as a square moving over the
// screen does: one tile per batch, each size four batches in a row, every
// batch a new size's first tile or one of its first checked reuses. The
// capture thread's ms per batch with the process's encoder cache (a helper
// thread checks reuses and makes spare encoders) beside a cache without a
// helper (the checks on the encoding thread) and a fresh encoder per tile,
// in the same iterations; "identical" 1 when all three wrote the same bytes.
void BM_NewTileSizes(benchmark::State& state) {
  constexpr std::uint32_t w = 1920;
  constexpr std::uint32_t h = 1080;
  TileEncodePool fresh_pool(0, false);
  TileEncodePool plain_pool(0, true);
  TileEncoderCache::Limits limits;
  limits.helper = true;
  auto helped = std::make_shared<TileEncoderCache>(limits);
  TileEncodePool helped_pool(0, helped);
  std::vector<std::uint8_t> source = kavlud::bench::desktop_frame(w, h);
  const std::size_t stride = std::size_t{w} * 4;
  double fresh = 0, plain = 0, with_helper = 0;
  bool identical = true;
  std::uint32_t batch = 0;
  for (auto _ : state) {
    // 13 widths x 8 heights, 64 px apart, each size for four batches.
    const std::uint32_t size = batch / 4;
    const std::uint32_t tw = 256 + 64 * (size % 13);
    const std::uint32_t th = 256 + 64 * ((size / 13) % 8);
    const std::uint32_t x = (batch * 24) % (w - tw);
    touch_block(source, w, x / 64, 4, static_cast<std::uint8_t>(batch * 37));
    const std::vector<CaptureRect> rects{CaptureRect{x & ~63U, 256, tw, th}};
    ++batch;
    const auto t0 = Clock::now();
    const auto a = fresh_pool.encode(source, stride, w, h, rects, default_tile_quality);
    const auto t1 = Clock::now();
    const auto b = plain_pool.encode(source, stride, w, h, rects, default_tile_quality);
    const auto t2 = Clock::now();
    const auto c = helped_pool.encode(source, stride, w, h, rects, default_tile_quality);
    const auto t3 = Clock::now();
    identical = identical && a == b && a == c && a[0].has_value();
    fresh += ms(t1 - t0);
    plain += ms(t2 - t1);
    with_helper += ms(t3 - t2);
  }
  helped->settle();
  const auto n = static_cast<double>(state.iterations());
  state.counters["fresh_ms"] = fresh / n;
  state.counters["no_helper_ms"] = plain / n;
  state.counters["helper_ms"] = with_helper / n;
  state.counters["ratio"] = plain > 0 ? with_helper / plain : 0;
  state.counters["identical"] = identical ? 1 : 0;
  state.counters["mismatches"] = static_cast<double>(helped->stats().mismatches);
  if (!identical) state.SkipWithError("the caches wrote other bytes than fresh encoders");
}
BENCHMARK(BM_NewTileSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(160);

}  // namespace

BENCHMARK_MAIN();
