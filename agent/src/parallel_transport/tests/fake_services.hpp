#pragma once
// One peer of a parallel-transport test: its context and a ParallelServices
// over plain fields. The host's transport is the real one (capture writer
// and control loop on the candidate's lane) with a small frame source; the
// viewer's decoder counts. Signaling goes to `route`, which the fixture
// connects to the other peer.

#include "parallel_transport/parallel_transport.hpp"

#include "api/client.hpp"
#include "common/tests/recording_events.hpp"
#include "host_session/host_capture_threads.hpp"
#include "host_session/host_control.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::parallel_transport::test {

struct OneDisplay final : host_session::HostDisplayControl {
  std::vector<video::DisplayInfo> list_capture_displays() override {
    return {video::DisplayInfo{0, kavlud::test::kFrameWidth, kavlud::test::kFrameHeight, 0, 0, "Display 1", true}};
  }
  std::uint32_t selected_display_index() override { return 0; }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    if (index != 0) return std::unexpected(std::string("no such display"));
    return {};
  }
};

// Publishes a full-frame tile batch every few milliseconds until the
// transport's stop signal says stop.
inline boost::asio::awaitable<void> publish_frames(std::shared_ptr<host_session::CaptureHub> hub, StopReceiver stop,
                                                   std::shared_ptr<std::atomic<int>> published) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (std::uint32_t id = 1;; ++id) {
    if (stop.is_closed() || stop.get()) co_return;
    host_session::publish_capture_frame(*hub, kavlud::test::full_frame_batch(id, 2));
    published->fetch_add(1);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

inline boost::asio::awaitable<void> run_control(std::shared_ptr<transport::LaneStream> stream, std::vector<std::uint8_t> pending,
                                                std::shared_ptr<core::RelayCipher> cipher, host_session::HostControlLoopStart start,
                                                host_session::HostControlInputs inputs) {
  transport::FrameReaderState reader(*stream, pending, std::move(cipher), nullptr);
  StopReceiver stop = std::move(start.stop);
  StopSender stop_sender = std::move(start.stop_sender);
  co_await host_session::relay_host_control_loop(reader, std::move(stop), std::move(stop_sender), std::move(inputs));
}

class FakeServices final : public ParallelServices {
 public:
  FakeServices(Runtime& rt, std::string own_role, records::RemoteSession record, std::string device,
               std::shared_ptr<core::RelayCipher> session_cipher)
      : runtime(rt), role(std::move(own_role)), session(std::move(record)), device_id(std::move(device)) {
    keys = std::make_shared<signaling::KeyExchange>();
    keys->session.cipher = std::move(session_cipher);
    metrics.session = std::make_shared<metrics::SessionMetrics>();
    metrics.traffic = std::make_shared<lane_test::CountingMetrics>();
    metrics.viewer = std::make_shared<viewer_session::ViewerCounters>();
  }

  Runtime& runtime;
  const std::string role;
  records::RemoteSession session;
  std::string device_id;
  signaling::SharedKeyExchange keys;
  TransportMetrics metrics;
  std::shared_ptr<testing::RecordingEvents> host_events = std::make_shared<testing::RecordingEvents>();

  // -1 unknown, 0 not agreed, 1 agreed.
  std::atomic<int> negotiated{1};
  std::atomic<bool> registered{true};
  std::atomic<bool> device_registered{true};
  std::atomic<bool> sas_visible{false};
  std::atomic<bool> awaiting_permission{false};  // the host's capture waits in the sharing dialog
  std::atomic<bool> superseded{false};
  std::atomic<bool> drop_signals{false};
  std::function<void(nlohmann::json payload)> route;  // the peer's side of signaling
  std::optional<std::string> api_base;                // the test service, for the time-out PATCH

  std::atomic<int> negotiation_checks{0};
  std::atomic<int> host_transports{0};
  std::atomic<int> captures{0};
  std::atomic<int> confirmations{0};
  std::atomic<int> probe_frames{0};
  std::atomic<int> live_collections{0};
  std::shared_ptr<std::atomic<int>> published = std::make_shared<std::atomic<int>>(0);

  std::mutex mutex;
  std::vector<nlohmann::json> sent;                     // guarded by mutex
  std::optional<std::string> installed_mode;            // guarded by mutex
  std::vector<transport::RelayBridge> installed;                   // guarded by mutex
  std::vector<std::shared_ptr<host_session::CaptureWriterCounters>> writer_counters;  // guarded by mutex
  std::vector<std::string> sent_phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m["parallel_transport_v1"].value("phase", ""));
    return out;
  }
  std::optional<std::string> mode_installed() {
    std::lock_guard lock(mutex);
    return installed_mode;
  }
  // Drops the installed transports (the session ends).
  void drop_installed() {
    std::vector<transport::RelayBridge> bridges;
    {
      std::lock_guard lock(mutex);
      bridges.swap(installed);
    }
    // Destroyed here rather than dropped: the workers (the viewer's thread)
    // are joined before the test goes on to stop the runtime their lanes use.
    bridges.clear();
  }

  boost::asio::awaitable<std::optional<bool>> parallel_transport_negotiated(const std::string&) override {
    negotiation_checks.fetch_add(1);
    const int n = negotiated.load();
    if (n < 0) co_return std::nullopt;
    co_return n == 1;
  }
  boost::asio::awaitable<std::expected<std::pair<records::RemoteSession, std::string>, std::string>> find_session_with_role(
      const std::string& id) override {
    if (!registered.load() || id != session.id) co_return std::unexpected(std::string("Session not found"));
    co_return std::pair<records::RemoteSession, std::string>{session, role};
  }
  boost::asio::awaitable<std::optional<SessionCrypto>> session_crypto(const std::string&, const std::string&) override {
    if (!registered.load()) co_return std::nullopt;
    co_return SessionCrypto{keys, metrics};
  }
  boost::asio::awaitable<bool> session_registered(const std::string&, const std::string& id) override {
    co_return registered.load() && id == session.id;
  }
  boost::asio::awaitable<std::optional<std::string>> registered_device_id() override {
    if (!device_registered.load()) co_return std::nullopt;
    co_return device_id;
  }
  boost::asio::awaitable<std::expected<void, std::string>> send_session_signal(std::string id, std::string,
                                                                               std::string type,
                                                                               nlohmann::json payload) override {
    if (type != "connected") co_return std::unexpected(std::string("unexpected type"));
    {
      std::lock_guard lock(mutex);
      sent.push_back(payload);
    }
    if (drop_signals.load() || !route) co_return std::expected<void, std::string>{};
    nlohmann::json event = {{"session_id", id}, {"payload", std::move(payload)}};
    route(std::move(event));
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> check_transport_superseded(const std::string&) override {
    if (superseded.load()) co_return std::unexpected(std::string("host_transport_superseded"));
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<void> collect_live_transports() override {
    live_collections.fetch_add(1);
    co_return;
  }
  TransportMetrics clone_metrics_for_candidate(const TransportMetrics& from) override {
    TransportMetrics fresh;
    fresh.session = std::make_shared<metrics::SessionMetrics>();
    if (from.session) fresh.session->crypto_ready_unix_ms.store(from.session->crypto_ready_unix_ms.load());
    fresh.traffic = std::make_shared<lane_test::CountingMetrics>();
    fresh.viewer = std::make_shared<viewer_session::ViewerCounters>();
    return fresh;
  }
  void record_decoder_result(const TransportMetrics&) override {}
  boost::asio::awaitable<std::expected<void, std::string>> start_native_relay_capture(const std::string&, bool,
                                                                                      bool) override {
    captures.fetch_add(1);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<void> confirm_session_active(const std::string&) override {
    confirmations.fetch_add(1);
    co_return;
  }
  boost::asio::awaitable<std::expected<api::ApiClient, std::string>> api_client() override {
    if (!api_base) co_return std::unexpected(std::string("Device is not registered"));
    co_return api::new_api_client(*api_base, std::string("host-token"));
  }
  boost::asio::awaitable<bool> host_session_exists(const std::string& id) override {
    co_return registered.load() && id == session.id;
  }
  boost::asio::awaitable<std::expected<host_session::HostCaptureThreads, std::string>> start_host_transport(
      const std::string& id, HostCandidateLane lane) override {
    host_transports.fetch_add(1);
    host_session::HostCaptureThreadsInputs host;
    host.connection = std::move(lane.stream);
    host.pending = std::move(lane.pending);
    host.send_cipher = lane.cipher;
    host.session_id = id;
    host.hub = lane.hub;
    host.signals = std::make_shared<video::CaptureSignals>();
    host.counters = std::make_shared<host_session::CaptureWriterCounters>();
    {
      std::lock_guard lock(mutex);
      writer_counters.push_back(host.counters);
    }
    host.writer_limits.frame_tick = std::chrono::milliseconds(5);
    host.writer_limits.first_frame_wait = std::chrono::milliseconds(1);
    host.report_closure = false;  // a candidate reports closure only once committed
    auto cipher = lane.cipher;
    auto signals = host.signals;
    host.hooks.spawn_control_loop = [this, cipher, signals, id](boost::asio::any_io_executor executor,
                                                               host_session::HostControlLoopStart start) {
      host_session::HostControlInputs in;
      in.links.runtime = &runtime;
      in.links.events = host_events.get();
      in.session_id = id;
      in.control_allowed = std::make_shared<std::atomic<bool>>(true);
      in.links.capture = signals;
      in.links.bridge = start.slot;
      in.sinks = host_session::make_host_session_sinks({.displays = std::make_shared<OneDisplay>()});
      in.relay_closed_once = start.closure_pending;
      in.relay_closed_reporting = start.report_closure;
      std::shared_ptr<transport::LaneStream> stream = start.read_half.stream;
      std::vector<std::uint8_t> pending = std::move(start.pending);
      spawn(executor, "test", run_control(std::move(stream), std::move(pending), cipher, std::move(start), std::move(in)));
    };
    auto started = host_session::start_host_capture_threads(runtime.executor(), std::move(host));
    if (started) spawn(runtime, "test", publish_frames(lane.hub, started->bridge.stop.subscribe(), published));
    co_return started;
  }
  boost::asio::awaitable<std::optional<transport::RelayBridge>> install_host_transport(const std::string&,
                                                                           HostTransportInstall install) override {
    if (!registered.load()) co_return std::move(install.bridge);
    std::lock_guard lock(mutex);
    installed_mode = install.connection_mode;
    installed.push_back(std::move(install.bridge));
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<StopReceiver>> host_session_stop(const std::string&) override {
    co_return host_stop.subscribe();
  }
  HostLaneContext host_lane_context(const std::string&) override {
    HostLaneContext out;
    out.video_lanes = video_lanes;
    return out;
  }
  void bump_wake_counter() override {}
  std::expected<void, std::string> acquire_session_sleep_inhibitor(const std::string&) override { return {}; }
  void watch_session_record(StopReceiver, std::string, std::string, std::shared_ptr<transport::JoinTokenSlot>) override {}

  bool is_viewer_sas_visible(const std::string&) override { return sas_visible.load(); }
  bool host_capture_awaiting_permission() override { return awaiting_permission.load(); }
  std::optional<std::uint32_t> lookup_viewer_display(const std::string&) override { return std::nullopt; }
  std::shared_ptr<viewer_session::ViewerDecoderSink> make_probe_decoder(const std::string&) override {
    return std::make_shared<kavlud::test::CountingDecoder>(kavlud::test::kFrameWidth, kavlud::test::kFrameHeight);
  }
  void present_parallel_frame(const std::string&, const std::string&, const ProbeFrame&, bool) override {
    probe_frames.fetch_add(1);
  }
  void bind_viewer_connection(const std::string&, transport::RelayHandle) override {}
  void set_viewer_screen_locked(const std::string&, bool) override {}
  void present_viewer_frame(const std::string&, ProbeFrame) override {}
  viewer_session::RelayViewerHooks relay_viewer_hooks(const std::string&) override {
    viewer_session::RelayViewerHooks hooks;
    hooks.decoder = viewer_decoder;
    hooks.sinks = std::make_shared<kavlud::test::NullSinks>();
    return hooks;
  }
  boost::asio::awaitable<std::optional<transport::RelayBridge>> install_viewer_transport(const std::string&,
                                                                             ViewerTransportInstall install) override {
    if (!registered.load()) co_return std::move(install.bridge);
    std::lock_guard lock(mutex);
    installed_mode = install.connection_mode;
    installed.push_back(std::move(install.bridge));
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<transport::ReconnectSender>> viewer_reconnect_signal(const std::string&) override {
    co_return reconnect;
  }
  transport::FileChunkHandler viewer_file_chunk_handler(const std::string&) override { return {}; }

  std::shared_ptr<transport::VideoLaneTable> video_lanes = std::make_shared<transport::VideoLaneTable>();
  std::shared_ptr<kavlud::test::CountingDecoder> viewer_decoder =
      std::make_shared<kavlud::test::CountingDecoder>(kavlud::test::kFrameWidth, kavlud::test::kFrameHeight);
  transport::ReconnectSender reconnect = transport::make_reconnect_signal().first;
  StopSender host_stop = make_stop_signal().first;
};

// A session record whose relay is the test relay node at `relay_port`.
inline records::RemoteSession session_record(std::string id, std::optional<std::uint16_t> relay_port = std::nullopt,
                                         std::string relay_session = "relay-9", std::string token = "tok-9") {
  records::RemoteSession s;
  s.id = std::move(id);
  s.initiator_device_id = "dev-viewer";
  s.target_device_id = "dev-host";
  if (relay_port) {
    s.relay.session_id = std::move(relay_session);
    s.relay.tcp_host = "127.0.0.1";
    s.relay.tcp_port = *relay_port;
    s.relay.join_token = std::move(token);
  }
  return s;
}

// One peer: its fake services, events, setup registry and context. The LAN
// listener advertises 127.0.0.1; the lanes opened after a choice tick fast,
// so they prove themselves with their first keep-alive at once.
struct Peer {
  Peer(Runtime& runtime, std::string role, records::RemoteSession record, std::shared_ptr<core::RelayCipher> cipher,
       ParallelLimits limits)
      : services(std::make_shared<FakeServices>(runtime, role, std::move(record),
                                                role == "target" ? "dev-host" : "dev-viewer", std::move(cipher))),
        events(std::make_shared<testing::RecordingEvents>()),
        registry(std::make_shared<ParallelSetupRegistry>()) {
    auto made = std::make_shared<ParallelContext>(ParallelContext{runtime, events, services, registry, limits});
    made->advertised_addresses = std::vector<std::string>{"127.0.0.1"};
    made->lane_limits.tick = std::chrono::milliseconds(100);
    context = made;
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { stop(); }
  // The session ends: setups removed, installed transports and host lanes stopped.
  void stop() {
    registry->remove(std::nullopt);
    services->drop_installed();
    services->host_stop.set(true);
  }
  [[nodiscard]] SetupPtr setup() const { return registry->find(services->session.id); }
  std::shared_ptr<FakeServices> services;
  std::shared_ptr<testing::RecordingEvents> events;
  std::shared_ptr<ParallelSetupRegistry> registry;
  ContextPtr context;
};

}  // namespace kavlud::parallel_transport::test
