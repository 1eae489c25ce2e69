// Sealed relay frames through the test relay node on loopback, next to the
// same sealed bytes over a plain loopback TCP pair in the same program, and
// the round trip of a small frame on a second lane while the bulk runs.
//
// Run: build-<dir>/bench/kavlud_bench_relay_loopback

#include "common/runtime.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_socket.hpp"

#include "relay_node.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using kavlud::transport::LaneStreamPtr;
using Clock = std::chrono::steady_clock;

struct CipherPair {
  CipherPair() {
    std::array<std::uint8_t, 32> a{}, b{};
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = static_cast<std::uint8_t>(i);
      b[i] = static_cast<std::uint8_t>(200 - i);
    }
    sender = std::make_shared<kavlud::core::RelayCipher>(a, b);
    receiver = std::make_shared<kavlud::core::RelayCipher>(b, a);
  }
  std::shared_ptr<kavlud::core::RelayCipher> sender, receiver;
};

struct LanePair {
  kavlud::transport::LaneStreamPtr a, b;
  std::vector<std::uint8_t> a_pending, b_pending;
};

asio::awaitable<LanePair> relay_pair(std::uint16_t port, std::string session, std::string lane) {
  kavlud::transport::RelayTarget target{"127.0.0.1", port, false};
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  const kavlud::transport::LaneIdentity host{session, "dev-a", "target", lane};
  const kavlud::transport::LaneIdentity viewer{session, "dev-b", "initiator", lane};
  auto a = co_await kavlud::transport::connect_relay(target, host, std::nullopt);
  auto b = co_await kavlud::transport::connect_relay(target, viewer, std::nullopt);
  if (!a || !b) throw std::runtime_error("relay connect failed");
  auto pa = co_await kavlud::transport::await_relay_pairing(std::move(*a));
  auto pb = co_await kavlud::transport::await_relay_pairing(std::move(*b));
  if (!pa || !pb) throw std::runtime_error("relay pairing failed");
  co_return LanePair{std::move(pa->stream), std::move(pb->stream), std::move(pa->pending), std::move(pb->pending)};
}

asio::awaitable<LanePair> plain_pair() {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  kavlud::transport::tune_lane_socket(client.native_handle(), "file-0");
  kavlud::transport::tune_lane_socket(server.native_handle(), "file-0");
  co_return LanePair{kavlud::transport::make_plain_lane_stream(std::move(client)),
                     kavlud::transport::make_plain_lane_stream(std::move(server)),
                     {},
                     {}};
}

asio::awaitable<void> write_frames(kavlud::transport::LaneStream& out, kavlud::core::RelayCipher& cipher,
                                   const std::vector<std::uint8_t>& frame, std::size_t count) {
  // One sealed buffer for all frames, as the lane writers keep one.
  kavlud::core::FrameBytes sealed;
  for (std::size_t i = 0; i < count; ++i) {
    kavlud::core::encrypt_relay_frame(cipher, frame, sealed);
    auto written = co_await out.write_all(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
    if (!written) throw std::runtime_error(written.error());
  }
}

asio::awaitable<void> read_frames(kavlud::transport::LaneStream& in, std::vector<std::uint8_t> pending,
                                  std::shared_ptr<kavlud::core::RelayCipher> cipher, std::size_t count, bool& done) {
  kavlud::transport::FrameReaderState reader(in, pending, std::move(cipher), nullptr);
  for (std::size_t i = 0; i < count; ++i)
    if (!co_await kavlud::transport::read_relay_frame(reader)) throw std::runtime_error("lane ended");
  done = true;
}

// Ping on `ping` (a -> b -> a) until `done`; returns the round trips.
asio::awaitable<std::vector<double>> ping_until(LanePair& ping, const bool& done) {
  CipherPair there, back;
  kavlud::transport::FrameReaderState at_b(*ping.b, ping.b_pending, there.receiver, nullptr);
  kavlud::transport::FrameReaderState at_a(*ping.a, ping.a_pending, back.receiver, nullptr);
  const auto small =
      kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_INPUT, std::vector<std::uint8_t>(64, 1));
  std::vector<double> rtts;
  while (!done) {
    const auto start = Clock::now();
    co_await write_frames(*ping.a, *there.sender, small, 1);
    if (!co_await kavlud::transport::read_relay_frame(at_b)) break;
    co_await write_frames(*ping.b, *back.sender, small, 1);
    if (!co_await kavlud::transport::read_relay_frame(at_a)) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return rtts;
}

struct Result {
  double mb_per_s = 0;
  double rtt_median_us = 0;
};

asio::awaitable<Result> run_one(LanePair& bulk, LanePair* ping, std::size_t payload, std::size_t count) {
  CipherPair keys;
  const auto frame = kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_FILE_CHUNK,
                                                           std::vector<std::uint8_t>(payload, 0x5A));
  bool done = false;
  const auto start = Clock::now();
  std::vector<double> rtts;
  if (ping) {
    rtts = co_await (write_frames(*bulk.a, *keys.sender, frame, count) &&
                     read_frames(*bulk.b, bulk.b_pending, keys.receiver, count, done) && ping_until(*ping, done));
  } else {
    co_await (write_frames(*bulk.a, *keys.sender, frame, count) &&
              read_frames(*bulk.b, bulk.b_pending, keys.receiver, count, done));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result result;
  result.mb_per_s = static_cast<double>(payload * count) / 1e6 / seconds;
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    result.rtt_median_us = rtts[rtts.size() / 2];
  }
  co_return result;
}

}  // namespace

int main() {
  kavlud::Runtime runtime(kavlud::RuntimeOptions{.worker_threads = 4});
  kavlud::test_service::TestRelayNode node;
  std::printf("%-8s %14s %14s %7s %18s\n", "frame", "relay MB/s", "plain MB/s", "ratio", "relay RTT median");
  const std::pair<std::size_t, std::size_t> sizes[] = {{1'024, 20'000}, {65'536, 2'000}, {1'048'576, 200}};
  for (const auto& [payload, count] : sizes) {
    const std::string session = "bench-" + std::to_string(payload);
    auto relayed = runtime.block_on(relay_pair(node.port(), session, "file-0"));
    auto ping = runtime.block_on(relay_pair(node.port(), session, "video-0"));
    auto plain = runtime.block_on(plain_pair());
    const Result through_relay = runtime.block_on(run_one(relayed, &ping, payload, count));
    const Result direct = runtime.block_on(run_one(plain, nullptr, payload, count));
    std::printf("%-8zu %14.1f %14.1f %7.2f %15.1f us\n", payload, through_relay.mb_per_s, direct.mb_per_s,
                through_relay.mb_per_s / direct.mb_per_s, through_relay.rtt_median_us);
  }
  return 0;
}
