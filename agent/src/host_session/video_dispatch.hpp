#pragma once
// The host's video lanes as the capture writer uses them. Full-frame tile
// batches of 2 to 4 vertical strips go out in parallel, strip i as its own
// "RVFF" fragment on lane i, all or nothing; other whole packets go on one
// lane, chosen round robin, passing to the next lane when one is busy;
// partial-update batches never use the video lanes. Whatever the lanes do not
// take the writer sends on the control connection, split with
// split_tile_batch when one relay frame cannot hold it.
//
// Nothing here waits: each lane queue holds one frame, so "not sent" is the
// normal answer while every lane is still busy with an earlier frame.

#include "transport/bridge_queue.hpp"
#include "transport/lane_tables.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavlud::host_session {

enum class VideoDispatchStatus : std::uint8_t {
  not_sent = 0,            // no video lane took it: send it another way or drop it
  sent = 1,                // sent; the packet carries no frame id
  sent_with_frame_id = 2,  // sent; `frame_id` is the packet's
};

struct VideoDispatchResult {
  VideoDispatchStatus status = VideoDispatchStatus::not_sent;
  std::uint32_t frame_id = 0;  // meaningful with sent_with_frame_id only

  friend bool operator==(const VideoDispatchResult&, const VideoDispatchResult&) = default;
};

// Advanced by one for every frame that takes the single-lane path, so that
// successive (and concurrent) frames start on different lanes. One per
// session, beside its VideoLaneTable.
using VideoLaneRoundRobin = std::atomic<std::uint64_t>;

// Offers one prepared type-1 relay frame to the video lanes. A lane found
// closed on the single-lane path is removed from the table (only while its
// entry still holds that sender); the fan-out leaves the table alone.
[[nodiscard]] VideoDispatchResult dispatch_video_frame(transport::VideoLaneTable& table,
                                                       VideoLaneRoundRobin& round_robin,
                                                       std::span<const std::uint8_t> frame);

// For the control connection: a type-1 frame carrying a full-frame tile batch
// as it is when it fits one relay frame, otherwise one fragment frame per
// tile in tile order. Nothing for any other frame, for a batch that does not
// parse or has fewer than 2 tiles, or when a fragment would not fit.
[[nodiscard]] std::optional<std::vector<transport::RelayFrameBytes>> split_tile_batch(
    std::span<const std::uint8_t> frame);

}  // namespace kavlud::host_session
