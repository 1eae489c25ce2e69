// The address the host offers for direct connections: the route probe's.
//
// Built a second time with KAVLUD_TEST_LAN_ADDRESS_SETTING as an object that
// the whole-program tests' copies of the program link ahead of
// kavlud_transport: those copies offer the IPv4 address named by
// KAVLUD_TEST_LAN_ADDRESS instead (the loopback address, where both agents
// share one machine). The release program never reads this variable.

#include "transport/lane_socket.hpp"

#ifdef KAVLUD_TEST_LAN_ADDRESS_SETTING
#include <arpa/inet.h>

#include <cstdlib>
#endif

namespace kavlud::transport {

std::vector<std::string> advertised_lan_addresses() {
#ifdef KAVLUD_TEST_LAN_ADDRESS_SETTING
  // Only a dotted-quad IPv4 literal; anything else leaves the probe's.
  if (const char* text = std::getenv("KAVLUD_TEST_LAN_ADDRESS"); text != nullptr && *text != '\0') {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text, &parsed) == 1) return {std::string(text)};
  }
#endif
  return local_ipv4_address();
}

}  // namespace kavlud::transport
