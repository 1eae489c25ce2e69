// From a viewer's connect to the first sealed frame it opens, over loopback,
// stage by stage, for the two transports a session starts on:
//  - relay: the viewer's connect to the test relay node (hello written), the
//    pairing with the host's lane, the host's first frame opened;
//  - LAN: the viewer's connect to the host's listener (hello written), the
//    host's accept loop handing the checked lane over, the first frame;
// beside a plain loopback TCP connect and one unsealed copy of the same frame
// (the floor both transports stand on).
// The frame is a 64 KiB video packet sealed with the session cipher.
//
// Run: build-<dir>/bench/kavlud_bench_connect_first_frame [runs, default 200]

#include "common/runtime.hpp"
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
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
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
  std::printf("median of %d runs, from the viewer's connect; %zu KiB first frame\n", runs, kFrameBytes / 1024);
  const char* relay_stages[kStages] = {"connected (hello sent)", "paired", "first frame opened"};
  const char* lan_stages[kStages] = {"connected (hello sent)", "lane accepted by host", "first frame opened"};
  const char* plain_stages[kStages] = {"connected", "accepted", "frame copied"};
  print_row("relay", relay, relay_stages, floor);
  print_row("lan", lan, lan_stages, floor);
  print_row("plain", plain, plain_stages, floor);
  return 0;
}
