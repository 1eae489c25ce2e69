#pragma once
// The accept loop of the host's LAN listeners, fair under load: the
// transport's accept loop (hellos read concurrently, each within a short
// limit; the connections not yet through their hello capped in all and per
// source address, the oldest of them dropped at a cap) with the listener's
// own bounds.

#include "transport/direct_lanes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace kavlud::parallel_transport {

struct LanAdmissionLimits {
  // From the accept to the hello's line feed.
  std::chrono::milliseconds hello_timeout{3'000};
  // Connections still reading their hello, in all and from one address.
  std::size_t pending = 64;
  std::size_t pending_per_source = transport::kPendingLanesPerSource;
};

// start_p2p_accept_loop (the stop handle with its owner token, 32 admitted
// lanes waiting at most) with these bounds in place of the rules' own.
[[nodiscard]] transport::P2pListenerHandle start_lan_accept_loop(const boost::asio::any_io_executor& executor,
                                                                 boost::asio::ip::tcp::acceptor listener,
                                                                 transport::P2pAcceptRules rules,
                                                                 LanAdmissionLimits limits = {});

}  // namespace kavlud::parallel_transport
