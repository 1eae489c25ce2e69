#pragma once
// The loops that run one open lane: the file-lane writer, the host's video
// lane loop and the viewer's video lane loop, plus the back-off wait.
//
// Each loop runs as branches on the lane task's strand: a stop watcher, a
// queue writer, a reader and a 5-second ticker; the first branch to finish
// ends the connection and the rest are cancelled. Sealing and writing a frame
// happen together under the lane's write lock, so frames leave in the order
// of their counters and the receiver's strict counter check holds.

#include "common/async_mutex.hpp"
#include "common/watch.hpp"
#include "transport/lane_limits.hpp"
#include "transport/lane_stream.hpp"
#include "transport/lane_tables.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavlud::transport {

// The session's traffic counters as the lanes see them.
class LaneTrafficMetrics : public LaneReadMetrics {
 public:
  virtual void add_transport_bytes_sent(std::uint64_t bytes) = 0;
};

// The file-transfer side's handle_file_chunk_frame: (session ID, payload).
using FileChunkHandler = std::function<void(const std::string& session, std::vector<std::uint8_t> payload)>;

enum class LaneEnd : std::uint8_t { reconnect, end };

inline constexpr std::array<std::uint8_t, 5> kKeepAliveFrame{14, 0, 0, 0, 0};

// Sleeps backoff_delay(attempt) unless the stop signal comes first; true to
// try again, false when stopped.
[[nodiscard]] boost::asio::awaitable<bool> relay_lane_backoff(StopReceiver& stop, std::uint32_t attempt,
                                                              LaneLimits limits = {});

struct FileLaneInputs {
  std::shared_ptr<FileLaneTable> table;
  std::shared_ptr<LaneTrafficMetrics> metrics;  // may be null
  FileChunkHandler on_chunk;                    // may be empty
  std::string session;
  LaneLimits limits;
};

// Runs one file lane connection: registers a 64-frame queue at `index`,
// writes a keep-alive at once, then queued frames and keep-alives, hands
// type-9 frames to on_chunk,
// ends on stop, failure or silence. Reconnect when the stop value is false.
[[nodiscard]] boost::asio::awaitable<LaneEnd> relay_lane_writer(OpenedLane lane,
                                                                std::shared_ptr<core::RelayCipher> cipher,
                                                                unsigned index, const FileLaneInputs& inputs,
                                                                StopReceiver stop);

// The host's video lane connection: a 1-frame queue in the video table at
// `index`; what the viewer sends (keep-alives) is opened and counted, and
// only frames that open count as heard. Used by relay and direct video
// lanes alike.
struct HostVideoLaneInputs {
  std::shared_ptr<VideoLaneTable> table;
  std::shared_ptr<LaneTrafficMetrics> metrics;  // may be null
  LaneLimits limits;
};
[[nodiscard]] boost::asio::awaitable<LaneEnd> run_host_video_connection(OpenedLane lane,
                                                                        std::shared_ptr<core::RelayCipher> cipher,
                                                                        unsigned index,
                                                                        const HostVideoLaneInputs& inputs,
                                                                        StopReceiver stop);

// The viewer's video lane connection: a keep-alive at once, then type-1
// payloads go to the video queue (waiting for room), other types are dropped; a change of `reconnect` ends
// it with reconnect, its senders gone or the queue gone with end.
struct ViewerVideoLaneInputs {
  std::shared_ptr<ViewerVideoQueueSlot> video_queue;
  std::shared_ptr<LaneTrafficMetrics> metrics;  // may be null
  LaneLimits limits;
};
[[nodiscard]] boost::asio::awaitable<LaneEnd> run_viewer_video_connection(OpenedLane lane,
                                                                          std::shared_ptr<core::RelayCipher> cipher,
                                                                          const ViewerVideoLaneInputs& inputs,
                                                                          WatchReceiver<std::uint64_t>& reconnect,
                                                                          StopReceiver stop);

}  // namespace kavlud::transport
