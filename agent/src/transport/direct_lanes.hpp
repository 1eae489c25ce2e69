#pragma once
// The host end of direct LAN lanes: the listener, its accept loop and the
// host's tasks for accepted file and video lanes.

#include "common/channel.hpp"
#include "common/watch.hpp"
#include "transport/host_lane_gate.hpp"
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

// Binds 0.0.0.0 on a port the system picks; advertises
// advertised_lan_addresses().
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
// Admission is fair under load: every hello is read on its own within
// limits.hello_timeout, and the connections still in their hello are capped
// in all (`pending`) and per source address (`pending_per_source`); at a cap
// the oldest of them is closed to make room, so a flood of silent or slow
// peers can neither keep the viewer out nor use up the descriptors.
// One viewer opens its control lane and twelve lanes beside it at once, all
// from one address, so the per-source cap leaves room for all of them.
inline constexpr std::size_t kPendingLanesPerSource = 16;
struct P2pAcceptRules {
  std::string session;
  std::optional<std::string> viewer_device;
  LaneLimits limits;
  std::size_t pending = 64;
  std::size_t pending_per_source = kPendingLanesPerSource;
};

[[nodiscard]] P2pListenerHandle start_p2p_accept_loop(const boost::asio::any_io_executor& executor,
                                                      boost::asio::ip::tcp::acceptor listener, P2pAcceptRules rules);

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
  // The session's bound on unproven lanes and keyframe requests; one per
  // session, shared by all its accepted lanes (null: a bound of its own).
  std::shared_ptr<HostLaneGate> gate;
};

// A lane whose first frame has already opened with its lane cipher: that
// cipher (its counters moved on), the frame, and what was read past it.
struct ProvenLane {
  std::shared_ptr<core::RelayCipher> cipher;
  RelayFrame first;
  std::vector<std::uint8_t> pending;
};

// file-N: one relay_lane_writer run; video-N: a keyframe request to the
// capture, then the host video loop. Other names: the socket is closed. A
// hello proves nothing: a lane joins its table only once its first frame
// opens with its lane cipher within limits.proof (unless `proven` says it
// did), so a lane of anyone without the session keys never displaces the
// viewer's; until then it holds a place in the gate, and nothing else.
void start_p2p_host_lanes(const boost::asio::any_io_executor& executor, AcceptedLane lane,
                          const HostDirectLaneInputs& inputs, std::optional<ProvenLane> proven = std::nullopt);

}  // namespace kavlud::transport
