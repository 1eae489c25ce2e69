#include "host_session/video_dispatch.hpp"

#include "transport/frame.hpp"

#include <kavlud/core/video/packets.hpp>

#include <array>
#include <utility>

namespace kavlud::host_session {

namespace {

constexpr std::size_t kMinFanOutTiles = 2;
constexpr std::size_t kMaxFanOutTiles = transport::kVideoLaneCount;
constexpr std::size_t kMaxSplitTiles = 65'535;

using LaneList = std::array<transport::LaneSenderPtr, transport::kVideoLaneCount>;

LaneList copy_lanes(transport::VideoLaneTable& table) {
  std::lock_guard lock(table.mutex);
  return table.lanes;
}

// The type-1 frame around the "RVFF" fragment of tile `index`, or nothing
// when the fragment exceeds one relay payload.
std::optional<transport::RelayFrameBytes> fragment_frame(const core::TileBatch& batch, std::size_t index) {
  const std::vector<std::uint8_t> fragment =
      core::encode_tile_packet(batch.sequence, batch.frame_width, batch.frame_height, static_cast<std::uint16_t>(index),
                               static_cast<std::uint16_t>(batch.tiles.size()), batch.tiles[index]);
  if (fragment.size() > transport::kMaxRelayPayload) return std::nullopt;
  return transport::encode_relay_frame(transport::FRAME_VIDEO, fragment);
}

// Strip i on lane i, every strip reserved before any is sent.
VideoDispatchResult fan_out(transport::VideoLaneTable& table, const core::TileBatch& batch) {
  const LaneList lanes = copy_lanes(table);
  struct Reserved {
    SendPermit<transport::RelayFrameBytes> permit;
    transport::RelayFrameBytes frame;
  };
  std::vector<Reserved> reserved;
  reserved.reserve(batch.tiles.size());
  for (std::size_t i = 0; i < batch.tiles.size(); ++i) {
    const transport::LaneSenderPtr& lane = lanes[i % lanes.size()];
    if (!lane || !*lane) return {};
    std::optional<transport::RelayFrameBytes> frame = fragment_frame(batch, i);
    if (!frame) return {};
    auto permit = lane->try_reserve();
    if (!permit) return {};  // the permits taken so far are given back
    reserved.push_back(Reserved{std::move(*permit), std::move(*frame)});
  }
  // A lane that closes right now drops its strip; the viewer then misses
  // this refresh, as it would if the lane had closed a moment later.
  for (Reserved& strip : reserved) (void)strip.permit.send(std::move(strip.frame));
  return {VideoDispatchStatus::sent_with_frame_id, batch.sequence};
}

VideoDispatchResult single_lane(transport::VideoLaneTable& table, VideoLaneRoundRobin& round_robin,
                                std::span<const std::uint8_t> frame) {
  if (frame.size() > transport::kMaxRelayFrameSize) return {};
  const std::uint64_t start = round_robin.fetch_add(1, std::memory_order_relaxed);
  const LaneList lanes = copy_lanes(table);
  transport::RelayFrameBytes copy(frame.begin(), frame.end());
  bool accepted = false;
  for (std::size_t step = 0; step < lanes.size() && !accepted; ++step) {
    const auto index = static_cast<std::size_t>((start + step) % lanes.size());
    const transport::LaneSenderPtr& lane = lanes[index];
    if (!lane || !*lane) continue;
    switch (lane->try_send(std::move(copy))) {  // a refused frame stays in `copy`
      case SendStatus::sent:
        accepted = true;
        break;
      case SendStatus::full:
        break;
      case SendStatus::closed:
        transport::clear_video_lane(table, index, lane);
        break;
    }
  }
  if (!accepted) return {};
  if (frame.size() >= transport::kRelayFrameHeaderSize) {
    if (const auto id = core::packet_frame_id(frame.subspan(transport::kRelayFrameHeaderSize))) {
      return {VideoDispatchStatus::sent_with_frame_id, *id};
    }
  }
  return {VideoDispatchStatus::sent, 0};
}

}  // namespace

VideoDispatchResult dispatch_video_frame(transport::VideoLaneTable& table, VideoLaneRoundRobin& round_robin,
                                         std::span<const std::uint8_t> frame) {
  if (frame.size() >= transport::kRelayFrameHeaderSize && frame[0] == transport::FRAME_VIDEO) {
    const auto payload = frame.subspan(transport::kRelayFrameHeaderSize);
    if (auto batch = core::parse_tile_batch(payload)) {
      if (!core::is_full_frame_tile_batch(payload)) return {};
      const std::size_t tiles = batch->tiles.size();
      if (tiles >= kMinFanOutTiles && tiles <= kMaxFanOutTiles) return fan_out(table, *batch);
    }
  }
  return single_lane(table, round_robin, frame);
}

std::optional<std::vector<transport::RelayFrameBytes>> split_tile_batch(std::span<const std::uint8_t> frame) {
  if (frame.size() < transport::kRelayFrameHeaderSize || frame[0] != transport::FRAME_VIDEO) return std::nullopt;
  const auto payload = frame.subspan(transport::kRelayFrameHeaderSize);
  if (!core::is_full_frame_tile_batch(payload)) return std::nullopt;
  if (frame.size() <= transport::kMaxRelayFrameSize) {
    return std::vector<transport::RelayFrameBytes>{transport::RelayFrameBytes(frame.begin(), frame.end())};
  }
  const auto batch = core::parse_tile_batch(payload);
  if (!batch || batch->tiles.size() < kMinFanOutTiles || batch->tiles.size() > kMaxSplitTiles) return std::nullopt;
  std::vector<transport::RelayFrameBytes> fragments;
  fragments.reserve(batch->tiles.size());
  for (std::size_t i = 0; i < batch->tiles.size(); ++i) {
    auto fragment = fragment_frame(*batch, i);
    if (!fragment) return std::nullopt;
    fragments.push_back(std::move(*fragment));
  }
  return fragments;
}

}  // namespace kavlud::host_session
