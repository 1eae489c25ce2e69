// Encode and parse of video packets as the host's capture loop and the
// viewer's decoder run them once per frame: throughput in MB/s and heap
// allocations per packet (counted by the replaced global operator new of allocation_counter.cpp).

#include "kavlud/core/video/packets.hpp"

#include "allocation_counter.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using kavlud::core::TileRect;

// 256 tiles of 64 x 64 pixels with 1 KiB each, about what a busy desktop's
// changed blocks encode to.
std::vector<TileRect> many_small_tiles() {
  std::vector<TileRect> tiles;
  for (std::uint16_t i = 0; i < 256; ++i) {
    tiles.push_back({static_cast<std::uint16_t>((i % 30) * 64), static_cast<std::uint16_t>((i / 30) * 64), 64, 64,
                     std::vector<std::uint8_t>(1024, static_cast<std::uint8_t>(i))});
  }
  return tiles;
}

// A full refresh of a 3840 x 2160 screen: four full-height strips of 1 MiB,
// 4 MiB of tile data in all.
std::vector<TileRect> full_frame_strips() {
  std::vector<TileRect> tiles;
  for (std::uint16_t i = 0; i < 4; ++i) {
    tiles.push_back({static_cast<std::uint16_t>(i * 960), 0, 960, 2160,
                     std::vector<std::uint8_t>(std::size_t{1} << 20, static_cast<std::uint8_t>(i))});
  }
  return tiles;
}

enum class Throughput { Shown, Hidden };

void report(benchmark::State& state, std::size_t packet_bytes, std::size_t allocations,
            Throughput throughput = Throughput::Shown) {
  const auto iterations = static_cast<double>(state.iterations());
  if (throughput == Throughput::Shown) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(packet_bytes));
  }
  state.counters["packet_bytes"] = static_cast<double>(packet_bytes);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / iterations;
}

void encode_batch(benchmark::State& state, const std::vector<TileRect>& tiles) {
  std::size_t packet_bytes = 0;
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    auto packet = kavlud::core::encode_tile_batch(7, 3840, 2160, tiles);
    packet_bytes = packet.size();
    benchmark::DoNotOptimize(packet.data());
  }
  report(state, packet_bytes, kavlud::bench::allocations() - before);
}

void parse_batch(benchmark::State& state, const std::vector<TileRect>& tiles) {
  const auto packet = kavlud::core::encode_tile_batch(7, 3840, 2160, tiles);
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    auto batch = kavlud::core::parse_tile_batch(packet);
    if (!batch) state.SkipWithError("the batch did not parse");
    benchmark::DoNotOptimize(batch);
  }
  report(state, packet.size(), kavlud::bench::allocations() - before);
}

void BM_EncodeTileBatch256Tiles(benchmark::State& state) { encode_batch(state, many_small_tiles()); }
void BM_ParseTileBatch256Tiles(benchmark::State& state) { parse_batch(state, many_small_tiles()); }
void BM_EncodeTileBatch4MiB(benchmark::State& state) { encode_batch(state, full_frame_strips()); }
void BM_ParseTileBatch4MiB(benchmark::State& state) { parse_batch(state, full_frame_strips()); }

// The relay runs this test on every outgoing frame before it picks a lane; it
// reads only the tile headers, so its cost is per call, not per byte.
void BM_IsFullFrameTileBatch4MiB(benchmark::State& state) {
  const auto packet = kavlud::core::encode_tile_batch(7, 3840, 2160, full_frame_strips());
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    bool full = kavlud::core::is_full_frame_tile_batch(packet);
    if (!full) state.SkipWithError("the batch is not full-frame");
    benchmark::DoNotOptimize(full);
  }
  report(state, packet.size(), kavlud::bench::allocations() - before, Throughput::Hidden);
}

// One 1 MiB strip of a split batch, written by the host and read by the viewer.
void BM_EncodeParseTilePacket1MiB(benchmark::State& state) {
  const TileRect tile = full_frame_strips().front();
  std::size_t packet_bytes = 0;
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    auto packet = kavlud::core::encode_tile_packet(7, 3840, 2160, 0, 4, tile);
    auto fragment = kavlud::core::parse_tile_packet(packet);
    if (!fragment) state.SkipWithError("the fragment did not parse");
    packet_bytes = packet.size();
    benchmark::DoNotOptimize(fragment);
  }
  report(state, packet_bytes, kavlud::bench::allocations() - before);
}

BENCHMARK(BM_EncodeTileBatch256Tiles);
BENCHMARK(BM_ParseTileBatch256Tiles);
BENCHMARK(BM_EncodeTileBatch4MiB);
BENCHMARK(BM_ParseTileBatch4MiB);
BENCHMARK(BM_IsFullFrameTileBatch4MiB);
BENCHMARK(BM_EncodeParseTilePacket1MiB);

}  // namespace

BENCHMARK_MAIN();
