#include "remote_view/commands.hpp"

#include "common/log.hpp"
#include "transport/frame.hpp"
#include "video/display_message.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kavlud::remote_view {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDisplayTooLarge = "The display message is too large";
constexpr std::string_view kKeyframeTooLarge = "The keyframe request is too large";

std::vector<std::uint8_t> display_payload(const video::DisplayMessage& message) {
  // Select and request messages hold no text, so building them cannot fail.
  return build_display_message(message).value_or(std::vector<std::uint8_t>{});
}

asio::awaitable<std::expected<void, std::string>> send_keyframe_request(RemoteViewContext& c,
                                                                        const std::optional<std::string>& id) {
  c.sessions.count_keyframe_request(id);
  auto sent = co_await c.sessions.send_relay_frame(id, transport::FRAME_KEYFRAME_REQUEST, {}, std::string(kKeyframeTooLarge));
  co_return sent;
}

CommandResult null_or(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

// Steps 2 and 3 of a display selection: unless the gate already shows the
// display, switch it, blanking the view when the named session is active.
void arm_display_switch(RemoteViewContext& c, displays::DisplayGate& gate, const std::optional<std::string>& id,
                        std::uint32_t index) {
  if (gate.is_display_active_in_gate(index)) return;
  gate.begin_display_switch(index);
  if (id && c.presentation.get_active_viewer_session_id() == id) c.native.reset_native_video_frame();
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::uint32_t capture_fps_target(std::uint8_t level) {
  static constexpr std::array<std::uint32_t, 5> rates = {30, 20, 15, 10, 5};
  return rates[std::min<std::size_t>(level, 4)];
}

CommandTask set_viewer_sas_visible(RemoteViewContext& c, std::string session_id, bool visible) {
  c.presentation.set_viewer_sas_overlay(session_id, visible);
  if (!visible) co_await c.sessions.allow_parallel_commit(session_id);
  co_return CommandResult(nullptr);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_remote_viewer_status(
    RemoteViewContext& c, std::optional<std::string> session_id) {
  const std::uint32_t fps = capture_fps_target(c.sessions.capture_fps_level());
  nlohmann::json metrics = co_await c.sessions.metrics_snapshot(session_id, fps);

  nlohmann::json role = nullptr;
  std::optional<SessionRecordInfo> record;
  bool found = false;
  if (session_id) {
    if (auto viewer = co_await c.sessions.find_viewer_session(*session_id)) {
      role = "initiator";
      record = viewer->record;
      found = true;
    } else if (auto host = co_await c.sessions.find_host_session(*session_id)) {
      role = "target";
      record = *host;
      found = true;
    }
  }
  if (!found) {
    role = text_or_null(co_await c.sessions.active_role());
    auto active = co_await c.sessions.active_session_record();
    if (session_id && active && active->session_id == *session_id) record = std::move(active);
  }
  nlohmann::json mode = nullptr;
  nlohmann::json node = nullptr;
  if (record) {
    mode = text_or_null(record->connection_mode);
    node = text_or_null(record->relay_node_id ? record->relay_node_id : record->fallback_relay_node_id);
  }
  const std::uint8_t black = c.native.get_native_frame_black_state(session_id);

  nlohmann::ordered_json status;
  status["sas_visible"] = session_id && c.presentation.is_viewer_sas_visible(*session_id);
  status["frame_received"] = session_id && c.presentation.is_viewer_frame_received(*session_id);
  status["role"] = role;
  status["connection_mode"] = mode;
  status["relay_node_id"] = node;
  status["metrics"] = metrics;
  status["capture_fps_target"] = fps;
  status["native_frame_black"] = black == 2 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(black == 1);
  co_return status;
}

asio::awaitable<std::shared_ptr<displays::DisplayGate>> resolve_viewer_display_gate(
    RemoteViewContext& c, const std::optional<std::string>& session_id) {
  // The default gate is not owned: an aliasing pointer that deletes nothing.
  const std::shared_ptr<displays::DisplayGate> fallback(std::shared_ptr<void>(), &c.sessions.default_gate());
  std::optional<std::string> id = session_id;
  if (!id) id = co_await c.sessions.active_session_id();
  if (!id) co_return fallback;
  auto entry = co_await c.sessions.find_viewer_session(*id);
  if (!entry || !entry->gate) co_return fallback;
  co_return entry->gate;
}

CommandTask relay_request_display_list(RemoteViewContext& c, std::optional<std::string> session_id) {
  auto payload = display_payload(video::DisplayListRequest{});
  auto sent = co_await c.sessions.send_relay_frame(session_id, transport::FRAME_DISPLAY, std::move(payload),
                                                   std::string(kDisplayTooLarge));
  co_return null_or(sent);
}

CommandTask relay_send_display_select(RemoteViewContext& c, std::optional<std::string> session_id,
                                      std::uint32_t index) {
  auto gate = co_await resolve_viewer_display_gate(c, session_id);
  arm_display_switch(c, *gate, session_id, index);

  std::optional<std::string> target;
  if (session_id) {
    if (auto entry = co_await c.sessions.find_viewer_session(*session_id)) target = entry->record.target_device_id;
  } else if (auto active = co_await c.sessions.active_session_record()) {
    target = active->target_device_id;
  }
  if (target) {
    if (auto saved = c.sessions.save_viewer_display(*target, index); !saved) log_line(kLogArea, saved.error());
  }
  auto payload = display_payload(video::SelectDisplay{index});
  auto sent = co_await c.sessions.send_relay_frame(session_id, transport::FRAME_DISPLAY, std::move(payload),
                                                   std::string(kDisplayTooLarge));
  co_return null_or(sent);
}

CommandTask set_viewer_display_preference(RemoteViewContext& c, std::optional<std::string> session_id,
                                          std::optional<std::uint32_t> index) {
  auto gate = co_await resolve_viewer_display_gate(c, session_id);
  if (!index) {
    gate->cancel_display_switch();
  } else {
    arm_display_switch(c, *gate, session_id, *index);
  }
  co_return CommandResult(nullptr);
}

CommandTask refresh_native_remote_view(RemoteViewContext& c, std::optional<std::string> session_id) {
  c.native.refresh_native_view_if_unpainted();
  auto reattached = co_await c.window.reattach_native_remote_view();
  if (!reattached) co_return std::unexpected(reattached.error());
  c.native.post_redraw();
  auto sent = co_await send_keyframe_request(c, session_id);
  co_return null_or(sent);
}

CommandTask open_remote_view_window(RemoteViewContext& c, RemoteViewOpenRequest request) {
  auto opened = co_await c.window.open_remote_view_window(std::move(request));
  co_return null_or(opened);
}

CommandTask close_remote_view_window(RemoteViewContext& c) {
  auto withdrawn = co_await c.window.withdraw_remote_view_window();
  co_return null_or(withdrawn);
}

CommandTask set_active_viewer_session(RemoteViewContext& c, std::string session_id) {
  auto entry = co_await c.sessions.find_viewer_session(session_id);
  if (!entry) co_return std::unexpected("Viewer session not found");
  co_await c.sessions.make_active_viewer_session(*entry);
  c.presentation.set_active_viewer_session_id(session_id);
  c.window.mark_presented();
  c.native.reset_native_video_frame();
  c.presentation.activate_viewer_presentation(session_id);
  // A failed request leaves the session active all the same.
  const std::optional<std::string> id = session_id;
  (void)co_await send_keyframe_request(c, id);
  co_return CommandResult(nullptr);
}

CommandResult present_remote_view_window(RemoteViewContext& c) {
  c.window.present_remote_view_window_impl();
  return nullptr;
}

CommandResult focus_native_remote_view(RemoteViewContext& c) {
  return null_or(c.window.focus_native_remote_view_on_main());
}

CommandResult emit_remote_view_event(RemoteViewContext& c, const std::string& event, const nlohmann::json& payload) {
  return null_or(c.window.emit_through_remote_view_on_main(event, payload));
}

CommandResult show_remote_chord_menu(double, double, std::optional<double>, std::optional<double>) { return nullptr; }

CommandResult set_remote_screen_mode(RemoteViewContext& c, bool enabled) {
  return null_or(c.window.set_remote_screen_mode_on_main(enabled));
}

CommandResult sync_remote_video_bounds(RemoteViewContext& c, const SyncVideoBoundsArgs& args,
                                       const std::function<void(const VideoBounds&)>& apply) {
  c.window.sync_remote_video_bounds_on_main(args, apply);
  return nullptr;
}

CommandResult minimize_main_window_for_remote_view(RemoteViewContext& c) {
  auto minimized = c.window.minimize_main_window_for_remote_view_on_main();
  if (!minimized) return std::unexpected(minimized.error());
  return *minimized;
}

CommandResult get_native_video_layout(RemoteViewContext& c) {
  auto layout = c.native.get_native_video_layout();
  return layout ? *layout : nlohmann::json(nullptr);
}

CommandResult is_native_remote_view_open(RemoteViewContext& c) { return c.native.is_open(); }

CommandResult set_native_video_overlay_active(bool) { return nullptr; }

CommandResult set_remote_view_scale(RemoteViewContext& c, const std::string& mode, std::optional<double> zoom,
                                    std::optional<double> center_x, std::optional<double> center_y) {
  c.native.apply_native_view_transform(mode, zoom, center_x, center_y);
  return nullptr;
}

CommandResult set_remote_view_pan_active(bool, const std::string&) { return nullptr; }

CommandResult save_screenshot_png(RemoteViewContext& c, const std::vector<std::uint8_t>& data) {
  auto path = c.native.write_screenshot_png(data);
  if (!path) return std::unexpected(path.error());
  return *path;
}

CommandResult capture_native_screenshot(RemoteViewContext& c) {
  auto path = c.native.capture_native_frame_png();
  if (!path) return std::unexpected(path.error());
  return *path;
}

CommandResult capture_native_thumbnail_jpeg(RemoteViewContext& c) {
  auto jpeg = c.native.capture_native_frame_jpeg();
  if (!jpeg) return std::unexpected(jpeg.error());
  return nlohmann::json(*jpeg);
}

CommandResult viewer_wheel_delta_inverted() { return false; }

CommandResult linux_relay_frame_presented(std::optional<std::string>, std::optional<std::int64_t>) { return nullptr; }

}  // namespace kavlud::remote_view
