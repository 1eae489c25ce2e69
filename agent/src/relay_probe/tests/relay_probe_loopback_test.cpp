#include "relay_probe/relay_probe.hpp"

#include "common/tests/test_time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

namespace kavlud::relay_probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

records::RelayCandidate candidate(std::string id, std::uint16_t port, bool tls) {
  records::RelayCandidate c;
  c.id = std::move(id);
  c.name = "local";
  c.region = "here";
  c.tcp_host = "127.0.0.1";
  c.tcp_port = port;
  c.tcp_tls = tls;
  return c;
}

// A listener on 127.0.0.1 that accepts connections on its own thread and
// counts the bytes its peers sent before closing.
class Listener {
 public:
  Listener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket peer(io_);
        boost::system::error_code ec;
        acceptor_.accept(peer, ec);
        if (ec || stopping_) return;
        ++accepted_;
        char buffer[512];
        while (true) {
          const std::size_t n = peer.read_some(asio::buffer(buffer), ec);
          if (ec) break;
          bytes_ += n;
        }
      }
    });
  }
  ~Listener() {
    stopping_ = true;
    // Wake the accept with one last connection of our own.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(RelayProbeLoopback, MeasuresAListenerWithPlainConnectsEvenForTls) {
  Runtime runtime;
  Listener listener;
  const auto m = runtime.block_on(probe_relay_candidate(runtime, candidate("local", listener.port(), true)));
  EXPECT_EQ(m.relay_node_id, "local");
  ASSERT_TRUE(m.rtt_ms.has_value());
  EXPECT_GE(*m.rtt_ms, 1u);
  EXPECT_LE(*m.rtt_ms, 800u);
  // Wait for the listener to see all three connections end.
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return listener.accepted_ >= 3; }));
  EXPECT_EQ(listener.accepted_, 3);
  EXPECT_EQ(listener.bytes_, 0u) << "no TLS hello or anything else is sent";
}

TEST(RelayProbeLoopback, RefusedPortHasNoValueAndEntersTheResultSorted) {
  Runtime runtime;
  Listener listener;
  RelayProbeCache cache;
  const auto got = runtime.block_on(cache.measure(
      {candidate("z-closed", closed_port(), false), candidate("a-open", listener.port(), false)},
      default_relay_probe_deps(runtime)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].relay_node_id, "a-open");
  EXPECT_TRUE(got[0].rtt_ms.has_value());
  EXPECT_EQ(got[1].relay_node_id, "z-closed");
  EXPECT_FALSE(got[1].rtt_ms.has_value());
}

}  // namespace
}  // namespace kavlud::relay_probe
