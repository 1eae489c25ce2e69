#include "transport/lane_socket.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kavlud::transport {
namespace {

// The system probe, pointed at the loopback address: the route leaves
// through 127.0.0.1, which a viewer could never reach.
TEST(LocalRouteProbe, LoopbackRouteGivesTheLoopbackAddressAndNoOffer) {
  const RouteProbeTarget loopback{"127.0.0.1", 9};
  const auto probed = probe_local_route(loopback);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_TRUE(local_ipv4_address([&] { return probe_local_route(loopback); }).empty());
}

}  // namespace
}  // namespace kavlud::transport
