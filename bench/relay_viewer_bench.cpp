// Latency of a relay session's data path over loopback through the test relay
// node, with real sealing on every lane:
//  - video: from the capture hub's publish on the host to the moment the
//    viewer's decoder sink receives the packet, at 30 frames a second, either
//    on the control lane alone or fanned out over the four video lanes;
//  - input: from the viewer's bridge slot to the host's input sink, at 100
//    events a second while the largest video runs alongside.
// The host side is the session start (bridge, capture writer, control loop);
// the viewer side is its writer and receive loop on a thread of their own with
// a single-threaded runtime.
// Frames are full-frame tile batches of four strips (each a keyframe, so every
// one reaches the decoder); the decoder only notes the time.
//
// Run: build-<dir>/bench/kavlud_bench_relay_viewer [seconds per run, default 3]

#include "common/app_events.hpp"
#include "common/channel.hpp"
#include "common/log_capture.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "host_session/capture_hub.hpp"
#include "host_session/host_capture_threads.hpp"
#include "host_session/host_control.hpp"
#include "host_session/video_dispatch.hpp"
#include "transport/app_relay.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_tables.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/session_bridge.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"
#include "viewer_session/viewer_loop.hpp"
#include "viewer_session/viewer_writer.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"
#include "kavlud/core/video/packets.hpp"

#include "relay_node.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kavlud;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double kFramesPerSecond = 30.0;
constexpr double kInputsPerSecond = 100.0;
// Not measured: without video lanes the writer holds the first full frame
// back for 300 ms in case a lane opens, and the hub coalesces meanwhile.
constexpr std::uint32_t kWarmupFrames = 15;
constexpr std::uint16_t kFrameWidth = 1920;
constexpr std::uint16_t kFrameHeight = 1080;
constexpr std::size_t kStrips = 4;
constexpr std::size_t kStampSlots = 1U << 16;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Send times by sequence number, written by the bench thread before the item
// leaves and read where it arrives; the arrivals' latencies in microseconds.
struct Timings {
  Timings() : sent(std::make_unique<std::atomic<std::int64_t>[]>(kStampSlots)) {}
  void stamp(std::uint32_t id) { sent[id % kStampSlots].store(now_ns(), std::memory_order_release); }
  void arrived(std::uint32_t id, std::int64_t at) {
    const std::int64_t from = sent[id % kStampSlots].load(std::memory_order_acquire);
    if (from == 0) return;
    std::lock_guard lock(mutex);
    latencies_us.push_back(static_cast<double>(at - from) / 1e3);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return latencies_us.size();
  }
  std::vector<double> take() {
    std::lock_guard lock(mutex);
    return std::move(latencies_us);
  }

  std::unique_ptr<std::atomic<std::int64_t>[]> sent;
  std::mutex mutex;
  std::vector<double> latencies_us;
};

// The hand-off point: the time is taken as the packet reaches the decoder.
struct TimingDecoder final : kavlud::viewer_session::ViewerDecoderSink {
  explicit TimingDecoder(Timings& t) : timings(t) {}
  std::optional<kavlud::viewer_session::DecodedVideoFrame> decode_video_packet(
      std::span<const std::uint8_t> packet) override {
    const std::int64_t at = now_ns();
    const std::optional<std::uint32_t> id = core::packet_frame_id(packet);
    if (!id) return std::nullopt;
    if (*id > kWarmupFrames) timings.arrived(*id, at);
    return kavlud::viewer_session::DecodedVideoFrame{*id, 0, 0, {}};
  }
  void present(kavlud::viewer_session::DecodedVideoFrame) override {
    presented.fetch_add(1, std::memory_order_relaxed);
  }
  void reset_decoder() override {}

  Timings& timings;
  std::atomic<std::uint64_t> presented{0};
};

// The host's injection point; the event's "x" carries its sequence number.
struct TimingInput final : kavlud::host_session::HostInputSink {
  explicit TimingInput(Timings& t) : timings(t) {}
  std::expected<bool, std::string> dispatch_input_event(std::string_view text, bool control_allowed) override {
    const std::int64_t at = now_ns();
    const nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
    if (event.is_object() && event.contains("x") && event["x"].is_number_unsigned()) {
      timings.arrived(event["x"].get<std::uint32_t>(), at);
    }
    return control_allowed;
  }
  Timings& timings;
};

struct QuietEvents final : AppEvents {
  std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
};

// A full-frame batch of four full-height strips, `packet_bytes` long in all.
Bytes full_frame_packet(std::uint32_t id, std::size_t packet_bytes) {
  const std::size_t overhead = core::tile_batch_header_size + kStrips * core::tile_header_size;
  const std::size_t data = packet_bytes > overhead + kStrips ? packet_bytes - overhead : kStrips;
  std::vector<core::TileRect> tiles;
  const auto width = static_cast<std::uint16_t>(kFrameWidth / kStrips);
  for (std::size_t i = 0; i < kStrips; ++i) {
    core::TileRect tile;
    tile.x = static_cast<std::uint16_t>(i * width);
    tile.w = i + 1 == kStrips ? static_cast<std::uint16_t>(kFrameWidth - tile.x) : width;
    tile.h = kFrameHeight;
    tile.data.assign(data / kStrips + (i + 1 == kStrips ? data % kStrips : 0), static_cast<std::uint8_t>(id + i));
    tiles.push_back(std::move(tile));
  }
  return core::encode_tile_batch(id, kFrameWidth, kFrameHeight, tiles);
}

// The host's control loop as the session start spawns it.
asio::awaitable<void> host_control_body(kavlud::host_session::HostControlLoopStart start, Bytes pending,
                                        std::shared_ptr<core::RelayCipher> cipher,
                                        kavlud::host_session::HostControlInputs inputs) {
  kavlud::transport::FrameReaderState reader(*start.read_half.stream, pending, std::move(cipher), nullptr);
  co_await kavlud::host_session::relay_host_control_loop(reader, start.stop, start.stop_sender, std::move(inputs));
}

// The viewer's writer and receive loop side by side, as on the viewer thread.
asio::awaitable<void> viewer_body(
    std::shared_ptr<std::pair<kavlud::viewer_session::ViewerWriterInputs, kavlud::viewer_session::ViewerLoopInputs>>
        inputs) {
  auto writer = kavlud::viewer_session::run_relay_viewer_writer(std::move(inputs->first));
  auto loop = kavlud::viewer_session::relay_viewer_receive_loop(std::move(inputs->second));
  (void)co_await (std::move(writer) && std::move(loop));
}

struct RunConfig {
  const char* name;
  bool video_lanes = false;
  std::size_t frame_bytes = 0;
  bool with_input = false;
  double seconds = 3;
};

struct RunResult {
  std::vector<double> video_us;
  std::vector<double> input_us;
  std::uint64_t published = 0;
  std::uint64_t presented = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t inputs_queued = 0;
  std::uint64_t inputs_dropped = 0;
};

bool all_video_lanes_open(kavlud::transport::VideoLaneTable& table) {
  std::lock_guard lock(table.mutex);
  return std::all_of(table.lanes.begin(), table.lanes.end(),
                     [](const kavlud::transport::LaneSenderPtr& lane) { return lane != nullptr; });
}

RunResult run_once(test_service::TestRelayNode& node, const RunConfig& config, std::uint8_t run_index) {
  const std::string session = "bench-" + std::to_string(run_index);
  const kavlud::transport::RelayTarget relay{"127.0.0.1", node.port(), false};
  // The timings outlive the runtime, whose tasks hold the sinks.
  Timings video_timings;
  Timings input_timings;
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
  lane_test::SessionKeys keys(run_index);  // another key pair for every run
  RunResult result;

  auto [host_lane, viewer_lane] =
      runtime.block_on(lane_test::pair_control_lanes(relay, session, std::nullopt, kavlud::transport::LaneLimits{}));
  Bytes host_pending = std::move(host_lane.pending);
  auto [lanes_stop, lanes_stop_rx] = make_stop_signal();

  // Host: video lanes (when used), then the session start around the control lane.
  auto video_table = std::make_shared<kavlud::transport::VideoLaneTable>();
  auto round_robin = std::make_shared<kavlud::host_session::VideoLaneRoundRobin>(0);
  if (config.video_lanes) {
    const kavlud::transport::SessionLaneInputs lanes{session, "host-dev",    keys.host,
                                                     nullptr, lanes_stop_rx, kavlud::transport::LaneLimits{}};
    kavlud::transport::start_relay_video_lanes(
        runtime.executor(), relay, lanes, std::make_shared<kavlud::transport::JoinTokenSlot>(), video_table,
        kavlud::transport::CaptureSignals{std::make_shared<std::atomic<bool>>(false), {}});
  }
  auto hub = std::make_shared<kavlud::host_session::CaptureHub>();
  auto writer_counters = std::make_shared<kavlud::host_session::CaptureWriterCounters>();
  auto input_sink = std::make_shared<TimingInput>(input_timings);
  kavlud::host_session::HostCaptureThreadsInputs host;
  host.connection = std::move(host_lane.stream);
  host.send_cipher = keys.host;
  host.session_id = session;
  host.hub = hub;
  host.signals = std::make_shared<video::CaptureSignals>();
  host.counters = writer_counters;
  host.report_closure = false;
  if (config.video_lanes) {
    host.offer_video = [video_table, round_robin](std::span<const std::uint8_t> frame) {
      return kavlud::host_session::dispatch_video_frame(*video_table, *round_robin, frame);
    };
  }
  kavlud::host_session::HostControlInputs control;
  control.links.runtime = &runtime;
  control.session_id = session;
  control.control_allowed = std::make_shared<std::atomic<bool>>(true);
  control.links.capture = host.signals;
  control.sinks = kavlud::host_session::make_host_session_sinks({.input = input_sink});
  // The control loop's diagnostics are kept, not printed, while it is measured.
  LogCapture quiet_log;
  host.hooks.spawn_control_loop = [&control, &host_pending, &keys](asio::any_io_executor executor,
                                                                   kavlud::host_session::HostControlLoopStart start) {
    kavlud::host_session::HostControlInputs in = control;
    in.links.bridge = start.slot;
    in.relay_closed_once = start.closure_pending;
    in.relay_closed_reporting = start.report_closure;
    spawn(executor, "bench", host_control_body(std::move(start), std::move(host_pending), keys.host, std::move(in)));
  };
  auto started = kavlud::host_session::start_host_capture_threads(runtime.executor(), std::move(host));
  if (!started) throw std::runtime_error("host start failed: " + started.error());

  // Viewer: its video lanes feed the loop's video queue; without them the
  // queue's sender is only kept open.
  auto [video_tx, video_rx] =
      make_channel<kavlud::viewer_session::VideoPacketBytes>(kavlud::transport::kViewerVideoQueuePackets);
  auto video_slot = std::make_shared<kavlud::transport::ViewerVideoQueueSlot>();
  video_slot->sender = video_tx;
  auto [bridge_tx, bridge_rx] = kavlud::transport::make_bridge_queue();
  kavlud::transport::RelayHandle viewer_bridge = kavlud::transport::make_relay_handle();
  viewer_bridge->sender = bridge_tx;
  auto [reconnect_tx, reconnect_rx] = kavlud::transport::make_reconnect_signal();
  if (config.video_lanes) {
    const kavlud::transport::SessionLaneInputs lanes{session, "viewer-dev",  keys.viewer,
                                                     nullptr, lanes_stop_rx, kavlud::transport::LaneLimits{}};
    kavlud::transport::start_relay_viewer_video_lanes(
        runtime.executor(), relay, lanes, std::make_shared<kavlud::transport::JoinTokenSlot>(),
        kavlud::transport::ViewerVideoInputs{viewer_bridge, video_slot}, reconnect_tx);
  }
  auto gate = std::make_shared<kavlud::displays::DisplayGate>();
  const std::vector<video::DisplayInfo> displays{video::DisplayInfo{0, kFrameWidth, kFrameHeight, 0, 0, "Display 1", true}};
  (void)gate->apply_display_list_to_gate(0, displays, false, std::nullopt);
  auto events = std::make_shared<QuietEvents>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto decoder = std::make_shared<TimingDecoder>(video_timings);
  auto [viewer_stop, viewer_stop_rx] = make_stop_signal();
  std::shared_ptr<kavlud::transport::LaneStream> viewer_stream(std::move(viewer_lane.stream));

  auto viewer_inputs = std::make_shared<
      std::pair<kavlud::viewer_session::ViewerWriterInputs, kavlud::viewer_session::ViewerLoopInputs>>();
  kavlud::viewer_session::ViewerWriterInputs& w = viewer_inputs->first;
  w.stream = viewer_stream;
  w.cipher = keys.viewer;
  w.queue = std::move(bridge_rx);
  w.stop_sender = viewer_stop;
  w.stop = viewer_stop_rx;
  w.gate = gate;
  w.running = running;
  w.events = events;
  w.session_id = session;
  w.start_generation = kavlud::transport::relay_stop_generation().load();
  w.is_release = [](std::string_view) { return false; };
  kavlud::viewer_session::ViewerLoopInputs& l = viewer_inputs->second;
  l.events = events;
  l.leftover = std::move(viewer_lane.pending);
  l.session_id = session;
  l.stream = viewer_stream;
  l.cipher = keys.viewer;
  l.counters = std::make_shared<kavlud::viewer_session::ViewerCounters>();
  l.gate = gate;
  l.bridge = viewer_bridge;
  l.video = std::move(video_rx);
  l.stop_sender = viewer_stop;
  l.stop = viewer_stop_rx;
  l.running = running;
  l.start_generation = w.start_generation;
  l.decoder = decoder;
  l.sinks = std::make_shared<test::NullSinks>();
  // The viewer's own thread with a single-threaded runtime, as the session
  // start gives it.
  std::thread viewer_thread([viewer_inputs] {
    Runtime viewer_runtime{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
    viewer_runtime.block_on(viewer_body(viewer_inputs));
  });

  if (config.video_lanes) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!all_video_lanes_open(*video_table) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!all_video_lanes_open(*video_table)) throw std::runtime_error("video lanes did not open");
  }

  // Paced sources: frames at 30 per second from the hub, input at 100 per
  // second into the viewer's bridge slot, both on this thread.
  const std::size_t frame_count = static_cast<std::size_t>(config.seconds * kFramesPerSecond) + kWarmupFrames;
  const auto frame_period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kFramesPerSecond));
  const auto input_period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kInputsPerSecond));
  const auto start = Clock::now();
  const auto end = start + frame_period * static_cast<Clock::rep>(frame_count);
  auto next_frame = start;
  auto next_input = start + frame_period * kWarmupFrames;
  std::uint32_t frame_id = 0;
  std::uint32_t input_id = 0;
  std::uint64_t coalesced_before = 0;
  Bytes next_packet = full_frame_packet(frame_id + 1, config.frame_bytes);
  while (frame_id < frame_count) {
    const auto wake = config.with_input ? std::min(next_frame, next_input) : next_frame;
    std::this_thread::sleep_until(wake);
    if (Clock::now() >= next_frame) {
      ++frame_id;
      if (frame_id == kWarmupFrames + 1) coalesced_before = writer_counters->frames_coalesced.load();
      video_timings.stamp(frame_id);
      kavlud::host_session::publish_capture_frame(*hub, std::move(next_packet));
      next_frame += frame_period;
      next_packet = full_frame_packet(frame_id + 1, config.frame_bytes);
    }
    // The viewer's writer drops input until the first picture is shown, so
    // events start once it is.
    const bool presenting = decoder->presented.load() > 0;
    if (config.with_input && Clock::now() >= next_input && next_input < end && !presenting) next_input += input_period;
    if (config.with_input && Clock::now() >= next_input && next_input < end) {
      ++input_id;
      const std::string event = R"({"type":"mousemove","x":)" + std::to_string(input_id) + R"(,"y":2})";
      input_timings.stamp(input_id);
      auto sent = kavlud::transport::send_relay_packet_blocking(
          runtime, viewer_bridge,
          kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_INPUT, Bytes(event.begin(), event.end())));
      ++result.inputs_queued;
      if (!sent) ++result.inputs_dropped;
      next_input += input_period;
    }
  }
  // The last items land; whatever has not after two seconds counts as lost.
  const std::size_t frames_expected = frame_id - kWarmupFrames;
  const auto drain_until = Clock::now() + std::chrono::seconds(2);
  while ((video_timings.count() < frames_expected || input_timings.count() < input_id) && Clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  result.video_us = video_timings.take();
  result.input_us = input_timings.take();
  result.presented = decoder->presented.load();
  result.coalesced = writer_counters->frames_coalesced.load() - coalesced_before;
  result.published = frame_id - kWarmupFrames;

  viewer_stop.set(true);
  viewer_thread.join();
  lanes_stop.set(true);
  kavlud::transport::drop_relay_bridge(std::move(started->bridge));
  video_slot->sender.reset();
  return result;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  auto rank = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
  };
  p.p50 = rank(0.50);
  p.p99 = rank(0.99);
  p.max = values.back();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  if (argc > 1) seconds = std::max(0.5, std::atof(argv[1]));
  test_service::TestRelayNode node;

  const RunConfig runs[] = {
      {"control lane", false, 50'000, false, seconds},  {"control lane", false, 150'000, false, seconds},
      {"control lane", false, 300'000, false, seconds}, {"video lanes", true, 50'000, false, seconds},
      {"video lanes", true, 150'000, false, seconds},   {"video lanes", true, 300'000, false, seconds},
      {"control lane", false, 300'000, true, seconds},  {"video lanes", true, 300'000, true, seconds},
  };
  std::printf("hub publish -> viewer decoder, %.0f frames/s, full-frame batches of %zu strips, %.1f s per run\n",
              kFramesPerSecond, kStrips, seconds);
  std::printf("%-13s %8s %7s %7s %10s %10s %10s %10s\n", "video over", "frame", "sent", "decoded", "p50 ms", "p99 ms",
              "max ms", "coalesced");
  std::vector<RunResult> input_runs;
  std::uint8_t index = 0;
  for (const RunConfig& run : runs) {
    RunResult result = run_once(node, run, ++index);
    if (run.with_input) {
      input_runs.push_back(std::move(result));
      continue;
    }
    const Percentiles p = percentiles(result.video_us);
    std::printf("%-13s %6zuKB %7llu %7zu %10.2f %10.2f %10.2f %10llu\n", run.name, run.frame_bytes / 1000,
                static_cast<unsigned long long>(result.published), result.video_us.size(), p.p50 / 1e3, p.p99 / 1e3,
                p.max / 1e3, static_cast<unsigned long long>(result.coalesced));
  }
  std::printf("\nviewer bridge slot -> host input sink, %.0f events/s, with 300KB video at %.0f frames/s\n",
              kInputsPerSecond, kFramesPerSecond);
  std::printf("%-13s %7s %7s %10s %10s %10s %10s %10s\n", "video over", "queued", "handled", "p50 ms", "p99 ms",
              "max ms", "video p50", "video p99");
  for (std::size_t i = 0; i < input_runs.size(); ++i) {
    const RunResult& result = input_runs[i];
    const Percentiles p = percentiles(result.input_us);
    const Percentiles v = percentiles(result.video_us);
    std::printf("%-13s %7llu %7zu %10.2f %10.2f %10.2f %10.2f %10.2f%s\n", i == 0 ? "control lane" : "video lanes",
                static_cast<unsigned long long>(result.inputs_queued), result.input_us.size(), p.p50 / 1e3, p.p99 / 1e3, p.max / 1e3, v.p50 / 1e3, v.p99 / 1e3,
                result.inputs_dropped ? " (some input dropped: queue full)" : "");
  }
  return 0;
}
