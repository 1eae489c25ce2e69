#pragma once
// The accept loop of the host's LAN listeners, fair under load: hellos are
// read concurrently, each within a short limit; the connections not yet
// through their hello are capped in all and per source address, and at a
// cap the oldest of them is dropped to make room, so a flood of silent or
// slow peers cannot keep the session's viewer out.

#include "transport/direct_lanes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace kavlud::parallel_transport {

struct LanAdmissionLimits {
  // From the accept to the hello's line feed.
  std::chrono::milliseconds hello_timeout{3'000};
  // Connections still reading their hello, in all and from one address.
  std::size_t pending = 64;
  std::size_t pending_per_source = 8;
};

// start_p2p_accept_loop's contract (the stop handle with its owner token,
// 32 admitted lanes waiting at most) with the fair admission above.
// `rules.limits` is not used: `limits` bounds the hello.
[[nodiscard]] transport::P2pListenerHandle start_lan_accept_loop(const boost::asio::any_io_executor& executor,
                                                      boost::asio::ip::tcp::acceptor listener, transport::P2pAcceptRules rules,
                                                      LanAdmissionLimits limits = {});

}  // namespace kavlud::parallel_transport
