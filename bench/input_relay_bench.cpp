// Remote input over a relay session on loopback through the test relay node,
// sealed as in a session: from the viewer's relay_send_input command (base64
// decoding, the wheel rewrite, the frame onto the viewer's bridge) through the
// viewer's writer, the relay, the host's control loop and the injector (its
// control gate, parsing, capture-area mapping) to the X11 injection call,
// which here only notes the time. Two runs: events back to back as fast as
// the command returns (events per second), and paced at 100 per second
// (added latency).
//
// Run: build-<dir>/bench/kavlud_bench_input_relay [seconds per run, default 3]

#include "common/app_events.hpp"
#include "common/log_capture.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "input/injector.hpp"
#include "input/input_commands.hpp"
#include "transport/bridge_queue.hpp"
#include "host_session/capture_hub.hpp"
#include "transport/frame_reader.hpp"
#include "host_session/host_capture_threads.hpp"
#include "host_session/host_control.hpp"
#include "transport/session_bridge.hpp"
#include "transport/app_relay.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "viewer_session/viewer_writer.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include "relay_node.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace kavlud;
using Clock = std::chrono::steady_clock;

// Event ids are carried as pointer positions: with an area 65,537 pixels
// wide, x = id / 65,536 maps to pixel `id` (ids stay clear of the edges,
// which snap).
constexpr std::int32_t kAreaWidth = 65'537;
constexpr std::uint32_t kFirstId = 1000;
constexpr std::uint32_t kLastId = 64'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Timings {
  std::vector<std::atomic<std::int64_t>> sent = std::vector<std::atomic<std::int64_t>>(kLastId + 1);
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::int64_t> last_arrival{0};
};

// The injection call: notes when each event got there.
class TimingX11 final : public input::X11Injection {
 public:
  explicit TimingX11(Timings& t) : timings_(t) {}
  std::expected<void, std::string> move_pointer(input::ScreenPoint point) override {
    const std::int64_t at = now_ns();
    if (point.x < static_cast<std::int32_t>(kFirstId) || point.x > static_cast<std::int32_t>(kLastId)) return {};
    const std::int64_t from = timings_.sent[static_cast<std::size_t>(point.x)].load();
    if (from == 0) return {};
    {
      std::lock_guard lock(timings_.mutex);
      timings_.latencies_us.push_back(static_cast<double>(at - from) / 1e3);
    }
    timings_.arrived.fetch_add(1);
    timings_.last_arrival.store(at);
    return {};
  }
  std::expected<void, std::string> button(std::uint8_t, bool) override { return {}; }
  std::expected<void, std::string> click(std::uint8_t) override { return {}; }
  std::expected<void, std::string> key(const input::X11Key&, bool) override { return {}; }
  std::expected<void, std::string> type_text(std::string_view) override { return {}; }

 private:
  Timings& timings_;
};

struct QuietEvents final : AppEvents {
  std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
};

class BenchRoute final : public input::ViewerInputRoute {
 public:
  explicit BenchRoute(transport::RelayHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::optional<std::string>> active_viewer_session() override { co_return "bench"; }
  asio::awaitable<transport::RelayHandle> relay_handle(const std::optional<std::string>&) override { co_return handle_; }
  bool input_allowed(const std::optional<std::string>&) override { return true; }

 private:
  transport::RelayHandle handle_;
};

asio::awaitable<void> host_control_body(host_session::HostControlLoopStart start, std::vector<std::uint8_t> pending,
                                        std::shared_ptr<core::RelayCipher> cipher, host_session::HostControlInputs inputs) {
  transport::FrameReaderState reader(*start.read_half.stream, pending, std::move(cipher), nullptr);
  co_await host_session::relay_host_control_loop(reader, start.stop, start.stop_sender, std::move(inputs));
}

struct Result {
  std::vector<double> latencies_us;
  std::uint64_t sent = 0;
  double seconds = 0;  // from the first send to the last arrival
};

Result run_once(test_service::TestRelayNode& node, std::uint8_t index, double seconds, bool paced) {
  const std::string session = "input-bench-" + std::to_string(index);
  const transport::RelayTarget relay{"127.0.0.1", node.port(), false};
  Timings timings;
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
  lane_test::SessionKeys keys(index);
  auto [host_lane, viewer_lane] =
      runtime.block_on(lane_test::pair_control_lanes(relay, session, std::nullopt, transport::LaneLimits{}));
  std::vector<std::uint8_t> host_pending = std::move(host_lane.pending);

  // Host: the session start with the injector behind the control loop.
  input::CaptureAreaStore area;
  area.set({kAreaWidth, 1, 0, 0});
  input::InputInjector injector(input::InputBackends{
      .is_wayland = [] { return false; },
      .open_x11 = [&timings]() -> std::expected<std::unique_ptr<input::X11Injection>, std::string> {
        return std::make_unique<TimingX11>(timings);
      },
      .portal = nullptr,
      .capture_area = &area});
  auto control_flag = std::make_shared<std::atomic<bool>>(true);
  auto input_session = std::make_shared<input::InputSession>(control_flag);
  host_session::HostCaptureThreadsInputs host;
  host.connection = std::move(host_lane.stream);
  host.send_cipher = keys.host;
  host.session_id = session;
  host.hub = std::make_shared<host_session::CaptureHub>();
  host.signals = std::make_shared<video::CaptureSignals>();
  host.counters = std::make_shared<host_session::CaptureWriterCounters>();
  host.report_closure = false;
  host_session::HostControlInputs control;
  control.links.runtime = &runtime;
  control.session_id = session;
  control.control_allowed = control_flag;
  control.links.capture = host.signals;
  control.sinks =
      host_session::make_host_session_sinks({.input = input::make_host_input_sink(input_session, injector)});
  // The control loop's diagnostics are kept, not printed, while it is measured.
  LogCapture quiet_log;
  host.hooks.spawn_control_loop = [&](asio::any_io_executor executor, host_session::HostControlLoopStart start) {
    host_session::HostControlInputs in = control;
    in.links.bridge = start.slot;
    in.relay_closed_once = start.closure_pending;
    in.relay_closed_reporting = start.report_closure;
    spawn(executor, "bench", host_control_body(std::move(start), std::move(host_pending), keys.host, std::move(in)));
  };
  auto started = host_session::start_host_capture_threads(runtime.executor(), std::move(host));
  if (!started) throw std::runtime_error("host start failed: " + started.error());

  // Viewer: its bridge slot and writer; the display gate is presenting, so
  // the writer lets input through.
  auto [bridge_tx, bridge_rx] = transport::make_bridge_queue();
  transport::RelayHandle viewer_bridge = transport::make_relay_handle();
  viewer_bridge->sender = bridge_tx;
  auto gate = std::make_shared<displays::DisplayGate>();
  const std::vector<video::DisplayInfo> displays{video::DisplayInfo{0, 1920, 1080, 0, 0, "Display 1", true}};
  (void)gate->apply_display_list_to_gate(0, displays, false, std::nullopt);
  (void)gate->present_if_current(gate->display_gate_generation(), 0, [](int) {});
  auto [viewer_stop, viewer_stop_rx] = make_stop_signal();
  viewer_session::ViewerWriterInputs writer;
  writer.stream = std::shared_ptr<transport::LaneStream>(std::move(viewer_lane.stream));
  writer.cipher = keys.viewer;
  writer.queue = std::move(bridge_rx);
  writer.stop_sender = viewer_stop;
  writer.stop = viewer_stop_rx;
  writer.gate = gate;
  writer.running = std::make_shared<std::atomic<bool>>(true);
  writer.events = std::make_shared<QuietEvents>();
  writer.session_id = session;
  writer.start_generation = transport::relay_stop_generation().load();
  writer.is_release = [](std::string_view) { return false; };
  std::thread viewer_thread([writer = std::move(writer)]() mutable {
    Runtime viewer_runtime{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
    (void)viewer_runtime.block_on(viewer_session::run_relay_viewer_writer(std::move(writer)));
  });

  BenchRoute route(viewer_bridge);
  Result result;
  const auto period = std::chrono::milliseconds(10);
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = begin;
  for (std::uint32_t id = kFirstId; id <= kLastId && Clock::now() < end; ++id) {
    if (paced) {
      while (Clock::now() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
      next += period;
    }
    const std::string event = R"({"type":"mousemove","x":)" + std::to_string(static_cast<double>(id) / 65536.0) +
                              R"(,"y":0.5})";
    std::string data =
        core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(event.data()), event.size()));
    timings.sent[id].store(now_ns());
    auto sent = runtime.block_on(input::relay_send_input(route, std::move(data), session));
    if (!sent) throw std::runtime_error("relay_send_input: " + sent.error());
    ++result.sent;
  }
  const auto drain_until = Clock::now() + std::chrono::seconds(2);
  while (timings.arrived.load() < result.sent && Clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.seconds = static_cast<double>(timings.last_arrival.load() - timings.sent[kFirstId].load()) / 1e9;
  {
    std::lock_guard lock(timings.mutex);
    result.latencies_us = timings.latencies_us;
  }
  viewer_stop.set(true);
  viewer_thread.join();
  transport::drop_relay_bridge(std::move(started->bridge));
  return result;
}

double rank(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  if (argc > 1) seconds = std::max(0.5, std::atof(argv[1]));
  test_service::TestRelayNode node;
  std::printf("relay_send_input -> host injection over the loopback relay, %.1f s per run\n", seconds);
  std::printf("%-14s %8s %8s %12s %9s %9s %9s\n", "run", "sent", "injected", "events/s", "p50 ms", "p99 ms", "max ms");
  std::uint8_t index = 0;
  for (const bool paced : {false, true}) {
    Result r = run_once(node, ++index, seconds, paced);
    const std::size_t injected = r.latencies_us.size();
    const double rate = r.seconds > 0 ? static_cast<double>(injected) / r.seconds : 0;
    const double p50 = rank(r.latencies_us, 0.5) / 1e3;
    const double p99 = rank(r.latencies_us, 0.99) / 1e3;
    const double max = r.latencies_us.empty() ? 0 : r.latencies_us.back() / 1e3;
    std::printf("%-14s %8llu %8zu %12.0f %9.3f %9.3f %9.3f\n", paced ? "paced 100/s" : "back to back",
                static_cast<unsigned long long>(r.sent), injected, rate, p50, p99, max);
  }
  return 0;
}
