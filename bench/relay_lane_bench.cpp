// Relay framing and the lane's reading side: building relay frames, and
// decoding a sealed lane stream (finding, opening and checking frames) as it
// arrives in reads of the room the decoder offers (64 KiB, more while a
// larger frame is gathered), with heap allocations per frame.
//
//   build/bench/kavlud_bench_relay_lane [--benchmark_repetitions=5]
//
// Decode throughput includes opening (ChaCha20-Poly1305); compare it with
// kavlud_bench_seal's open figures to see what framing adds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "allocation_counter.hpp"
#include "kavlud/core/crypto/relay_cipher.hpp"
#include "transport/frame.hpp"
#include "transport/sealed_frame.hpp"

namespace {

using kavlud::core::RelayCipher;

std::array<std::uint8_t, 32> key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

void BM_EncodeRelayFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::uint64_t before = kavlud::bench::allocations();
  for (auto _ : state) {
    auto frame = kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_VIDEO, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["allocs/frame"] =
      static_cast<double>(kavlud::bench::allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeRelayFrame)->Arg(64)->Arg(16 << 10)->Arg(1 << 20)->Arg(4 << 20);

// A lane stream of frames with `payload` bytes each, about 16 MiB in all,
// fed in reads that fill the decoder's room, or (second argument, when not
// 0) in reads of at most that many bytes, as a network delivers them: with
// a fresh decoder each pass, its buffer grows while the first large frames
// are gathered, and the small reads should cost little more than the full
// ones beside them.
void BM_DecodeLaneStream(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const auto read_size = static_cast<std::size_t>(state.range(1));
  const std::size_t frames = std::max<std::size_t>(1, (16u << 20) / (payload_size + 37));
  const auto a = key(1);
  const auto b = key(101);
  RelayCipher writer(a, b);
  std::vector<std::uint8_t> wire;
  const auto plaintext =
      kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_VIDEO, std::vector<std::uint8_t>(payload_size, 7));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto sealed = kavlud::core::encrypt_relay_frame(writer, plaintext);
    wire.insert(wire.end(), sealed.begin(), sealed.end());
  }

  std::uint64_t decoded = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    RelayCipher reader(b, a);  // fresh counters: the same stream opens again
    kavlud::transport::LaneFrameDecoder decoder;
    kavlud::transport::RelayFrame frame;
    std::size_t fed = 0;
    const std::uint64_t before = kavlud::bench::allocations();
    for (;;) {
      const auto step = decoder.next(reader, nullptr, frame);
      if (step == kavlud::transport::LaneFrameDecoder::Step::frame) {
        ++decoded;
        benchmark::DoNotOptimize(frame.payload.data());
        continue;
      }
      if (step == kavlud::transport::LaneFrameDecoder::Step::end || fed == wire.size()) break;
      const auto room = decoder.prepare_read();
      const std::size_t n = std::min({room.size(), wire.size() - fed, read_size == 0 ? room.size() : read_size});
      std::memcpy(room.data(), wire.data() + fed, n);
      decoder.commit_read(n);
      fed += n;
    }
    allocations += kavlud::bench::allocations() - before;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(decoded);
}
BENCHMARK(BM_DecodeLaneStream)
    ->ArgNames({"payload", "read"})
    ->Args({0, 0})
    ->Args({1 << 10, 0})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1448})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1448})
    ->Args({4 << 20, 0})
    ->Args({4 << 20, 1448})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
