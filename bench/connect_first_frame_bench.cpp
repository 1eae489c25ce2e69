// From a viewer's connect to the first sealed frame it opens, over loopback,
// stage by stage. The session's own stages through the local test service:
// the connect request, then the one-time code's authorisation, the host's
// acceptance and both signaling connections up to agreed session keys.
// Then the two transports a session starts on:
//  - relay: the viewer's connect to the test relay node (hello written), the
//    pairing with the host's lane, the host's first frame opened;
//  - LAN: the viewer's connect to the host's listener (hello written), the
//    host's accept loop handing the checked lane over, the first frame;
// beside a plain loopback TCP connect and one unsealed copy of the same frame
// (the floor both transports stand on).
// The frame is a 64 KiB video packet sealed with the session cipher.
//
// Run: build-<dir>/bench/kavlud_bench_connect_first_frame [runs, default 200]
// (the session stages run a tenth as often: each makes a new session)

#include "api/endpoints.hpp"
#include "common/runtime.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "platform/platform_profile.hpp"
#include "service.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/viewer_connect.hpp"
#include "tls/test_trust.hpp"
#include "transport/direct_lanes.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_socket.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include "relay_node.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kavlud;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr std::size_t kStages = 3;

struct CipherPair {
  CipherPair() {
    std::array<std::uint8_t, 32> a{}, b{};
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = static_cast<std::uint8_t>(i);
      b[i] = static_cast<std::uint8_t>(200 - i);
    }
    host = std::make_shared<core::RelayCipher>(a, b);
    viewer = std::make_shared<core::RelayCipher>(b, a);
  }
  std::shared_ptr<core::RelayCipher> host, viewer;
};

// Microseconds from the start to the end of each stage.
using Marks = std::array<double, kStages>;

double since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

const std::vector<std::uint8_t>& video_frame() {
  static const std::vector<std::uint8_t> frame =
      transport::encode_relay_frame(transport::FRAME_VIDEO, std::vector<std::uint8_t>(kFrameBytes, 0x3C));
  return frame;
}

asio::awaitable<void> send_sealed(transport::LaneStream& out, core::RelayCipher& cipher) {
  core::FrameBytes sealed;
  core::encrypt_relay_frame(cipher, video_frame(), sealed);
  auto written = co_await out.write_all(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
  if (!written) throw std::runtime_error(written.error());
}

asio::awaitable<void> open_first(transport::LaneStream& in, std::vector<std::uint8_t> pending,
                                 std::shared_ptr<core::RelayCipher> cipher) {
  transport::FrameReaderState reader(in, pending, std::move(cipher), nullptr);
  auto frame = co_await transport::read_relay_frame(reader);
  if (!frame || frame->type != transport::FRAME_VIDEO) throw std::runtime_error("no first frame");
}

asio::awaitable<Marks> relay_run(std::uint16_t port, std::string session) {
  CipherPair keys;
  const transport::RelayTarget target{"127.0.0.1", port, false};
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  const transport::LaneIdentity host_id{session, "dev-host", "target", "control"};
  const transport::LaneIdentity viewer_id{session, "dev-viewer", "initiator", "control"};
  // The host waits on the relay first, as it does once it accepted.
  auto host = co_await transport::connect_relay(target, host_id, std::nullopt);
  if (!host) throw std::runtime_error(host.error());
  Marks marks{};
  const auto start = Clock::now();
  auto viewer = co_await transport::connect_relay(target, viewer_id, std::nullopt);
  if (!viewer) throw std::runtime_error(viewer.error());
  marks[0] = since(start);
  auto paired = co_await (transport::await_relay_pairing(std::move(*host)) &&
                          transport::await_relay_pairing(std::move(*viewer)));
  auto& [host_lane, viewer_lane] = paired;
  if (!host_lane || !viewer_lane) throw std::runtime_error("relay pairing failed");
  marks[1] = since(start);
  co_await (send_sealed(*host_lane->stream, *keys.host) &&
            open_first(*viewer_lane->stream, std::move(viewer_lane->pending), keys.viewer));
  marks[2] = since(start);
  co_return marks;
}

asio::awaitable<Marks> lan_run(std::string session) {
  CipherPair keys;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  transport::P2pAcceptRules rules;
  rules.session = session;
  rules.viewer_device = "dev-viewer";
  transport::P2pListenerHandle listener = transport::start_p2p_accept_loop(executor, std::move(acceptor), rules);
  Marks marks{};
  const auto start = Clock::now();
  auto viewer = co_await transport::open_control_lane("127.0.0.1", port, session, "dev-viewer", "initiator");
  if (!viewer) throw std::runtime_error(viewer.error());
  marks[0] = since(start);
  std::optional<transport::AcceptedLane> accepted = co_await listener.accepted_lanes.receive();
  if (!accepted) throw std::runtime_error("no lane accepted");
  marks[1] = since(start);
  transport::LaneStreamPtr host = transport::make_plain_lane_stream(std::move(accepted->stream));
  co_await (send_sealed(*host, *keys.host) && open_first(*viewer->stream, std::move(viewer->pending), keys.viewer));
  marks[2] = since(start);
  co_return marks;
}

asio::awaitable<Marks> plain_run() {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(executor);
  Marks marks{};
  const auto start = Clock::now();
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  marks[0] = since(start);
  asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  marks[1] = since(start);
  const std::vector<std::uint8_t>& frame = video_frame();
  std::vector<std::uint8_t> in(frame.size());
  co_await (asio::async_write(server, asio::buffer(frame), asio::use_awaitable) &&
            asio::async_read(client, asio::buffer(in), asio::use_awaitable));
  marks[2] = since(start);
  co_return marks;
}

// Two registered devices at the test service: a viewer agent (its state and
// session environment) and a host stand-in that accepts at the service and
// joins signaling as the target.
class SessionBench {
 public:
  explicit SessionBench(Runtime& runtime) : runtime_(runtime) {
    auto started = test_service::TestService::start({});
    if (!started) throw std::runtime_error(started.error());
    service_ = std::move(*started);
    if (!tls::add_test_trust_anchor(service_->certificates().ca_pem)) throw std::runtime_error("trust");
    lock_dir_ = std::filesystem::temp_directory_path() / ("kavlud-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(lock_dir_);
    viewer_ = service_->add_device("Viewer");
    host_ = service_->add_device("Host");
    service_->with_state([&](test_service::ServiceState& s) {
      s.devices.at(viewer_.id).public_key = viewer_public_;
      s.devices.at(host_.id).public_key = host_public_;
      s.devices.at(host_.id).record["pairing_code"] = kCode;
      return 0;
    });
    config::AppConfig config;
    config.api_url = service_->base_url();
    config.token = viewer_.token;
    config.identity_private_key = viewer_private_;
    records::Device stored;
    stored.id = viewer_.id;
    stored.kavlud_id = viewer_.kavlud_id;
    stored.identity_key_version = 1;
    config.device = stored;
    auto signaling_env = std::make_shared<signaling::SignalingEnvironment>();
    signaling_env->hooks.events = std::make_shared<NoEvents>();
    signaling_env->resolve = signaling::system_host_resolver(runtime_);
    env_ = std::make_shared<sessions::SessionEnvironment>();
    env_->state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
    env_->signaling = signaling_env;
    env_->profile = platform::linux_platform_profile(nullptr);
    env_->update_lock = update::UpdateLockSettings{lock_dir_};
    env_->limits.confirmation_poll = std::chrono::milliseconds(2);
    host_env_ = std::make_shared<signaling::SignalingEnvironment>(*signaling_env);
    host_client_ = api::new_api_client(service_->base_url(), host_.token);
  }
  ~SessionBench() {
    end_sessions();
    if (service_) service_->stop();
    tls::clear_test_trust_anchors();
    std::error_code ignored;
    std::filesystem::remove_all(lock_dir_, ignored);
  }
  SessionBench(const SessionBench&) = delete;
  SessionBench& operator=(const SessionBench&) = delete;

  // Microseconds to the answered request, and to the viewer's agreed keys.
  std::array<double, 2> run() {
    const auto start = Clock::now();
    auto requested = runtime_.block_on(sessions::request_connect(env_, host_.kavlud_id));
    if (!requested) throw std::runtime_error(requested.error());
    const std::string id = (*requested)["id"].get<std::string>();
    std::array<double, 2> marks{since(start), 0};
    std::thread host([&] { host_joins(id); });
    auto connected = runtime_.block_on(sessions::connect_to_device(env_, id, std::string(kCode)));
    host.join();
    if (!connected) throw std::runtime_error(connected.error());
    while (!keys_agreed(id)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    marks[1] = since(start);
    end_sessions();
    return marks;
  }

 private:
  static constexpr const char* kCode = "482913";
  struct NoEvents final : AppEvents {
    std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
  };

  // The host accepts once the viewer has authorised, then joins signaling.
  void host_joins(const std::string& id) {
    while (service_->with_state([&](test_service::ServiceState& s) { return s.sessions.at(id)["pairing_code"].is_null(); }))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    auto accepted = runtime_.block_on(api::accept_session(host_client_, id));
    if (!accepted) throw std::runtime_error(accepted.error().text());
    host_keys_ = sessions::make_key_state(id, true);
    host_keys_->session.set_sas_pairing_code(kCode);
    signaling::SignalingRequest r;
    r.session = *accepted;
    r.device_id = host_.id;
    r.identity.peer_device_id = viewer_.id;
    r.identity.local_identity_key = host_private_;
    r.identity.local_key_version = 1;
    r.identity.peer_identity_key = viewer_public_;
    r.identity.peer_key_version = 1;
    r.identity.parallel_support = std::make_shared<signaling::ParallelTransportSupport>(false);
    r.key_state = host_keys_;
    r.role = "target";
    auto joined = runtime_.block_on(signaling::connect_signaling(host_env_, std::move(r)));
    if (!joined) throw std::runtime_error(joined.error());
    host_connection_ = std::move(*joined);
  }

  bool keys_agreed(const std::string& id) {
    auto viewers = env_->state->sessions.viewer.try_lock();
    if (!viewers) return false;
    auto found = (*viewers)->sessions.find(id);
    return found != (*viewers)->sessions.end() && sessions::cipher_of(found->second.key_state) &&
           sessions::cipher_of(host_keys_);
  }

  // Both sides leave: the next run starts from two idle devices.
  void end_sessions() {
    if (host_connection_) signaling::stop_signaling_task(std::move(*host_connection_));
    host_connection_.reset();
    if (!env_) return;
    runtime_.block_on([](sessions::SessionRegistry& r) -> asio::awaitable<void> {
      auto viewers = co_await r.viewer.lock();
      for (auto& [id, entry] : viewers->sessions) {
        if (entry.signaling) signaling::stop_signaling_task(std::move(*entry.signaling));
      }
      viewers->sessions.clear();
    }(env_->state->sessions));
    service_->with_state([](test_service::ServiceState& s) {
      for (auto& [id, session] : s.sessions) session["status"] = "ended";
      return 0;
    });
  }

  Runtime& runtime_;
  std::unique_ptr<test_service::TestService> service_;
  std::filesystem::path lock_dir_;
  std::string viewer_private_ = core::generate_device_identity().value();
  std::string viewer_public_ = core::identity_public_key(viewer_private_).value();
  std::string host_private_ = core::generate_device_identity().value();
  std::string host_public_ = core::identity_public_key(host_private_).value();
  test_service::DeviceFixture viewer_;
  test_service::DeviceFixture host_;
  std::shared_ptr<sessions::SessionEnvironment> env_;
  std::shared_ptr<signaling::SignalingEnvironment> host_env_;
  api::ApiClient host_client_ = api::new_api_client("https://127.0.0.1", std::nullopt);
  signaling::SharedKeyExchange host_keys_;
  std::optional<signaling::SignalingConnection> host_connection_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_row(const char* name, const std::vector<Marks>& runs, const char* (&stages)[kStages], double floor) {
  for (std::size_t stage = 0; stage < kStages; ++stage) {
    std::vector<double> at;
    for (const Marks& m : runs) at.push_back(m[stage]);
    const double value = median(at);
    if (stage + 1 == kStages) {
      std::printf("%-6s %-22s %10.1f us   %5.2fx the plain copy\n", name, stages[stage], value, value / floor);
    } else {
      std::printf("%-6s %-22s %10.1f us\n", name, stages[stage], value);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  platform::store_platform_profile(platform::linux_platform_profile(nullptr));
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::vector<std::array<double, 2>> session_runs;
  {
    SessionBench sessions(runtime);
    for (int i = 0; i < std::max(1, runs / 10); ++i) session_runs.push_back(sessions.run());
  }
  test_service::TestRelayNode node;
  std::vector<Marks> relay, lan, plain;
  for (int i = 0; i < runs; ++i) {
    const std::string session = "bench-" + std::to_string(i);
    relay.push_back(runtime.block_on(relay_run(node.port(), session)));
    lan.push_back(runtime.block_on(lan_run(session)));
    plain.push_back(runtime.block_on(plain_run()));
  }
  std::vector<double> plain_total;
  for (const Marks& m : plain) plain_total.push_back(m[2]);
  const double floor = median(plain_total);
  for (std::size_t stage = 0; stage < 2; ++stage) {
    std::vector<double> at;
    for (const auto& m : session_runs) at.push_back(m[stage]);
    std::printf("%-6s %-22s %10.1f us   (median of %zu, from the typed ID)\n", "session",
                stage == 0 ? "request answered" : "keys agreed", median(at), session_runs.size());
  }
  std::printf("median of %d runs, from the viewer's transport connect; %zu KiB first frame\n", runs,
              kFrameBytes / 1024);
  const char* relay_stages[kStages] = {"connected (hello sent)", "paired", "first frame opened"};
  const char* lan_stages[kStages] = {"connected (hello sent)", "lane accepted by host", "first frame opened"};
  const char* plain_stages[kStages] = {"connected", "accepted", "frame copied"};
  print_row("relay", relay, relay_stages, floor);
  print_row("lan", lan, lan_stages, floor);
  print_row("plain", plain, plain_stages, floor);
  return 0;
}
