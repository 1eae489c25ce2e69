#pragma once
// Socket options of lane connections and the local address a host offers for
// direct connections. Plain functions without shared state.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::transport {

// Send and receive buffers of the control and video lanes, which carry video.
inline constexpr int kLaneSocketBufferBytes = 262'144;

// Turns TCP_NODELAY on and, for "control" and the "video-" lanes, sets
// SO_SNDBUF then SO_RCVBUF to kLaneSocketBufferBytes; file lanes keep the
// system's buffers. `socket` is a native TCP socket handle. Every failure is
// ignored: a lane without its options still works with the defaults.
void tune_lane_socket(int socket, std::string_view lane) noexcept;

// The IPv4 address the system would use on its route towards a destination,
// or nothing when it cannot tell or the local address is not IPv4.
using LocalRouteProbe = std::function<std::optional<std::array<std::uint8_t, 4>>()>;

// Where the system probe looks: a public resolver's address, used only to make
// the system choose a route. A UDP connect sends nothing.
struct RouteProbeTarget {
  std::string ipv4 = "8.8.8.8";
  std::uint16_t port = 80;
};

// A UDP socket bound to 0.0.0.0:0 and connected to `target`; its local
// address, or nothing on any failure (bind, connect, local address, an IPv6
// local address). The socket is closed in every case.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> probe_local_route(const RouteProbeTarget& target = {});

// The host's direct-connection address: empty, or one dotted-quad IPv4
// address that is neither loopback (127/8) nor link-local (169.254/16).
// Never fails; callers turn an empty list into their own message.
[[nodiscard]] std::vector<std::string> local_ipv4_address(const LocalRouteProbe& probe);
[[nodiscard]] std::vector<std::string> local_ipv4_address();

// What the host's LAN listener offers: local_ipv4_address() (the test copies
// of the program may offer another address, see lan_address_provider.cpp).
[[nodiscard]] std::vector<std::string> advertised_lan_addresses();

}  // namespace kavlud::transport
