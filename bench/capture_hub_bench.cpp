// The host's per-frame path from the capture thread to the video lanes:
// publishing into the hub, the writer's take, and the dispatch of a full
// refresh over four lanes (fan-out) or of one whole frame.

#include "host_session/capture_hub.hpp"
#include "host_session/video_dispatch.hpp"
#include "transport/frame.hpp"

#include <kavlud/core/video/packets.hpp>

#include <benchmark/benchmark.h>

#include <array>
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

void BM_PublishAndTake(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(1));
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x33);
  kavlud::host_session::CaptureHub hub;
  std::vector<kavlud::host_session::CaptureSubscriber> subs;
  for (std::size_t i = 0; i < subscribers; ++i) subs.push_back(kavlud::host_session::subscribe_capture_hub(hub));
  video::CaptureSignals signals;
  std::uint32_t streak = 0;
  std::atomic<std::uint64_t> coalesced{0};
  const kavlud::host_session::CaptureFeedback feedback{signals, streak, coalesced};
  for (auto _ : state) {
    (void)kavlud::host_session::push_capture_frame(hub, packet);
    for (auto& sub : subs) {
      std::optional<kavlud::transport::RelayFrameBytes> pending;
      benchmark::DoNotOptimize(kavlud::host_session::take_capture_frame(*sub, pending, feedback));
    }
  }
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
