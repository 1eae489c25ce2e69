// Sealed relay frames through the test relay node on loopback, next to two
// anchors in the same program: a sealed forwarding hop written here (a
// sender that seals into one kept buffer, a hop thread that forwards 64 KiB
// reads, a receiver that opens into kept buffers; blocking sockets, no
// lane code) and the lanes' own writer and reader over a plain loopback TCP
// pair without a hop. Also the round trip of a small frame on a second lane
// while the bulk runs again, and the heap allocations per frame of the relay
// run without it (all of them, and in brackets those of 64 KiB or more).
//
// Run: build-<dir>/bench/kavlud_bench_relay_loopback

#include "common/runtime.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_socket.hpp"

#include "relay_node.hpp"

#include "allocation_counter.hpp"
#include "kavlud/core/crypto/relay_cipher.hpp"
#include "transport/sealed_frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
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
  double allocations_per_frame = 0;
  double large_allocations_per_frame = 0;
};

// The anchor: sender -> hop -> receiver over loopback, each on a thread of
// its own with blocking sockets. Sealing and opening are the lanes' own
// (encrypt_relay_frame / decrypt_relay_frame into kept buffers), so the
// difference to the relay run is the lane code and the relay node.
// Without `hop` the sender writes to the receiver directly: the anchor of the
// lanes over a plain pair.
double sealed_anchor(std::size_t payload, std::size_t count, bool hop) {
  using asio::ip::tcp;
  asio::io_context io;
  const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  tcp::acceptor acceptor(io, any);
  tcp::socket sender(io), hop_in(io), hop_out(io), receiver(io);
  if (hop) {
    sender.connect(acceptor.local_endpoint());
    hop_in = acceptor.accept();
    receiver.connect(acceptor.local_endpoint());
    hop_out = acceptor.accept();
  } else {
    sender.connect(acceptor.local_endpoint());
    receiver = acceptor.accept();
  }
  for (tcp::socket* s : {&sender, &hop_in, &hop_out, &receiver})
    if (s->is_open()) kavlud::transport::tune_lane_socket(s->native_handle(), "file-0");

  CipherPair keys;
  const auto frame = kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_FILE_CHUNK,
                                                           std::vector<std::uint8_t>(payload, 0x5A));
  const auto start = Clock::now();
  std::thread send_thread([&] {
    kavlud::core::FrameBytes sealed;
    for (std::size_t i = 0; i < count; ++i) {
      kavlud::core::encrypt_relay_frame(*keys.sender, frame, sealed);
      asio::write(sender, asio::buffer(sealed.data(), sealed.size()));
    }
    sender.shutdown(tcp::socket::shutdown_send);
  });
  std::thread hop_thread([&] {
    if (!hop) return;
    std::vector<std::uint8_t> block(kavlud::transport::kLaneReadBlock);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = hop_in.read_some(asio::buffer(block), ec);
      if (ec || n == 0) break;
      asio::write(hop_out, asio::buffer(block.data(), n));
    }
    hop_out.shutdown(tcp::socket::shutdown_send);
  });
  std::size_t opened = 0;
  {
    std::vector<std::uint8_t> pending;
    std::size_t held = 0;
    kavlud::core::FrameBytes plaintext;
    while (opened < count) {
      if (pending.size() < held + kavlud::transport::kLaneReadBlock) pending.resize(held + kavlud::transport::kLaneReadBlock);
      boost::system::error_code ec;
      const std::size_t n = receiver.read_some(asio::buffer(pending.data() + held, pending.size() - held), ec);
      if (ec || n == 0) break;
      held += n;
      std::size_t used = 0;
      for (;;) {
        const auto scan = kavlud::transport::scan_sealed_frame(std::span(pending.data() + used, held - used));
        if (scan.status != kavlud::transport::SealedFrameScan::Status::complete) break;
        if (!kavlud::core::decrypt_relay_frame(*keys.receiver, std::span(pending.data() + used, scan.wire_size),
                                               plaintext, nullptr)) {
          throw std::runtime_error("the hop's frame did not open");
        }
        used += scan.wire_size;
        ++opened;
      }
      std::copy(pending.begin() + static_cast<std::ptrdiff_t>(used),
                pending.begin() + static_cast<std::ptrdiff_t>(held), pending.begin());
      held -= used;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  send_thread.join();
  hop_thread.join();
  if (opened != count) throw std::runtime_error("the hop lost frames");
  return static_cast<double>(payload * count) / 1e6 / seconds;
}

asio::awaitable<Result> run_one(LanePair& bulk, LanePair* ping, std::size_t payload, std::size_t count) {
  CipherPair keys;
  const auto frame = kavlud::transport::encode_relay_frame(kavlud::transport::FRAME_FILE_CHUNK,
                                                           std::vector<std::uint8_t>(payload, 0x5A));
  bool done = false;
  const std::uint64_t allocations_before = kavlud::bench::allocations();
  const std::uint64_t large_before = kavlud::bench::large_allocations();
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
  // With a ping lane its frames are counted too.
  result.allocations_per_frame =
      static_cast<double>(kavlud::bench::allocations() - allocations_before) / static_cast<double>(count);
  result.large_allocations_per_frame =
      static_cast<double>(kavlud::bench::large_allocations() - large_before) / static_cast<double>(count);
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    result.rtt_median_us = rtts[rtts.size() / 2];
  }
  co_return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  kavlud::Runtime runtime(kavlud::RuntimeOptions{.worker_threads = 4});
  kavlud::test_service::TestRelayNode node;
  // relay: lanes through the test relay; hop: the sealed forwarding hop;
  // plain: lanes over a direct loopback pair; direct: the sealed anchor on
  // a direct pair; pinged: the relay run again while the second lane pings.
  // Each lane run and its anchor alternate for kRounds rounds, so a burst of
  // other load on the machine reaches both; throughputs and ratios are the
  // medians of the rounds, the ratios' lowest and highest in brackets.
  constexpr int kRounds = 5;
  std::printf("%-8s %10s %9s %6s %10s %10s %6s %10s %11s %13s %s\n", "frame", "relay MB/s", "hop MB/s", "ratio",
              "plain MB/s", "direct MB/s", "ratio", "pinged MB/s", "RTT median", "allocs/frame",
              "ratio ranges (relay, direct)");
  const std::pair<std::size_t, std::size_t> sizes[] = {{1'024, 20'000}, {65'536, 2'000}, {1'048'576, 200}};
  for (const auto& [payload, count] : sizes) {
    const std::string session = "bench-" + std::to_string(payload);
    auto relayed = runtime.block_on(relay_pair(node.port(), session, "file-0"));
    auto ping = runtime.block_on(relay_pair(node.port(), session, "video-0"));
    auto plain = runtime.block_on(plain_pair());
    std::vector<double> relay_rates, hop_rates, relay_ratios, plain_rates, direct_rates, plain_ratios;
    Result through_relay;
    for (int round = 0; round < kRounds; ++round) {
      // Throughput and allocations alone, as the anchors run.
      through_relay = runtime.block_on(run_one(relayed, nullptr, payload, count));
      const double hop = sealed_anchor(payload, count, true);
      const Result direct = runtime.block_on(run_one(plain, nullptr, payload, count));
      const double direct_anchor = sealed_anchor(payload, count, false);
      relay_rates.push_back(through_relay.mb_per_s);
      hop_rates.push_back(hop);
      relay_ratios.push_back(through_relay.mb_per_s / hop);
      plain_rates.push_back(direct.mb_per_s);
      direct_rates.push_back(direct_anchor);
      plain_ratios.push_back(direct.mb_per_s / direct_anchor);
    }
    // Then the round trips on the second lane while the bulk runs again.
    const Result with_ping = runtime.block_on(run_one(relayed, &ping, payload, count));
    std::printf("%-8zu %10.1f %9.1f %6.2f %10.1f %11.1f %6.2f %11.1f %8.1f us %6.1f (%.2f) %.2f-%.2f, %.2f-%.2f\n",
                payload, median(relay_rates), median(hop_rates), median(relay_ratios), median(plain_rates),
                median(direct_rates), median(plain_ratios), with_ping.mb_per_s, with_ping.rtt_median_us,
                through_relay.allocations_per_frame, through_relay.large_allocations_per_frame,
                *std::min_element(relay_ratios.begin(), relay_ratios.end()),
                *std::max_element(relay_ratios.begin(), relay_ratios.end()),
                *std::min_element(plain_ratios.begin(), plain_ratios.end()),
                *std::max_element(plain_ratios.begin(), plain_ratios.end()));
  }
  return 0;
}
