// The host's per-frame path from the capture thread to the video lanes:
// publishing into the hub, the writer's take, and the dispatch of a full
// refresh over four lanes (fan-out) or of one whole frame.

#include "host_session/capture_hub.hpp"
#include "host_session/video_dispatch.hpp"
#include "transport/frame.hpp"

#include "allocation_counter.hpp"

#include <kavlud/core/video/packets.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace kavlud;

std::vector<std::uint8_t> full_refresh(std::size_t strips, std::size_t bytes) {
  std::vector<core::TileRect> tiles;
  const auto width = static_cast<std::uint16_t>(1920 / strips);
  for (std::size_t i = 0; i < strips; ++i) {
    tiles.push_back(core::TileRect{static_cast<std::uint16_t>(i * width), 0, width, 1080,
                                   std::vector<std::uint8_t>(bytes / strips, 0x5A)});
  }
  return core::encode_tile_batch(1, static_cast<std::uint16_t>(width * strips), 1080, tiles);
}

// As the capture thread and a writer run it: the capture thread's batch
// buffer is published, the writer takes it as a relay frame, "sends" it and
// hands the buffer back, and the capture thread writes its next batch into
// the buffer the hub returns. Counters: allocations per frame (constant once
// the buffers have grown; in brackets in "large/frame" those of 64 KiB or
// more) and, as the anchor measured in the same loop, one copy
// of the frame into a buffer that keeps its pages; "ratio" is the path over
// that copy.
void BM_PublishAndTake(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto subscribers = static_cast<std::size_t>(state.range(1));
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x33);
  kavlud::host_session::CaptureHub hub;
  std::vector<kavlud::host_session::CaptureSubscriber> subs;
  for (std::size_t i = 0; i < subscribers; ++i) subs.push_back(kavlud::host_session::subscribe_capture_hub(hub));
  video::CaptureSignals signals;
  std::uint32_t streak = 0;
  std::atomic<std::uint64_t> coalesced{0};
  const kavlud::host_session::CaptureFeedback feedback{signals, streak, coalesced};
  std::vector<std::uint8_t> batch;     // the capture thread's batch buffer
  std::vector<std::uint8_t> anchor(packet.size());
  double path_ms = 0;
  double anchor_ms = 0;
  std::uint64_t allocations = 0;
  std::int64_t counted = 0;
  std::int64_t round = 0;
  std::uint64_t large_allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = kavlud::bench::allocations();
    const std::uint64_t large_before = kavlud::bench::large_allocations();
    const auto t0 = Clock::now();
    batch = kavlud::host_session::take_returned_capture_buffer(hub);
    batch.assign(packet.begin(), packet.end());  // the encoder's output
    (void)kavlud::host_session::push_capture_frame(hub, std::move(batch));
    for (auto& sub : subs) {
      std::optional<kavlud::transport::RelayFrameBytes> pending;
      benchmark::DoNotOptimize(kavlud::host_session::take_capture_frame(*sub, pending, feedback));
      if (pending) kavlud::host_session::recycle_capture_buffer(*sub, std::move(*pending));
    }
    const auto t1 = Clock::now();
    std::memcpy(anchor.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(anchor.data());
    const auto t2 = Clock::now();
    // The first rounds grow the buffers.
    if (++round > 3) {
      allocations += kavlud::bench::allocations() - before;
      large_allocations += kavlud::bench::large_allocations() - large_before;
      ++counted;
    }
    path_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    anchor_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["path_ms"] = path_ms / n;
  state.counters["copy_ms"] = anchor_ms / n;
  state.counters["ratio"] = anchor_ms > 0 ? path_ms / anchor_ms : 0;
  state.counters["allocs/frame"] = counted > 0 ? static_cast<double>(allocations) / static_cast<double>(counted) : 0;
  state.counters["large/frame"] =
      counted > 0 ? static_cast<double>(large_allocations) / static_cast<double>(counted) : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(subscribers));
}
BENCHMARK(BM_PublishAndTake)->Args({64 << 10, 1})->Args({1 << 20, 1})->Args({1 << 20, 2});

void BM_Dispatch(benchmark::State& state) {
  const auto strips = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> frame =
      kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_VIDEO, full_refresh(strips, 1 << 20));
  kavlud::transport::VideoLaneTable table;
  kavlud::host_session::VideoLaneRoundRobin round_robin{0};
  std::array<Receiver<kavlud::transport::RelayFrameBytes>, kavlud::transport::kVideoLaneCount> lanes;
  for (std::size_t i = 0; i < kavlud::transport::kVideoLaneCount; ++i) {
    auto [tx, rx] = make_channel<kavlud::transport::RelayFrameBytes>(kavlud::transport::kVideoLaneQueueFrames);
    kavlud::transport::set_video_lane(table, i, std::make_shared<kavlud::transport::LaneFrameSender>(std::move(tx)));
    lanes[i] = std::move(rx);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavlud::host_session::dispatch_video_frame(table, round_robin, frame));
    for (auto& lane : lanes) benchmark::DoNotOptimize(lane.try_receive());  // the lanes write it
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
// 1 strip goes whole on one lane; 4 strips fan out.
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
