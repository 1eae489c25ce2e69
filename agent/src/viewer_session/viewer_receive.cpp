#include "viewer_session/viewer_receive.hpp"

#include "common/json.hpp"
#include "transport/frame.hpp"

#include <string_view>
#include <utility>
#include <variant>

namespace kavlud::viewer_session {

ViewerVideoPath::ViewerVideoPath(displays::DisplayGate& gate, ViewerDecoderSink& sink, ViewerCounters& counters,
                                 KeyframeRequester request_keyframe, ViewerVideoLimits limits,
                                 std::function<Clock::time_point()> now)
    : gate_(gate),
      sink_(sink),
      counters_(counters),
      request_keyframe_(std::move(request_keyframe)),
      limits_(limits),
      now_(std::move(now)),
      fragments_(limits.frames),
      queue_(limits.frames),
      gate_floor_(gate.display_gate_frame_floor()),
      // One interval back, so that the first limited request may go at once.
      last_keyframe_request_(now_() - limits.keyframe_request_interval) {}

std::optional<VideoPacketBytes> ViewerVideoPath::take_deferred() {
  if (deferred_.empty()) return std::nullopt;
  auto packet = std::move(deferred_.front());
  deferred_.pop_front();
  return packet;
}

void ViewerVideoPath::on_sequence_floor(std::span<const std::uint8_t> payload) {
  (void)queue_.start_wait_from_payload(payload, now_());
}

void ViewerVideoPath::on_display_changed() {
  gate_floor_ = gate_.display_gate_frame_floor();
  wait_for_keyframe_ = true;
  sink_.reset_decoder();
  last_frame_id_ = 0;
  fragments_.clear();
  queue_.reset();
  deferred_.clear();
  request_keyframe_limited();
}

void ViewerVideoPath::request_keyframe_limited() {
  const auto now = now_();
  if (now - last_keyframe_request_ < limits_.keyframe_request_interval) return;
  last_keyframe_request_ = now;
  counters_.keyframe_requests_sent.fetch_add(1);
  request_keyframe_();
}

VideoPacketOutcome ViewerVideoPath::process(VideoPacketBytes packet, VideoPacketSource source) {
  if (!gate_.display_gate_is_ready()) return VideoPacketOutcome::gate_not_ready;

  if (queue_.waiting() && source == VideoPacketSource::control_lane && !core::is_full_frame_tile_batch(packet)) {
    if (queue_video_packet(queue_, std::move(packet), now_())) return VideoPacketOutcome::held_back;
    counters_.keyframe_requests_sent.fetch_add(1);
    request_keyframe_();
    // The queue dropped the packet with everything it held.
    return VideoPacketOutcome::hold_back_refused;
  }

  if (core::is_tile_packet(packet)) {
    auto whole = reassemble_tile_fragments(fragments_, packet);
    if (!whole) return VideoPacketOutcome::fragment_pending;
    packet = std::move(*whole);
  }

  const auto frame_id = core::packet_frame_id(packet);
  if (gate_floor_ && !(frame_id && frame_id_at_or_after(*frame_id, *gate_floor_))) {
    return VideoPacketOutcome::below_gate_floor;
  }
  if (!gate_.display_gate_is_ready()) return VideoPacketOutcome::gate_not_ready;
  if (!core::is_video_packet(packet)) return VideoPacketOutcome::not_video;

  const bool full_frame = core::is_full_frame_tile_batch(packet);
  counters_.video_packets_received.fetch_add(1);
  if (wait_for_keyframe_ && !is_keyframe_packet(packet)) return VideoPacketOutcome::awaiting_keyframe;
  if (frame_id && !frame_id_newer(*frame_id, last_frame_id_)) {
    counters_.frames_stale_dropped.fetch_add(1);
    return VideoPacketOutcome::stale;
  }

  const std::uint64_t generation = gate_.display_gate_generation();
  auto decoded = sink_.decode_video_packet(packet);
  if (!decoded) {
    counters_.decode_errors.fetch_add(1);
    request_keyframe_limited();
    return VideoPacketOutcome::decode_failed;
  }
  if (frame_id) last_frame_id_ = *frame_id;
  const bool shown = gate_.present_if_current(generation, std::move(*decoded),
                                              [this](DecodedVideoFrame frame) { sink_.present(std::move(frame)); });
  if (!shown) return VideoPacketOutcome::not_presented;

  sink_.record_decoder_result();
  wait_for_keyframe_ = false;
  if (full_frame && frame_id) {
    for (auto& released : apply_sequence_floor(queue_, *frame_id)) deferred_.push_back(std::move(released));
  }
  return VideoPacketOutcome::presented;
}

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The remote view hears cursor and display events on its own as well as
// through the broadcast. Either may fail (the view may be closed); both are
// tried.
void emit_with_remote_view(AppEvents& events, std::string_view name, const nlohmann::json& payload) {
  (void)events.emit_all(name, payload);
  (void)events.emit_to(kRemoteViewWindow, name, payload);
}

}  // namespace

void ViewerControlFrames::handle(transport::RelayFrame frame) {
  const std::span<const std::uint8_t> payload = frame.payload;
  switch (frame.type) {
    case transport::FRAME_VIDEO:
      (void)video_.process(std::move(frame.payload), VideoPacketSource::control_lane);
      return;
    case transport::FRAME_CLIPBOARD:
      sinks_.handle_clipboard_message(payload);
      return;
    case transport::FRAME_CURSOR:
      if (auto cursor = sinks_.take_cursor_update(payload)) {
        counters_.cursor_updates_received.fetch_add(1);
        emit_with_remote_view(events_, "relay-cursor", *cursor);
      }
      return;
    case transport::FRAME_DISPLAY:
      handle_display(payload);
      return;
    case transport::FRAME_BACKGROUND:
      if (payload.size() >= kMinBackgroundBytes && payload.size() <= kMaxBackgroundBytes && payload[0] == 0xFF &&
          payload[1] == 0xD8) {
        sinks_.schedule_background_thumbnail(std::move(frame.payload));
      }
      return;
    case transport::FRAME_FILE_META:
    case transport::FRAME_FILE_ACK:
    case transport::FRAME_FILE_DONE:
    case transport::FRAME_FILE_CANCEL: {
      if (!is_valid_utf8(payload)) return;
      const auto text = as_text(payload);
      if (frame.type == transport::FRAME_FILE_ACK) sinks_.record_file_ack(text);
      const char* name = frame.type == transport::FRAME_FILE_META   ? "file-transfer-meta"
                         : frame.type == transport::FRAME_FILE_ACK  ? "file-transfer-ack"
                         : frame.type == transport::FRAME_FILE_DONE ? "file-transfer-done"
                                                                    : "file-transfer-cancel";
      emit_file_transfer_frame_event(events_, name, session_id_, text);
      return;
    }
    case transport::FRAME_FILE_CHUNK:
      sinks_.handle_file_chunk_frame(payload);
      return;
    case transport::FRAME_SEQUENCE_FLOOR:
      video_.on_sequence_floor(payload);
      return;
    case transport::FRAME_INPUT_STATUS:
      handle_input_status(payload);
      return;
    default:
      // Input, keyframe requests and keep-alives are the viewer's own kinds;
      // unknown types are ignored.
      return;
  }
}

void ViewerControlFrames::handle_display(std::span<const std::uint8_t> payload) {
  if (!is_valid_utf8(payload)) return;
  if (auto message = video::parse_display_message(payload)) {
    if (const auto* list = std::get_if<video::DisplayList>(&*message)) {
      sinks_.set_viewer_screen_locked(list->screen_locked);
      if (gate_.apply_display_list_to_gate(list->active, list->displays, list->screen_locked,
                                           list->frame_sequence_floor)) {
        sinks_.clear_viewer_frames();
        video_.on_display_changed();
      }
    }
  }
  emit_with_remote_view(events_, "relay-display",
                        build_relay_display_event(as_text(payload), session_id_, gate_.display_gate_frame_floor()));
}

void ViewerControlFrames::handle_input_status(std::span<const std::uint8_t> payload) {
  auto status = json::parse_passed_on(as_text(payload));
  if (status.is_discarded()) return;
  if (status.is_object() && session_id_) {
    status["session_id"] = *session_id_;
    status["sessionId"] = *session_id_;
  }
  (void)events_.emit_all("remote-input-status", status);
}

}  // namespace kavlud::viewer_session
