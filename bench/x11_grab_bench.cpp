// X11 shared-memory grabs of a whole 1920x1080 screen and of a 1280x720
// area. Runs on $DISPLAY when set, otherwise on a private Xvfb it starts
// itself: build/bench/kavlud_bench_x11_grab (time per iteration is the time
// per grab, in wall-clock time since the X server does the copying;
// bytes_per_second counts the BGRA bytes delivered).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "x11_capture/x11_grabber.hpp"
#include "xvfb_server.hpp"

namespace {

std::string g_display;

void grab(benchmark::State& state, kavlud::x11_capture::X11Display area) {
  auto grabber = kavlud::x11_capture::X11ShmGrabber::create(g_display, area);
  if (!grabber) {
    state.SkipWithError(grabber.error().c_str());
    return;
  }
  std::uint64_t checksum = 0;
  for (auto _ : state) {
    auto frame = (*grabber)->grab();
    if (!frame) {
      state.SkipWithError(frame.error().c_str());
      return;
    }
    checksum += frame->pixels[frame->pixels.size() / 2];
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * area.width * area.height);
}

void BM_GrabFullScreen(benchmark::State& state) { grab(state, {0, 0, 0, 1920, 1080}); }
void BM_GrabArea1280x720(benchmark::State& state) { grab(state, {0, 320, 180, 1280, 720}); }

BENCHMARK(BM_GrabFullScreen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabArea1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kavlud::x11_capture::testing::XvfbServer> server;
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0] != '\0') {
    g_display = display;
  } else {
    auto started = kavlud::x11_capture::testing::XvfbServer::start(1920, 1080);
    if (!started) {
      std::fprintf(stderr, "x11_grab_bench: %s\n", started.error().c_str());
      return 1;
    }
    server = std::move(*started);
    g_display = server->display_name();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
