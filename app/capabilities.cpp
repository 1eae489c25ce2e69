#include "app/capabilities.hpp"

#include <string>
#include <vector>

namespace kavlud::app {
namespace {

constexpr std::string_view allow_agent_commands[] = {
    "set_linux_webview_vp9_enabled",
    "linux_relay_frame_presented",
    "get_language",
    "get_app_state",
    "copy_to_clipboard",
    "bootstrap",
    "save_settings",
    "set_language",
    "refresh_device",
    "rotate_pairing_code",
    "request_connect",
    "get_connect_status",
    "cancel_connect_request",
    "connect_to_device",
    "is_session_crypto_ready",
    "get_session_metrics",
    "submit_session_debug_report",
    "get_session_sas",
    "set_viewer_sas_visible",
    "set_sas_capture_mask",
    "start_parallel_transport",
    "accept_pending_session",
    "respond_session",
    "send_signaling_message",
    "patch_session_status",
    "start_relay_host",
    "start_relay_viewer",
    "start_p2p_listener",
    "stop_p2p_listener_cmd",
    "start_p2p_viewer",
    "relay_send_input",
    "viewer_wheel_delta_inverted",
    "relay_request_keyframe",
    "reconnect_video_lanes",
    "refresh_native_remote_view",
    "relay_send_clipboard",
    "relay_send_file",
    "relay_stream_file",
    "get_clipboard_text",
    "apply_remote_clipboard",
    "get_ice_servers",
    "set_capture_bounds",
    "inject_input",
    "stop_relay",
    "is_transport_healthy",
    "reconnect_signaling",
    "reconnect_transport",
    "start_native_relay_capture",
    "capture_native_thumbnail_jpeg",
    "list_recent_connections",
    "record_recent_connection",
    "remove_recent_connection",
    "rename_recent_connection",
    "get_device_statuses",
    "end_session",
    "end_active_session",
    "set_session_control",
    "get_system_permissions",
    "open_system_permission_settings",
    "open_remote_view_window",
    "emit_remote_view_event",
    "close_remote_view_window",
    "set_active_viewer_session",
    "open_file_transfer_window",
    "close_file_transfer_window",
    "emit_file_transfer_event",
    "open_external_url",
    "check_app_update",
    "install_app_update",
    "file_transfer_pick",
    "file_transfer_list_dir",
    "file_transfer_local_roots",
    "file_transfer_walk_paths",
    "file_transfer_prepare_send",
    "file_transfer_read_chunk",
    "file_transfer_prepare_receive",
    "file_transfer_write_chunk",
    "file_transfer_finish_receive",
    "file_transfer_cancel",
    "file_transfer_cancel_all",
    "set_main_window_always_on_top",
    "minimize_main_window_for_remote_view",
    "wake_device",
    "save_viewer_display_preference",
};

constexpr std::string_view allow_remote_view_commands[] = {
    "set_remote_toast",
    "set_linux_webview_vp9_enabled",
    "linux_relay_frame_presented",
    "get_language",
    "relay_send_input",
    "viewer_wheel_delta_inverted",
    "relay_request_keyframe",
    "reconnect_video_lanes",
    "refresh_native_remote_view",
    "relay_send_display_select",
    "set_viewer_display_preference",
    "relay_request_display_list",
    "get_remote_viewer_status",
    "set_native_video_overlay_active",
    "present_remote_view_window",
    "focus_main_window",
    "is_native_remote_view_open",
    "sync_remote_video_bounds",
    "set_remote_screen_mode",
    "get_native_video_layout",
    "set_remote_chrome_menu_overlay",
    "show_remote_chord_menu",
    "set_remote_view_scale",
    "save_screenshot_png",
    "capture_native_screenshot",
    "open_file_transfer_window",
    "end_active_session",
    "set_active_viewer_session",
    "emit_to_main_window",
    "save_viewer_display_preference",
};

constexpr std::string_view allow_file_transfer_commands[] = {
    "get_language",
    "open_file_transfer_window",
    "close_file_transfer_window",
    "emit_file_transfer_event",
    "file_transfer_pick",
    "file_transfer_list_dir",
    "file_transfer_local_roots",
    "file_transfer_walk_paths",
    "file_transfer_prepare_send",
    "file_transfer_read_chunk",
    "file_transfer_prepare_receive",
    "file_transfer_write_chunk",
    "file_transfer_finish_receive",
    "file_transfer_cancel",
    "file_transfer_cancel_all",
    "open_external_url",
};

constexpr Permission permissions[] = {
    {"allow-agent-commands", allow_agent_commands},
    {"allow-remote-view-commands", allow_remote_view_commands},
    {"allow-file-transfer-commands", allow_file_transfer_commands},
};

// The default sets: events between pages, and what a page may ask about its
// own window.
constexpr std::string_view default_operations[] = {
    "event|listen",        "event|unlisten",       "event|emit",           "event|emit_to",
    "window|is_visible",   "window|is_minimized",  "window|is_maximized",  "window|is_fullscreen",
    "window|is_focused",   "window|is_always_on_top", "window|title",      "window|scale_factor",
    "window|inner_size",   "window|outer_size",    "window|inner_position", "window|outer_position",
    "window|toggle_maximize",
};

constexpr std::string_view main_windows[] = {"main"};
constexpr std::string_view remote_view_windows[] = {"remote-view"};
constexpr std::string_view file_transfer_windows[] = {"file-transfer"};
constexpr std::string_view main_permissions[] = {"allow-agent-commands"};
constexpr std::string_view remote_view_permissions[] = {"allow-remote-view-commands"};
constexpr std::string_view file_transfer_permissions[] = {"allow-file-transfer-commands"};
constexpr std::string_view main_operations[] = {"window|close", "window|show",     "window|unminimize", "window|set_focus",
                                                "window|hide",  "window|minimize", "window|start_dragging"};
constexpr std::string_view remote_view_operations[] = {
    "window|close",          "window|show",
    "window|unminimize",     "window|set_focus",
    "window|set_fullscreen", "window|start_resize_dragging",
    "window|set_title",      "window|is_maximized"};
constexpr std::string_view file_transfer_operations[] = {"window|close", "window|show", "window|unminimize",
                                                         "window|set_focus", "window|set_title"};

constexpr Capability capability_table[] = {
    {"default", main_windows, {}, main_permissions, main_operations},
    {"remote-view", remote_view_windows, {}, remote_view_permissions, remote_view_operations},
    {"file-transfer", file_transfer_windows, file_transfer_windows, file_transfer_permissions,
     file_transfer_operations},
};

std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

std::span<const Permission> program_permissions() { return permissions; }
std::span<const Capability> capabilities() { return capability_table; }
std::span<const std::string_view> default_shell_operations() { return default_operations; }

shell::AllowTable resolve_allow_table() {
  shell::AllowTable table;
  for (const Capability& capability : capability_table) {
    const shell::Grant grant{strings(capability.windows), strings(capability.webviews)};
    for (const std::string_view id : capability.permissions) {
      for (const Permission& permission : permissions) {
        if (permission.id != id) continue;
        for (const std::string_view command : permission.commands) table.add(command, grant);
      }
    }
    // Each capability names the events set twice (once on its own, once in
    // the shell's default set); the grants are kept as resolved.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string_view op : default_operations) {
        if (pass == 0 || op.starts_with("event|")) table.add(op, grant);
      }
    }
    for (const std::string_view op : capability.shell_operations) table.add(op, grant);
  }
  return table;
}

}  // namespace kavlud::app
