#include "parallel_transport/lan_accept.hpp"

namespace kavlud::parallel_transport {

transport::P2pListenerHandle start_lan_accept_loop(const boost::asio::any_io_executor& executor,
                                                   boost::asio::ip::tcp::acceptor listener,
                                                   transport::P2pAcceptRules rules, LanAdmissionLimits limits) {
  rules.limits.hello_timeout = limits.hello_timeout;
  rules.pending = limits.pending;
  rules.pending_per_source = limits.pending_per_source;
  return transport::start_p2p_accept_loop(executor, std::move(listener), std::move(rules));
}

}  // namespace kavlud::parallel_transport
