// The LAN listener's offered address: the route probe's in the release
// program whatever the environment holds; in the whole-program tests' copy
// (built with KAVLUD_TEST_LAN_ADDRESS_READ=1) the IPv4 literal that
// KAVLUD_TEST_LAN_ADDRESS names.

#include "transport/lane_socket.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifndef KAVLUD_TEST_LAN_ADDRESS_READ
#define KAVLUD_TEST_LAN_ADDRESS_READ 0
#endif

namespace kavlud::transport {
namespace {

TEST(AdvertisedLanAddresses, OnlyTheTestCopyTakesAnIpv4LiteralFromTheEnvironment) {
  const std::vector<std::string> probed = local_ipv4_address();
  const bool reads = KAVLUD_TEST_LAN_ADDRESS_READ != 0;
  struct Case {
    std::optional<std::string> value;  // none: unset
    std::vector<std::string> test_copy;
  };
  const std::vector<Case> cases = {
      {std::nullopt, probed},
      {"", probed},
      {"127.0.0.1", {"127.0.0.1"}},
      {"10.1.2.3", {"10.1.2.3"}},
      {"localhost", probed},
      {"127.0.0.1 ", probed},
      {"127.0.0.1,10.0.0.1", probed},
      {"::1", probed},
      {"1.2.3", probed},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("KAVLUD_TEST_LAN_ADDRESS", c.value->c_str(), 1);
    } else {
      ::unsetenv("KAVLUD_TEST_LAN_ADDRESS");
    }
    EXPECT_EQ(advertised_lan_addresses(), reads ? c.test_copy : probed) << c.value.value_or("(unset)");
  }
  ::unsetenv("KAVLUD_TEST_LAN_ADDRESS");
}

}  // namespace
}  // namespace kavlud::transport
