// The host's LAN listener under attack on 127.0.0.1: floods of silent and
// slow connections must not keep the session's viewer out, and the
// connections the host holds for them stay bounded. Attackers connect from
// other loopback addresses (127.0.0.2, 127.0.0.3) as other machines would,
// and, in one case, from the viewer's own address.

#include "parallel_transport/lan_accept.hpp"

#include "common/runtime.hpp"
#include "common/tests/test_time.hpp"
#include "transport/direct_lanes.hpp"
#include "transport/lane.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace kavlud::parallel_transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kLaneSession = "relay-7";

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

tcp::socket connect_from(asio::io_context& io, const char* source, std::uint16_t port) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address_v4(source), 0});
  socket.connect({asio::ip::address_v4::loopback(), port});
  return socket;
}

// Whether the host has closed the connection (or written to it) by now;
// never waits.
bool answered_by_host(tcp::socket& socket) {
  char c = 0;
  const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

asio::awaitable<std::optional<transport::AcceptedLane>> next_lane(Receiver<transport::AcceptedLane>& lanes, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (lanes.receive() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

struct Attack {
  const char* name;
  const char* silent_source;
  const char* slow_source;
};

class LanAcceptAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(LanAcceptAttack, TheViewerGetsInWithinItsConnectWindow) {
  const Attack attack = GetParam();
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  auto offer = transport::open_p2p_listener(runtime.executor(), std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(offer) << offer.error();
  const std::uint16_t port = offer->port;
  const std::size_t before = open_descriptors();
  transport::P2pAcceptRules rules;
  rules.session = kLaneSession;
  rules.viewer_device = "dev-viewer";
  LanAdmissionLimits limits;  // the product's values
  transport::P2pListenerHandle handle = start_lan_accept_loop(runtime.executor(), std::move(offer->listener), rules, limits);

  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 500; ++i) silent.push_back(connect_from(io, attack.silent_source, port));
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 40; ++i) slow.push_back(connect_from(io, attack.slow_source, port));
  const std::string hello = transport::format_lane_hello(kLaneSession, "dev-viewer", "initiator", "control");
  std::atomic<bool> done{false};
  std::thread dripping([&] {
    // One byte a second on every slow connection, for as long as the test runs.
    for (std::size_t at = 0; !done.load() && at < hello.size(); ++at) {
      for (auto& s : slow) {
        boost::system::error_code ignored;
        asio::write(s, asio::buffer(&hello[at], 1), ignored);
      }
      for (int t = 0; t < 100 && !done.load(); ++t) std::this_thread::sleep_for(10ms);
    }
  });

  // The host holds at most its cap of connections in hello, not one per peer:
  // once it has gone through the flood, it has closed all but that many.
  std::vector<tcp::socket*> flood;
  for (auto& s : silent) flood.push_back(&s);
  for (auto& s : slow) flood.push_back(&s);
  std::vector<bool> seen_closed(flood.size(), false);
  std::size_t closed = 0;
  const auto until = std::chrono::steady_clock::now() + kavlud::testing::scaled(10s);
  while (closed + limits.pending < flood.size() && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!seen_closed[i] && answered_by_host(*flood[i])) {
        seen_closed[i] = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(closed + limits.pending, flood.size()) << "the host never went through the flood";
  const std::size_t held = open_descriptors() - before - silent.size() - slow.size();
  EXPECT_LE(held, limits.pending + 4) << "descriptors held by the listener";

  const auto start = std::chrono::steady_clock::now();
  tcp::socket viewer = connect_from(io, "127.0.0.1", port);
  asio::write(viewer, asio::buffer(hello));
  auto lane = runtime.block_on(next_lane(handle.accepted_lanes, 4000ms));
  const auto took = std::chrono::steady_clock::now() - start;
  done.store(true);
  dripping.join();
  ASSERT_TRUE(lane) << "the viewer was not admitted within 4 s";
  EXPECT_EQ(lane->lane, "control");
  EXPECT_EQ(lane->device, "dev-viewer");
  EXPECT_LT(took, 4s);
  std::cerr << attack.name << ": admitted after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  handle.stop_handle.fire();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, LanAcceptAttack,
    ::testing::Values(Attack{"other machines", "127.0.0.2", "127.0.0.3"},
                      Attack{"the viewer's own address", "127.0.0.1", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<Attack>& param) { return param.index == 0 ? "FromOtherAddresses" : "FromTheViewersAddress"; });

TEST(LanAccept, RefusedHellosAndStopsAreQuiet) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  auto offer = transport::open_p2p_listener(runtime.executor(), std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(offer);
  const std::uint16_t port = offer->port;
  transport::P2pAcceptRules rules;
  rules.session = kLaneSession;
  rules.viewer_device = "dev-viewer";
  LanAdmissionLimits limits;
  limits.hello_timeout = 200ms;
  transport::P2pListenerHandle handle = start_lan_accept_loop(runtime.executor(), std::move(offer->listener), rules, limits);
  asio::io_context io;
  const std::vector<std::string> refused{
      transport::format_lane_hello("other-session", "dev-viewer", "initiator", "control"),
      transport::format_lane_hello(kLaneSession, "dev-mallory", "initiator", "control"),
      transport::format_lane_hello(kLaneSession, "dev-viewer", "target", "control"),
      transport::format_lane_hello(kLaneSession, "dev-viewer", "initiator", "video-4"),
  };
  for (const std::string& line : refused) {
    tcp::socket s = connect_from(io, "127.0.0.2", port);
    asio::write(s, asio::buffer(line));
  }
  tcp::socket good = connect_from(io, "127.0.0.1", port);
  const std::string crlf = "KAVLUD/2 session=relay-7 device=dev-viewer role=initiator lane=video-3\r\n";
  asio::write(good, asio::buffer(crlf));
  auto lane = runtime.block_on(next_lane(handle.accepted_lanes, 2000ms));
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->lane, "video-3");
  EXPECT_FALSE(runtime.block_on(next_lane(handle.accepted_lanes, 300ms)));
  // A fired stop closes the port.
  handle.stop_handle.fire();
  EXPECT_TRUE(kavlud::testing::eventually_within([&] {
    tcp::socket late(io);
    boost::system::error_code error;
    late.connect({asio::ip::address_v4::loopback(), port}, error);
    return static_cast<bool>(error);
  }));
}

}  // namespace
}  // namespace kavlud::parallel_transport
