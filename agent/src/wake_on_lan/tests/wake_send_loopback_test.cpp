// Wake packets sent to UDP sockets that the test opens on 127.0.0.1; nothing
// is broadcast.
#include "wake_on_lan/wake_on_lan.hpp"

#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavlud::wake_on_lan {
namespace {

class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  ~UdpSink() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Every datagram that is already waiting.
  std::vector<std::vector<std::uint8_t>> drain() const {
    std::vector<std::vector<std::uint8_t>> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      std::vector<std::uint8_t> buffer(2048);
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0) break;
      buffer.resize(static_cast<std::size_t>(got));
      out.push_back(std::move(buffer));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class WakeSend : public ::testing::Test {
 protected:
  WakeSendOptions options() const {
    WakeSendOptions o;
    o.destination = boost::asio::ip::address_v4::loopback();
    o.ports = {first.port(), second.port()};
    o.pass_pause = std::chrono::milliseconds(1);
    return o;
  }
  static records::WakeRequest request(std::string id, std::vector<std::string> macs) {
    records::WakeRequest r;
    r.id = std::move(id);
    r.target_kavlud_id = "123456789";
    r.mac_addresses = std::move(macs);
    return r;
  }

  Runtime runtime{RuntimeOptions{2, 2}};
  UdpSink first;
  UdpSink second;
};

TEST_F(WakeSend, ThreePassesToBothPortsPerValidAddress) {
  auto sent = runtime.block_on(send_wake_request(request("w1", {"aa:bb:cc:dd:ee:ff", "not-a-mac"}), options()));
  ASSERT_TRUE(sent) << sent.error();
  const auto expected = build_magic_packets("aa:bb:cc:dd:ee:ff").value();
  for (const UdpSink* sink : {&first, &second}) {
    const auto got = sink->drain();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& datagram : got) EXPECT_EQ(datagram, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  }
}

TEST_F(WakeSend, RepeatedAddressesGiveRepeatedPackets) {
  ASSERT_TRUE(runtime.block_on(send_wake_request(request("w1", {"02:00:00:00:00:01", "02-00-00-00-00-01"}), options())));
  EXPECT_EQ(first.drain().size(), 6u);
  EXPECT_EQ(second.drain().size(), 6u);
}

TEST_F(WakeSend, NoValidAddressIsAnError) {
  auto sent = runtime.block_on(send_wake_request(request("w1", {"ff:ff:ff:ff:ff:ff"}), options()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "wake request contains no valid MAC addresses");
}

TEST_F(WakeSend, ServeSkipsRecentIdsAndReportsFailures) {
  RecentWakeRequests recent;
  ::testing::internal::CaptureStderr();
  runtime.block_on(serve_wake_requests(
      {request("w1", {"02:00:00:00:00:01"}), request("w2", {}), request("w1", {"02:00:00:00:00:01"})}, recent,
      options()));
  // Served again later, both are still remembered, the failed one too.
  runtime.block_on(serve_wake_requests({request("w1", {"02:00:00:00:00:01"}), request("w2", {})}, recent, options()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.drain().size(), 3u);
  EXPECT_EQ(log,
            "kavlud-agent: Wake-on-LAN request w2 for 123456789 failed: wake request contains no valid MAC "
            "addresses\n");
}

}  // namespace
}  // namespace kavlud::wake_on_lan
