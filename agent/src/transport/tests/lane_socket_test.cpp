#include "transport/lane_socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavlud::transport {
namespace {

int get_int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

class TcpSocket {
 public:
  TcpSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(TuneLaneSocket, VideoAndControlLanesGetLargeBuffersFileLanesKeepDefaults) {
  TcpSocket reference;
  ASSERT_GE(reference.fd(), 0);
  const int default_send = get_int_option(reference.fd(), SOL_SOCKET, SO_SNDBUF);
  const int default_receive = get_int_option(reference.fd(), SOL_SOCKET, SO_RCVBUF);

  for (const char* lane : {"control", "video-0", "video-3"}) {
    TcpSocket socket;
    ASSERT_GE(socket.fd(), 0);
    tune_lane_socket(socket.fd(), lane);
    EXPECT_EQ(get_int_option(socket.fd(), IPPROTO_TCP, TCP_NODELAY), 1) << lane;
    // Linux reports twice the size it was asked for (its bookkeeping share),
    // capped by the system's limits; either way the buffers moved.
    EXPECT_NE(get_int_option(socket.fd(), SOL_SOCKET, SO_SNDBUF), default_send) << lane;
    EXPECT_NE(get_int_option(socket.fd(), SOL_SOCKET, SO_RCVBUF), default_receive) << lane;
  }
  for (const char* lane : {"file-3", "file-0"}) {
    TcpSocket socket;
    tune_lane_socket(socket.fd(), lane);
    EXPECT_EQ(get_int_option(socket.fd(), IPPROTO_TCP, TCP_NODELAY), 1) << lane;
    EXPECT_EQ(get_int_option(socket.fd(), SOL_SOCKET, SO_SNDBUF), default_send) << lane;
    EXPECT_EQ(get_int_option(socket.fd(), SOL_SOCKET, SO_RCVBUF), default_receive) << lane;
  }
}

TEST(TuneLaneSocket, IgnoresAHandleThatIsNoSocket) {
  tune_lane_socket(-1, "control");  // every option fails; nothing is raised
  SUCCEED();
}

TEST(LocalIpv4Address, KeepsOnlyAddressesAViewerCanReach) {
  using Octets = std::array<std::uint8_t, 4>;
  struct Case {
    std::optional<Octets> probed;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Octets{192, 168, 1, 20}, {"192.168.1.20"}},
      {Octets{10, 0, 0, 1}, {"10.0.0.1"}},
      {Octets{169, 253, 255, 255}, {"169.253.255.255"}},
      {Octets{169, 255, 0, 1}, {"169.255.0.1"}},
      {Octets{126, 255, 255, 255}, {"126.255.255.255"}},
      {Octets{127, 0, 0, 1}, {}},
      {Octets{127, 1, 2, 3}, {}},
      {Octets{169, 254, 0, 1}, {}},
      {Octets{169, 254, 255, 255}, {}},
      {std::nullopt, {}},  // any failure, an IPv6 local address included
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_ipv4_address([&] { return c.probed; }), c.expected);
  }
}

TEST(LocalIpv4Address, AProbeThatThrowsOrIsMissingGivesNothing) {
  EXPECT_TRUE(local_ipv4_address([]() -> std::optional<std::array<std::uint8_t, 4>> {
                throw std::runtime_error("no route");
              }).empty());
  EXPECT_TRUE(local_ipv4_address(LocalRouteProbe{}).empty());
}

TEST(LocalIpv4Address, ProbeRefusesATargetThatIsNoIpv4Literal) {
  EXPECT_FALSE(probe_local_route(RouteProbeTarget{"not-an-address", 80}));
  EXPECT_FALSE(probe_local_route(RouteProbeTarget{"::1", 80}));
}

}  // namespace
}  // namespace kavlud::transport
