#include "transport/lane_socket.hpp"

#include "transport/lane.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kavlud::transport {
namespace {

void set_int_option(int socket, int level, int name, int value) noexcept {
  (void)::setsockopt(socket, level, name, &value, sizeof value);
}

// Closes the descriptor when the probe returns, whichever way.
class FdCloser {
 public:
  explicit FdCloser(int fd) noexcept : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

void tune_lane_socket(int socket, std::string_view lane) noexcept {
  set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  if (lane == kControlLane || lane.starts_with(kVideoLanePrefix)) {
    set_int_option(socket, SOL_SOCKET, SO_SNDBUF, kLaneSocketBufferBytes);
    set_int_option(socket, SOL_SOCKET, SO_RCVBUF, kLaneSocketBufferBytes);
  }
}

std::optional<std::array<std::uint8_t, 4>> probe_local_route(const RouteProbeTarget& target) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.ipv4.c_str(), &destination.sin_addr) != 1) return std::nullopt;

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const FdCloser closer(fd);

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) return std::nullopt;

  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  sockaddr_in local_v4{};
  std::memcpy(&local_v4, &local, sizeof local_v4);
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &local_v4.sin_addr.s_addr, octets.size());  // network order
  return octets;
}

std::vector<std::string> local_ipv4_address(const LocalRouteProbe& probe) {
  std::optional<std::array<std::uint8_t, 4>> address;
  try {
    if (probe) address = probe();
  } catch (...) {
    address.reset();  // a probe that fails in any way means no address
  }
  if (!address) return {};
  const auto& octets = *address;
  if (octets[0] == 127) return {};
  if (octets[0] == 169 && octets[1] == 254) return {};
  return {std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
          std::to_string(octets[3])};
}

std::vector<std::string> local_ipv4_address() {
  return local_ipv4_address([] { return probe_local_route(); });
}

}  // namespace kavlud::transport
