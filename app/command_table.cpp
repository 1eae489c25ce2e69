#include "app/command_table.hpp"

#include <algorithm>

namespace kavlud::app {
namespace {

constexpr ArgSpec accept_pending_session_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec apply_remote_clipboard_args[] = {{"text", ArgType::string}};
constexpr ArgSpec cancel_connect_request_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec connect_to_device_args[] = {{"remotePassword", ArgType::opt_string}, {"sessionId", ArgType::string}};
constexpr ArgSpec copy_to_clipboard_args[] = {{"text", ArgType::string}};
constexpr ArgSpec emit_file_transfer_event_args[] = {{"event", ArgType::string}, {"payload", ArgType::json}};
constexpr ArgSpec emit_remote_view_event_args[] = {{"event", ArgType::string}, {"payload", ArgType::json}};
constexpr ArgSpec emit_to_main_window_args[] = {{"event", ArgType::string}, {"payload", ArgType::opt_json}};
constexpr ArgSpec end_active_session_args[] = {{"sendHangup", ArgType::opt_boolean}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec end_session_args[] = {{"sessionId", ArgType::string}, {"sendHangup", ArgType::opt_boolean}, {"reason", ArgType::opt_string}};
constexpr ArgSpec file_transfer_cancel_args[] = {{"id", ArgType::string}};
constexpr ArgSpec file_transfer_finish_receive_args[] = {{"id", ArgType::string}};
constexpr ArgSpec file_transfer_list_dir_args[] = {{"path", ArgType::opt_string}};
constexpr ArgSpec file_transfer_prepare_receive_args[] = {{"id", ArgType::string}, {"name", ArgType::string}, {"size", ArgType::u64}, {"destDir", ArgType::opt_string}, {"relativePath", ArgType::opt_string}};
constexpr ArgSpec file_transfer_prepare_send_args[] = {{"path", ArgType::string}, {"id", ArgType::opt_string}};
constexpr ArgSpec file_transfer_read_chunk_args[] = {{"id", ArgType::string}, {"maxLen", ArgType::opt_u64}};
constexpr ArgSpec file_transfer_walk_paths_args[] = {{"paths", ArgType::string_list}};
constexpr ArgSpec file_transfer_write_chunk_args[] = {{"id", ArgType::string}, {"offset", ArgType::u64}, {"data", ArgType::string}};
constexpr ArgSpec get_connect_status_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec get_device_statuses_args[] = {{"kavludIds", ArgType::string_list}};
constexpr ArgSpec get_ice_servers_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec get_remote_viewer_status_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec get_session_metrics_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec inject_input_args[] = {{"eventJson", ArgType::string}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec install_app_update_args[] = {{"expectedVersion", ArgType::string}};
constexpr ArgSpec is_session_crypto_ready_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec is_transport_healthy_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec linux_relay_frame_presented_args[] = {{"sessionId", ArgType::opt_string}, {"frameId", ArgType::opt_u64}};
constexpr ArgSpec open_external_url_args[] = {{"url", ArgType::string}};
constexpr ArgSpec open_file_transfer_window_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec open_remote_view_window_args[] = {{"title", ArgType::string}, {"mode", ArgType::opt_string}, {"peerLabel", ArgType::opt_string}, {"sessionId", ArgType::opt_string}, {"targetDeviceId", ArgType::opt_string}};
constexpr ArgSpec open_system_permission_settings_args[] = {{"permission", ArgType::string}};
constexpr ArgSpec patch_session_status_args[] = {{"status", ArgType::string}, {"connectionMode", ArgType::opt_string}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec reconnect_signaling_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec reconnect_transport_args[] = {{"sessionId", ArgType::string}, {"forceRelay", ArgType::opt_boolean}, {"refreshRelaySlot", ArgType::opt_boolean}};
constexpr ArgSpec reconnect_video_lanes_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec record_recent_connection_args[] = {{"kavludId", ArgType::string}, {"deviceId", ArgType::opt_string}, {"hostname", ArgType::opt_string}, {"thumbnailJpeg", ArgType::opt_bytes}};
constexpr ArgSpec refresh_native_remote_view_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_request_display_list_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_request_keyframe_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_send_clipboard_args[] = {{"data", ArgType::string}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_send_display_select_args[] = {{"index", ArgType::u32}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_send_file_args[] = {{"msgType", ArgType::string}, {"data", ArgType::string}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_send_input_args[] = {{"data", ArgType::string}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec relay_stream_file_args[] = {{"id", ArgType::string}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec remove_recent_connection_args[] = {{"kavludId", ArgType::string}};
constexpr ArgSpec rename_recent_connection_args[] = {{"kavludId", ArgType::string}, {"name", ArgType::string}};
constexpr ArgSpec request_connect_args[] = {{"targetKavludId", ArgType::string}};
constexpr ArgSpec respond_session_args[] = {{"sessionId", ArgType::string}, {"accept", ArgType::boolean}};
constexpr ArgSpec save_screenshot_png_args[] = {{"data", ArgType::bytes}};
constexpr ArgSpec save_settings_args[] = {{"unattendedEnabled", ArgType::opt_boolean}, {"unattendedPassword", ArgType::opt_string}, {"debugReportSharingEnabled", ArgType::opt_boolean}, {"wakeOnLanEnabled", ArgType::opt_boolean}};
constexpr ArgSpec save_viewer_display_preference_args[] = {{"targetDeviceId", ArgType::string}, {"index", ArgType::u32}};
constexpr ArgSpec send_signaling_message_args[] = {{"msgType", ArgType::string}, {"payload", ArgType::json}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec set_active_viewer_session_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec set_capture_bounds_args[] = {{"width", ArgType::u32}, {"height", ArgType::u32}, {"offsetX", ArgType::i32}, {"offsetY", ArgType::i32}};
constexpr ArgSpec set_language_args[] = {{"language", ArgType::string}};
constexpr ArgSpec set_linux_webview_vp9_enabled_args[] = {{"enabled", ArgType::boolean}};
constexpr ArgSpec set_main_window_always_on_top_args[] = {{"alwaysOnTop", ArgType::boolean}};
constexpr ArgSpec set_native_video_overlay_active_args[] = {{"active", ArgType::boolean}};
constexpr ArgSpec set_remote_chrome_menu_overlay_args[] = {{"active", ArgType::boolean}};
constexpr ArgSpec set_remote_screen_mode_args[] = {{"enabled", ArgType::boolean}};
constexpr ArgSpec set_remote_toast_args[] = {{"message", ArgType::opt_string}, {"screenHint", ArgType::boolean}};
constexpr ArgSpec set_remote_view_pan_active_args[] = {{"active", ArgType::boolean}, {"sessionId", ArgType::string}};
constexpr ArgSpec set_remote_view_scale_args[] = {{"mode", ArgType::string}, {"zoom", ArgType::opt_number}, {"centerX", ArgType::opt_number}, {"centerY", ArgType::opt_number}};
constexpr ArgSpec set_sas_capture_mask_args[] = {{"visible", ArgType::boolean}, {"x", ArgType::opt_number}, {"y", ArgType::opt_number}, {"width", ArgType::opt_number}, {"height", ArgType::opt_number}};
constexpr ArgSpec set_session_control_args[] = {{"sessionId", ArgType::string}, {"canControl", ArgType::boolean}};
constexpr ArgSpec set_viewer_display_preference_args[] = {{"index", ArgType::opt_u32}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec set_viewer_sas_visible_args[] = {{"sessionId", ArgType::string}, {"visible", ArgType::boolean}};
constexpr ArgSpec show_remote_chord_menu_args[] = {{"x", ArgType::number}, {"y", ArgType::number}, {"right", ArgType::opt_number}, {"chromeOffset", ArgType::opt_number}};
constexpr ArgSpec start_native_relay_capture_args[] = {{"preserveDisplay", ArgType::opt_boolean}, {"sessionId", ArgType::opt_string}, {"verifyProgress", ArgType::opt_boolean}};
constexpr ArgSpec start_p2p_listener_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec start_p2p_viewer_args[] = {{"host", ArgType::string}, {"port", ArgType::u16}, {"sessionId", ArgType::opt_string}};
constexpr ArgSpec start_parallel_transport_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec start_relay_host_args[] = {{"sessionId", ArgType::string}};
constexpr ArgSpec start_relay_viewer_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec stop_p2p_listener_cmd_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec stop_relay_args[] = {{"sessionId", ArgType::opt_string}};
constexpr ArgSpec submit_session_debug_report_args[] = {{"sessionId", ArgType::string}, {"protocol", ArgType::json}, {"metrics", ArgType::json}};
constexpr ArgSpec sync_remote_video_bounds_args[] = {{"args", ArgType::object}};
constexpr ArgSpec wake_device_args[] = {{"kavludId", ArgType::string}};

constexpr CommandSpec commands[] = {
    {"accept_pending_session", accept_pending_session_args, Runs::async},
    {"apply_remote_clipboard", apply_remote_clipboard_args, Runs::async},
    {"bootstrap", {}, Runs::async},
    {"cancel_connect_request", cancel_connect_request_args, Runs::async},
    {"capture_native_screenshot", {}, Runs::sync},
    {"capture_native_thumbnail_jpeg", {}, Runs::sync},
    {"check_app_update", {}, Runs::async},
    {"close_file_transfer_window", {}, Runs::async},
    {"close_remote_view_window", {}, Runs::async},
    {"connect_to_device", connect_to_device_args, Runs::async},
    {"copy_to_clipboard", copy_to_clipboard_args, Runs::async},
    {"emit_file_transfer_event", emit_file_transfer_event_args, Runs::async},
    {"emit_remote_view_event", emit_remote_view_event_args, Runs::sync},
    {"emit_to_main_window", emit_to_main_window_args, Runs::sync},
    {"end_active_session", end_active_session_args, Runs::async},
    {"end_session", end_session_args, Runs::async},
    {"file_transfer_cancel", file_transfer_cancel_args, Runs::async},
    {"file_transfer_cancel_all", {}, Runs::async},
    {"file_transfer_finish_receive", file_transfer_finish_receive_args, Runs::async},
    {"file_transfer_list_dir", file_transfer_list_dir_args, Runs::async},
    {"file_transfer_local_roots", {}, Runs::async},
    {"file_transfer_pick", {}, Runs::async},
    {"file_transfer_prepare_receive", file_transfer_prepare_receive_args, Runs::async},
    {"file_transfer_prepare_send", file_transfer_prepare_send_args, Runs::async},
    {"file_transfer_read_chunk", file_transfer_read_chunk_args, Runs::async},
    {"file_transfer_walk_paths", file_transfer_walk_paths_args, Runs::async},
    {"file_transfer_write_chunk", file_transfer_write_chunk_args, Runs::async},
    {"focus_main_window", {}, Runs::sync},
    {"focus_native_remote_view", {}, Runs::sync},
    {"get_app_state", {}, Runs::async},
    {"get_clipboard_text", {}, Runs::async},
    {"get_connect_status", get_connect_status_args, Runs::async},
    {"get_device_statuses", get_device_statuses_args, Runs::async},
    {"get_ice_servers", get_ice_servers_args, Runs::async},
    {"get_language", {}, Runs::async},
    {"get_native_video_layout", {}, Runs::sync},
    {"get_remote_viewer_status", get_remote_viewer_status_args, Runs::async},
    {"get_session_metrics", get_session_metrics_args, Runs::sync},
    {"get_session_sas", {}, Runs::sync},
    {"get_system_permissions", {}, Runs::sync},
    {"inject_input", inject_input_args, Runs::sync},
    {"install_app_update", install_app_update_args, Runs::async},
    {"is_native_remote_view_open", {}, Runs::sync},
    {"is_session_crypto_ready", is_session_crypto_ready_args, Runs::sync},
    {"is_transport_healthy", is_transport_healthy_args, Runs::async},
    {"linux_relay_frame_presented", linux_relay_frame_presented_args, Runs::sync},
    {"list_recent_connections", {}, Runs::sync},
    {"minimize_main_window_for_remote_view", {}, Runs::sync},
    {"open_external_url", open_external_url_args, Runs::sync},
    {"open_file_transfer_window", open_file_transfer_window_args, Runs::async},
    {"open_remote_view_window", open_remote_view_window_args, Runs::async},
    {"open_system_permission_settings", open_system_permission_settings_args, Runs::sync},
    {"patch_session_status", patch_session_status_args, Runs::async},
    {"present_remote_view_window", {}, Runs::sync},
    {"reconnect_signaling", reconnect_signaling_args, Runs::async},
    {"reconnect_transport", reconnect_transport_args, Runs::async},
    {"reconnect_video_lanes", reconnect_video_lanes_args, Runs::async},
    {"record_recent_connection", record_recent_connection_args, Runs::sync},
    {"recover_stale_sessions_cmd", {}, Runs::async},
    {"refresh_device", {}, Runs::async},
    {"refresh_native_remote_view", refresh_native_remote_view_args, Runs::async},
    {"relay_request_display_list", relay_request_display_list_args, Runs::async},
    {"relay_request_keyframe", relay_request_keyframe_args, Runs::async},
    {"relay_send_clipboard", relay_send_clipboard_args, Runs::async},
    {"relay_send_display_select", relay_send_display_select_args, Runs::async},
    {"relay_send_file", relay_send_file_args, Runs::async},
    {"relay_send_input", relay_send_input_args, Runs::async},
    {"relay_stream_file", relay_stream_file_args, Runs::async},
    {"remove_recent_connection", remove_recent_connection_args, Runs::sync},
    {"rename_recent_connection", rename_recent_connection_args, Runs::sync},
    {"request_connect", request_connect_args, Runs::async},
    {"respond_session", respond_session_args, Runs::async},
    {"rotate_device_identity", {}, Runs::async},
    {"rotate_pairing_code", {}, Runs::async},
    {"save_screenshot_png", save_screenshot_png_args, Runs::sync},
    {"save_settings", save_settings_args, Runs::async},
    {"save_viewer_display_preference", save_viewer_display_preference_args, Runs::sync},
    {"send_signaling_message", send_signaling_message_args, Runs::async},
    {"set_active_viewer_session", set_active_viewer_session_args, Runs::async},
    {"set_capture_bounds", set_capture_bounds_args, Runs::sync},
    {"set_language", set_language_args, Runs::async},
    {"set_linux_webview_vp9_enabled", set_linux_webview_vp9_enabled_args, Runs::sync},
    {"set_main_window_always_on_top", set_main_window_always_on_top_args, Runs::async},
    {"set_native_video_overlay_active", set_native_video_overlay_active_args, Runs::sync},
    {"set_remote_chrome_menu_overlay", set_remote_chrome_menu_overlay_args, Runs::sync},
    {"set_remote_screen_mode", set_remote_screen_mode_args, Runs::sync},
    {"set_remote_toast", set_remote_toast_args, Runs::sync},
    {"set_remote_view_pan_active", set_remote_view_pan_active_args, Runs::sync},
    {"set_remote_view_scale", set_remote_view_scale_args, Runs::sync},
    {"set_sas_capture_mask", set_sas_capture_mask_args, Runs::sync},
    {"set_session_control", set_session_control_args, Runs::async},
    {"set_viewer_display_preference", set_viewer_display_preference_args, Runs::async},
    {"set_viewer_sas_visible", set_viewer_sas_visible_args, Runs::async},
    {"show_remote_chord_menu", show_remote_chord_menu_args, Runs::sync},
    {"start_native_relay_capture", start_native_relay_capture_args, Runs::async},
    {"start_p2p_listener", start_p2p_listener_args, Runs::async},
    {"start_p2p_viewer", start_p2p_viewer_args, Runs::async},
    {"start_parallel_transport", start_parallel_transport_args, Runs::async},
    {"start_relay_host", start_relay_host_args, Runs::async},
    {"start_relay_viewer", start_relay_viewer_args, Runs::async},
    {"stop_p2p_listener_cmd", stop_p2p_listener_cmd_args, Runs::async},
    {"stop_relay", stop_relay_args, Runs::async},
    {"submit_session_debug_report", submit_session_debug_report_args, Runs::async},
    {"sync_remote_video_bounds", sync_remote_video_bounds_args, Runs::sync},
    {"viewer_wheel_delta_inverted", {}, Runs::sync},
    {"wake_device", wake_device_args, Runs::async},
};

}  // namespace

std::span<const CommandSpec> command_table() { return commands; }

const CommandSpec* find_command(std::string_view name) {
  const auto it = std::ranges::lower_bound(commands, name, {}, &CommandSpec::name);
  if (it == std::end(commands) || it->name != name) return nullptr;
  return &*it;
}

bool is_optional(ArgType type) {
  switch (type) {
    case ArgType::opt_string:
    case ArgType::opt_boolean:
    case ArgType::opt_u32:
    case ArgType::opt_u64:
    case ArgType::opt_number:
    case ArgType::opt_bytes:
    case ArgType::opt_json:
      return true;
    default:
      return false;
  }
}

}  // namespace kavlud::app
