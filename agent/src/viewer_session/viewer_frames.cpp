#include "viewer_session/viewer_frames.hpp"

#include "common/json.hpp"
#include "kavlud/core/text/utf8.hpp"
#include "transport/frame.hpp"

#include <utility>

namespace kavlud::viewer_session {

static_assert(ViewerFrameLimits{}.tile_frame_bytes == transport::kMaxCaptureFrameBytes,
              "a frame in progress may hold what the host's capture limit lets through");

std::optional<VideoPacketBytes> reassemble_tile_fragments(PendingTileFrames& pending,
                                                          std::span<const std::uint8_t> fragment) {
  auto parsed = core::parse_tile_packet(fragment);
  if (!parsed || parsed->tile_count == 0 || parsed->tile_index >= parsed->tile_count) return std::nullopt;
  auto& frames = pending.frames_;
  // A host that never finishes its frames must not grow the table: one frame
  // id too many drops everything pending.
  if (frames.size() >= pending.limits_.pending_tile_frames && !frames.contains(parsed->sequence)) frames.clear();
  auto [it, created] = frames.try_emplace(parsed->sequence);
  auto& frame = it->second;
  if (created) {
    frame.width = parsed->frame_width;
    frame.height = parsed->frame_height;
    frame.tiles.resize(parsed->tile_count);
  }
  if (frame.width != parsed->frame_width || frame.height != parsed->frame_height ||
      frame.tiles.size() != parsed->tile_count) {
    frames.erase(it);
    return std::nullopt;
  }
  auto& slot = frame.tiles[parsed->tile_index];
  const std::size_t replaced = slot ? slot->data.size() : 0;
  const std::size_t held = frame.bytes - replaced;
  if (parsed->payload.size() > pending.limits_.tile_frame_bytes - held) {
    frames.erase(it);
    return std::nullopt;
  }
  frame.bytes = held + parsed->payload.size();
  slot = core::TileRect{parsed->x, parsed->y, parsed->w, parsed->h, std::move(parsed->payload)};
  for (const auto& tile : frame.tiles) {
    if (!tile) return std::nullopt;
  }
  std::vector<core::TileRect> tiles;
  tiles.reserve(frame.tiles.size());
  for (auto& tile : frame.tiles) tiles.push_back(std::move(*tile));
  const std::uint16_t width = frame.width;
  const std::uint16_t height = frame.height;
  frames.erase(it);
  return core::encode_tile_batch(parsed->sequence, width, height, tiles);
}

void ViewerVideoQueue::reset() {
  packets_.clear();
  waiting_ = false;
  awaited_ = 0;
  has_floor_ = false;
  floor_ = 0;
  started_.reset();
}

bool ViewerVideoQueue::start_wait(std::uint32_t floor, Clock::time_point now) {
  if (has_floor_ && frame_id_at_or_after(floor_, floor)) return false;
  waiting_ = true;
  awaited_ = floor;
  if (!started_) started_ = now;
  return true;
}

bool ViewerVideoQueue::start_wait_from_payload(std::span<const std::uint8_t> payload, Clock::time_point now) {
  if (payload.size() != 4) return false;
  const std::uint32_t floor = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                              (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  return start_wait(floor, now);
}

bool queue_video_packet(ViewerVideoQueue& queue, VideoPacketBytes packet, ViewerVideoQueue::Clock::time_point now) {
  const bool young = !queue.started_ || now - *queue.started_ < queue.limits_.hold_back_limit;
  if (queue.packets_.size() < queue.limits_.held_packets && young) {
    queue.packets_.push_back(std::move(packet));
    return true;
  }
  queue.waiting_ = false;
  queue.started_.reset();
  queue.packets_.clear();
  return false;
}

std::vector<VideoPacketBytes> apply_sequence_floor(ViewerVideoQueue& queue, std::uint32_t presented) {
  queue.has_floor_ = true;
  queue.floor_ = presented;
  std::vector<VideoPacketBytes> replay;
  if (!queue.waiting_ || !frame_id_at_or_after(presented, queue.awaited_)) return replay;
  queue.waiting_ = false;
  queue.started_.reset();
  for (auto& packet : queue.packets_) {
    const auto id = core::packet_frame_id(packet);
    if (id && frame_id_newer(*id, presented)) replay.push_back(std::move(packet));
  }
  queue.packets_.clear();
  return replay;
}

bool is_keyframe_packet(std::span<const std::uint8_t> packet) {
  if (const auto frame = core::parse_frame_packet(packet)) return frame->keyframe;
  return core::is_full_frame_tile_batch(packet);
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return core::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {
nlohmann::json id_or_null(const std::optional<std::string>& session_id) {
  return session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
}
}  // namespace

void emit_relay_closed(AppEvents& events, std::atomic<bool>& closure_pending,
                       const std::optional<std::string>& session_id) {
  if (!closure_pending.exchange(false)) return;
  (void)events.emit_all("relay-closed", nlohmann::json{{"session_id", id_or_null(session_id)}});
}

nlohmann::json build_relay_display_event(std::string_view text, const std::optional<std::string>& session_id,
                                         std::optional<std::uint32_t> floor) {
  auto parsed = json::parse_passed_on(text);
  if (parsed.is_discarded()) {
    return nlohmann::json{
        {"session_id", id_or_null(session_id)}, {"sessionId", id_or_null(session_id)}, {"payload", std::string(text)}};
  }
  if (!parsed.is_object()) return parsed;
  const auto type = parsed.find("type");
  if (type != parsed.end() && type->is_string() && type->get_ref<const std::string&>() == "display_list") {
    parsed["frame_sequence_floor"] = floor ? nlohmann::json(*floor) : nlohmann::json(nullptr);
  }
  if (session_id) {
    parsed["session_id"] = *session_id;
    parsed["sessionId"] = *session_id;
  }
  return parsed;
}

void emit_file_transfer_frame_event(AppEvents& events, std::string_view name,
                                    const std::optional<std::string>& session_id, std::string_view body) {
  (void)events.emit_to(kFileSideWindow, name,
                       nlohmann::json{{"session_id", id_or_null(session_id)}, {"body", std::string(body)}});
}

}  // namespace kavlud::viewer_session
