#include "app/dispatch.hpp"

#include "app/app_state_commands.hpp"
#include "app/file_commands.hpp"
#include "app/platform_commands.hpp"

#include "common/runtime.hpp"
#include "app_state/app_state.hpp"
#include "app/session_commands.hpp"
#include "app/acceptance_commands.hpp"
#include "app/supervision_commands.hpp"
#include "app/remote_view_wiring.hpp"
#include "app/viewer_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread_async.hpp"

#include <map>

namespace kavlud::app {
namespace {

CommandResult window_result(const shell::WindowOps::Result& result) {
  if (!result) return std::unexpected(result.error());
  return nlohmann::json(nullptr);
}

// ---- Sync bodies ----

CommandResult no_effect(const DispatchContext&, const DecodedArgs&) { return nlohmann::json(nullptr); }

CommandResult get_system_permissions(const DispatchContext&, const DecodedArgs&) {
  return nlohmann::json{{"supported", false}, {"items", nlohmann::json::array()}};
}

CommandResult open_system_permission_settings(const DispatchContext&, const DecodedArgs& args) {
  const std::string& kind = args[0].get_ref<const std::string&>();
  if (kind == "files" || kind == "accessibility" || kind == "screen_recording") {
    return std::unexpected(std::string("Permission checks are only available on macOS."));
  }
  return std::unexpected(std::string("Unknown permission."));
}

CommandResult open_external_url(const DispatchContext& context, const DecodedArgs& args) {
  auto opened = shell::open_external_url(args[0].get_ref<const std::string&>(), context.start_program);
  if (!opened) return std::unexpected(opened.error());
  return nlohmann::json(nullptr);
}

CommandResult emit_to_main_window(const DispatchContext& context, const DecodedArgs& args) {
  if (context.windows == nullptr || !context.windows->has_window("main")) return nlohmann::json(false);
  const std::string& event = args[0].get_ref<const std::string&>();
  if (!shell::is_valid_event_name(event)) {
    return std::unexpected("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + event);
  }
  auto sent = context.events->emit_all(event, args[1]);
  if (!sent) return std::unexpected(sent.error());
  return nlohmann::json(true);
}

CommandResult focus_main_window(const DispatchContext& context, const DecodedArgs&) {
  if (context.windows == nullptr || !context.windows->has_window("main")) {
    return std::unexpected(std::string(shell::kWindowUnavailable));
  }
  if (auto r = context.windows->show("main"); !r) return window_result(r);
  if (auto r = context.windows->unminimize("main"); !r) return window_result(r);
  return window_result(context.windows->focus("main"));
}

// ---- Async bodies ----

boost::asio::awaitable<CommandResult> set_main_window_always_on_top(DispatchContext context, DecodedArgs args) {
  const bool on_top = args[0].get<bool>();
  shell::WindowOps* windows = context.windows;
  auto result = co_await shell::run_on_main_thread([windows, on_top]() -> shell::WindowOps::Result {
    if (windows == nullptr || !windows->has_window("main")) {
      return std::unexpected(std::string(shell::kWindowUnavailable));
    }
    return windows->set_always_on_top("main", on_top);
  });
  co_return window_result(result);
}

// ---- The table of built bodies ----

using Body = CommandBody;

std::map<std::string_view, Body> build_bodies() {
  std::map<std::string_view, Body> table = {
      {"emit_to_main_window", {emit_to_main_window, nullptr}},
      {"focus_main_window", {focus_main_window, nullptr}},
      {"get_system_permissions", {get_system_permissions, nullptr}},
      {"open_external_url", {open_external_url, nullptr}},
      {"open_system_permission_settings", {open_system_permission_settings, nullptr}},
      {"set_linux_webview_vp9_enabled", {no_effect, nullptr}},
      {"set_main_window_always_on_top", {nullptr, set_main_window_always_on_top}},
      {"set_remote_chrome_menu_overlay", {no_effect, nullptr}},

      // Update, clipboard and the remote view's session-free commands
      // (platform_commands.cpp).
      {"apply_remote_clipboard", {nullptr, apply_remote_clipboard_body}},
      {"check_app_update", {nullptr, check_app_update_body}},
      {"copy_to_clipboard", {nullptr, copy_to_clipboard_body}},
      {"get_clipboard_text", {nullptr, get_clipboard_text_body}},
      {"install_app_update", {nullptr, install_app_update_body}},
      {"linux_relay_frame_presented", {linux_relay_frame_presented_body, nullptr}},
      {"set_native_video_overlay_active", {set_native_video_overlay_active_body, nullptr}},
      {"set_remote_toast", {set_remote_toast_body, nullptr}},
      {"set_remote_view_pan_active", {set_remote_view_pan_active_body, nullptr}},
      {"show_remote_chord_menu", {show_remote_chord_menu_body, nullptr}},
      {"viewer_wheel_delta_inverted", {viewer_wheel_delta_inverted_body, nullptr}},

      // ---- Session establishment (session_commands.cpp) ----
      {"cancel_connect_request", {nullptr, cancel_connect_request_body}},
      {"connect_to_device", {nullptr, connect_to_device_body}},
      {"get_connect_status", {nullptr, get_connect_status_body}},
      {"get_session_sas", {get_session_sas_body, nullptr}},
      {"is_session_crypto_ready", {is_session_crypto_ready_body, nullptr}},
      {"patch_session_status", {nullptr, patch_session_status_body}},
      {"reconnect_signaling", {nullptr, reconnect_signaling_body}},
      {"request_connect", {nullptr, request_connect_body}},
      {"set_session_control", {nullptr, set_session_control_body}},

      // ---- Viewer transport starts (session_commands.cpp) ----
      {"start_p2p_viewer", {nullptr, start_p2p_viewer_body}},
      {"start_relay_viewer", {nullptr, start_relay_viewer_body}},
      {"reconnect_transport", {nullptr, reconnect_transport_body}},
      {"stop_relay", {nullptr, stop_relay_body}},
      // ---- Signaling and the parallel transport (session_commands.cpp) ----
      {"get_ice_servers", {nullptr, get_ice_servers_body}},
      {"is_transport_healthy", {nullptr, is_transport_healthy_body}},
      {"send_signaling_message", {nullptr, send_signaling_message_body}},
      {"start_parallel_transport", {nullptr, start_parallel_transport_body}},

      // ---- Session acceptance (acceptance_commands.cpp) ----
      {"accept_pending_session", {nullptr, accept_pending_session_body}},
      {"respond_session", {nullptr, respond_session_body}},
      // Host join, relay and capture (acceptance_commands.cpp)
      {"start_native_relay_capture", {nullptr, start_native_relay_capture_body}},
      {"start_p2p_listener", {nullptr, start_p2p_listener_body}},
      {"start_relay_host", {nullptr, start_relay_host_body}},
      {"stop_p2p_listener_cmd", {nullptr, stop_p2p_listener_cmd_body}},
      {"set_sas_capture_mask", {set_sas_capture_mask_body, nullptr}},
      {"set_capture_bounds", {set_capture_bounds_body, nullptr}},
  };
  // The application state's commands: device, settings, language, recents.
  for (const auto& [name, body] : app_state_command_bodies()) table.emplace(name, body);
  // ---- Session supervision (supervision_commands.cpp) ----
  for (const auto& [name, body] : supervision_command_bodies()) table.emplace(name, body);
  // ---- The remote view (remote_view_wiring.cpp) ----
  for (const auto& [name, body] : remote_view_command_bodies()) table.emplace(name, body);
  // ---- Input, keyframes, video lanes and clipboard in a session (viewer_commands.cpp) ----
  for (const auto& [name, body] : viewer_command_bodies()) table.emplace(name, body);
  // File transfer (app/file_commands.cpp).
  for (const auto& [name, body] : file_command_bodies()) table.emplace(name, Body{nullptr, body});
  return table;
}

const std::map<std::string_view, Body>& bodies() {
  static const std::map<std::string_view, Body> table = build_bodies();
  return table;
}

boost::asio::awaitable<void> run_async(DispatchContext context, const CommandSpec* spec, json::Value args,
                                       bool bytes_payload, AsyncBody body,
                                       std::function<void(CommandResult)> respond) {
  auto decoded = decode_command_args(*spec, args, bytes_payload);
  if (!decoded) {
    respond(std::unexpected(decoded.error()));
    co_return;
  }
  if (body == nullptr) {
    respond(std::unexpected(missing_body(spec->name)));
    co_return;
  }
  CommandResult result = co_await body(std::move(context), std::move(*decoded));
  respond(std::move(result));
}

}  // namespace

bool has_command_body(std::string_view command) {
  const auto found = bodies().find(command);
  return found != bodies().end() && (found->second.sync != nullptr || found->second.async != nullptr);
}

bool dispatch_command(const DispatchContext& context, std::string_view name, const json::Value& args,
                      bool bytes_payload, std::function<void(CommandResult)> respond) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  const auto found = bodies().find(spec->name);
  const Body body = found == bodies().end() ? Body{} : found->second;
  if (spec->runs == Runs::sync) {
    auto decoded = decode_command_args(*spec, args, bytes_payload);
    if (!decoded) {
      respond(std::unexpected(decoded.error()));
    } else if (body.sync == nullptr) {
      respond(std::unexpected(missing_body(spec->name)));
    } else {
      respond(body.sync(context, *decoded));
    }
    return true;
  }
  spawn(context.executor, "agent",
        run_async(context, spec, args, bytes_payload, body.async, std::move(respond)));
  return true;
}

bool dispatch_command(const DispatchContext& context, shell::CommandCall& call) {
  std::shared_ptr<shell::Responder> responder = call.responder;
  DispatchContext from_window = context;
  from_window.window = call.window;
  return dispatch_command(from_window, call.name, call.args, call.bytes_payload, [responder](CommandResult result) {
    if (result) {
      responder->resolve(*result);
    } else {
      responder->reject(result.error());
    }
  });
}

}  // namespace kavlud::app
