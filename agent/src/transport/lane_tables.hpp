#pragma once
// Per session, the senders of the open file lanes and of the host's video
// lanes by lane number, and the viewer's video queue slot.

#include "common/channel.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::transport {

// The outgoing queue of one lane carries built relay frames (plaintext); the
// lane seals each one as it writes it. Compared by identity of the pointer.
using LaneFrameSender = Sender<RelayFrameBytes>;
using LaneSenderPtr = std::shared_ptr<LaneFrameSender>;

inline constexpr std::size_t kFileLaneQueueFrames = 64;
inline constexpr std::size_t kVideoLaneQueueFrames = 1;
inline constexpr std::size_t kViewerVideoQueuePackets = 4;

struct FileLaneTable {
  std::mutex mutex;
  std::array<LaneSenderPtr, kFileLaneCount> lanes;  // guarded by `mutex`
  std::atomic<std::uint64_t> next_lane{0};
  std::atomic<std::uint64_t> generation{0};
};

void register_file_lane(FileLaneTable& table, std::size_t index, LaneSenderPtr sender);
void unregister_file_lane(FileLaneTable& table, std::size_t index, const LaneSenderPtr& sender);
void reset_file_lanes(FileLaneTable& table);

inline constexpr std::string_view kFileLanesNotReady = "File transport lanes are not ready";

// One file chunk (a built relay frame) onto the next lane that takes it
// without waiting; a full lane is skipped, a closed one removed. Waits 1 ms and
// tries again while some lane is full.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_on_file_lanes(FileLaneTable& table,
                                                                                          RelayFrameBytes frame);

struct VideoLaneTable {
  std::mutex mutex;
  std::array<LaneSenderPtr, kVideoLaneCount> lanes;  // guarded by `mutex`
};

void set_video_lane(VideoLaneTable& table, std::size_t index, LaneSenderPtr sender);
void clear_video_lane(VideoLaneTable& table, std::size_t index, const LaneSenderPtr& sender);
void clear_video_lanes(VideoLaneTable& table);

// The viewer's video queue: whole packets (payloads of type-1 frames).
using ViewerVideoSender = Sender<std::vector<std::uint8_t>>;
struct ViewerVideoQueueSlot {
  std::mutex mutex;
  std::optional<ViewerVideoSender> sender;  // guarded by `mutex`
};

// Takes another sender from the slot and sends, waiting for room. False when
// the slot is empty or the queue's receiver is gone.
[[nodiscard]] boost::asio::awaitable<bool> deliver_viewer_video_frame(ViewerVideoQueueSlot& slot,
                                                                      std::vector<std::uint8_t> payload);

// The lane number N of "file-N" (0..7) or "video-N" (0..3).
[[nodiscard]] std::optional<unsigned> file_lane_index(std::string_view lane) noexcept;
[[nodiscard]] std::optional<unsigned> video_lane_index(std::string_view lane) noexcept;

}  // namespace kavlud::transport
