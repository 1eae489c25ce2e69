#pragma once
// The host end of direct LAN lanes: the listener, its accept loop and the
// host's tasks for accepted file and video lanes.

#include "common/channel.hpp"
#include "common/watch.hpp"
#include "transport/lane_run.hpp"
#include "transport/lane_tasks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::transport {

inline constexpr std::size_t kAcceptedLaneCapacity = 32;

struct P2pListenerOffer {
  boost::asio::ip::tcp::acceptor listener;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // never empty
};

// Binds 0.0.0.0 on a port the system picks; advertises local_ipv4_address().
// `addresses` replaces the route probe (tests).
[[nodiscard]] std::expected<P2pListenerOffer, std::string> open_p2p_listener(
    const boost::asio::any_io_executor& executor, std::optional<std::vector<std::string>> addresses = std::nullopt);

struct AcceptedLane {
  boost::asio::ip::tcp::socket stream;
  std::string lane;
  std::string device;
};

// Sets the stop value to true when dropped, so a dropped handle ends the loop.
class P2pListenerStop {
 public:
  P2pListenerStop(StopSender stop, std::uint64_t owner_token)
      : stop_value_(std::move(stop)), owner_token_(owner_token) {}
  P2pListenerStop(P2pListenerStop&&) noexcept = default;
  P2pListenerStop& operator=(P2pListenerStop&&) noexcept = default;
  ~P2pListenerStop() { fire(); }
  void fire() {
    if (stop_value_) stop_value_.set(true);
  }
  [[nodiscard]] std::uint64_t owner_token() const noexcept { return owner_token_; }

 private:
  StopSender stop_value_;
  std::uint64_t owner_token_ = 0;
};

struct P2pListenerHandle {
  P2pListenerStop stop_handle;
  Receiver<AcceptedLane> accepted_lanes;
};

// Who may open lanes: the session's lane session ID and, when known, the
// device ID of the session's viewer (hellos of any other device are closed).
// `max_hellos_at_once` bounds the connections being admitted together (hello
// read and handover); at the bound the loop accepts nothing more until one of
// them is done, so a flood of silent peers cannot use up the descriptors.
struct P2pAcceptRules {
  std::string session;
  std::optional<std::string> viewer_device;
  LaneLimits limits;
  std::size_t max_hellos_at_once = kAcceptedLaneCapacity;
};

[[nodiscard]] P2pListenerHandle start_p2p_accept_loop(const boost::asio::any_io_executor& executor,
                                                      boost::asio::ip::tcp::acceptor listener, P2pAcceptRules rules);

// Hellos are read concurrently, each within limits.hello_timeout, so one
// slow peer does not hold up the others; at most rules.max_hellos_at_once
// at a time.
boost::asio::awaitable<void> run_p2p_accept_loop(boost::asio::ip::tcp::acceptor listener, P2pAcceptRules rules,
                                                 StopReceiver stop, Sender<AcceptedLane> lanes);

struct HostDirectLaneInputs {
  std::shared_ptr<FileLaneTable> files;
  std::shared_ptr<VideoLaneTable> video;
  std::shared_ptr<core::RelayCipher> session_keys;
  std::shared_ptr<LaneTrafficMetrics> metrics;  // may be null
  FileChunkHandler on_chunk;
  CaptureSignals capture;
  std::string session;
  StopReceiver stop;
  LaneLimits limits;
};

// file-N: one relay_lane_writer run; video-N: the host video loop, then a
// keyframe request to the capture. Other names: the socket is closed.
void start_p2p_host_lanes(const boost::asio::any_io_executor& executor, AcceptedLane lane,
                          const HostDirectLaneInputs& inputs);

}  // namespace kavlud::transport
