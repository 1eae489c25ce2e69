#include "app/remote_view_wiring.hpp"

#include "app/command_args.hpp"
#include "app/main_window_position.hpp"
#include "app/platform_commands.hpp"
#include "clipboard/clipboard_commands.hpp"
#include "clipboard/clipboard_worker.hpp"
#include "common/log.hpp"
#include "cursor/cursor_update.hpp"
#include "common/user_files.hpp"
#include "displays/viewer_displays.hpp"
#include "file_sessions/file_sessions.hpp"
#include "i18n/catalogue.hpp"
#include "remote_view/viewer_decoder_sink.hpp"
#include "sessions/viewer_connect.hpp"
#include "supervision/supervision.hpp"
#include "supervision/teardown.hpp"

#include <utility>

namespace kavlud::app {
namespace {

std::expected<void, std::string> window_done(const shell::WindowOps::Result& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

// ---- The shell's windows ----

bool ShellRemoteWindows::exists(std::string_view label) { return shell_.has_window(label); }

std::expected<void, std::string> ShellRemoteWindows::create(const remote_view::WebWindowOptions& window_options,
                                                            EventHandler handler) {
  if (shell_.has_window(window_options.label)) return std::unexpected(window_options.label + " window already exists");
  shell::WindowOptions options;
  options.label = window_options.label;
  options.page = window_options.url;
  options.title = window_options.title;
  options.size = {window_options.width, window_options.height};
  options.min_size = shell::WindowSize{window_options.min_width, window_options.min_height};
  options.visible = !window_options.hidden;
  // Every web view of the shell has a transparent background; the window
  // itself needs nothing more for the native view to show through.
  handlers_[window_options.label] = std::move(handler);
  if (auto opened = shell_.open_window(options); !opened) {
    handlers_.erase(window_options.label);
    return opened;
  }
  if (window_options.label == kRemoteViewWindow) remote_view_open_.store(true);
  return {};
}

std::expected<bool, std::string> ShellRemoteWindows::is_visible(std::string_view label) {
  return shell_.is_visible(label);
}

std::expected<bool, std::string> ShellRemoteWindows::is_minimized(std::string_view label) {
  return shell_.is_minimized(label);
}

std::expected<bool, std::string> ShellRemoteWindows::is_maximized(std::string_view label) {
  GtkWindow* window = shell_toplevel(shell_, label);
  if (window == nullptr) return std::unexpected(std::string(shell::kWindowUnavailable));
  return static_cast<bool>(gtk_window_is_maximized(window));
}

std::expected<void, std::string> ShellRemoteWindows::set_title(std::string_view label, std::string_view title) {
  return window_done(shell_.set_title(label, title));
}

std::expected<void, std::string> ShellRemoteWindows::show(std::string_view label) {
  return window_done(shell_.show(label));
}

std::expected<void, std::string> ShellRemoteWindows::hide(std::string_view label) {
  return window_done(shell_.hide(label));
}

std::expected<void, std::string> ShellRemoteWindows::unminimize(std::string_view label) {
  return window_done(shell_.unminimize(label));
}

std::expected<void, std::string> ShellRemoteWindows::minimize(std::string_view label) {
  return window_done(shell_.minimize(label));
}

std::expected<void, std::string> ShellRemoteWindows::focus(std::string_view label) {
  return window_done(shell_.focus(label));
}

std::expected<void, std::string> ShellRemoteWindows::set_fullscreen(std::string_view label, bool fullscreen) {
  return window_done(shell_.set_fullscreen(label, fullscreen));
}

void ShellRemoteWindows::request_close(std::string_view label) { (void)shell_.close(label); }

void ShellRemoteWindows::evaluate_script(std::string_view label, std::string_view script) {
  shell_.evaluate_script(label, std::string(script), nullptr);
}

std::expected<GtkWindow*, std::string> ShellRemoteWindows::remote_view_window() {
  GtkWindow* window = shell_toplevel(shell_, kRemoteViewWindow);
  if (window == nullptr) return std::unexpected(std::string("remote-view window is missing"));
  return window;
}

std::expected<void, std::string> ShellRemoteWindows::place_beneath_web_view(GtkWindow* window, GtkWidget* widget) {
  if (window != shell_toplevel(shell_, kRemoteViewWindow) || !shell_.set_base_widget(kRemoteViewWindow, widget)) {
    return std::unexpected(std::string("remote-view GTK content is missing"));
  }
  return {};
}

bool ShellRemoteWindows::on_window_event(std::string_view label, const shell::WindowEvent& event) {
  const auto found = handlers_.find(label);
  if (found == handlers_.end()) return true;
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested:
      return !(found->second && found->second(remote_view::WindowEvent::close_requested));
    case shell::WindowEvent::Kind::moved:
      if (found->second) (void)found->second(remote_view::WindowEvent::moved);
      return true;
    case shell::WindowEvent::Kind::destroyed:
      if (label == kRemoteViewWindow) remote_view_open_.store(false);
      handlers_.erase(found);
      return true;
  }
  return true;
}

// ---- View handles ----

void ViewerViewHandles::bind(const std::string& session_id, remote_view::ViewHandle view) {
  std::lock_guard lock(mutex_);
  handles_[session_id] = std::move(view);
}

remote_view::ViewHandle ViewerViewHandles::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  const auto found = handles_.find(session_id);
  return found == handles_.end() ? nullptr : found->second;
}

void ViewerViewHandles::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  handles_.erase(session_id);
}

// ---- The parts ----

RemoteViewCore::RemoteViewCore(AppEvents& app_events)
    : events(app_events),
      poster(std::make_shared<ShellMainThreadPoster>()),
      native(app_events, tables),
      presentation(app_events, native, tables) {
  native.set_poster(poster);
}

RemoteViewParts::RemoteViewParts(shell::Shell& shell, AppEvents& app_events, boost::asio::any_io_executor executor,
                                 std::shared_ptr<sessions::SessionEnvironment> sessions,
                                 sessions::ViewerDirectoryHooks hooks)
    : core(std::make_shared<RemoteViewCore>(app_events)),
      native(core->native),
      presentation(core->presentation),
      windows(shell),
      video(native, windows),
      window(app_events, native, windows, core->poster, std::move(executor), [this] { return video.attach(); },
             [](std::string_view text) { return i18n::translate_text(text); }),
      directory(std::move(sessions), std::move(hooks)),
      context{native, presentation, window, directory} {}

RemoteViewParts::~RemoteViewParts() { presentation.set_reattach_hook({}); }

sessions::ViewerDirectoryHooks remote_view_directory_hooks(std::shared_ptr<supervision::SupervisionEnvironment> ends,
                                                          std::function<std::uint8_t()> capture_fps_level) {
  sessions::ViewerDirectoryHooks hooks;
  if (ends) {
    hooks.metrics_snapshot = [ends](std::optional<std::string> session_id,
                                    std::uint32_t) -> boost::asio::awaitable<nlohmann::json> {
      co_return nlohmann::json::parse(supervision::get_session_metrics(*ends, session_id).dump());
    };
  }
  hooks.capture_fps_level = std::move(capture_fps_level);
  auto displays = std::make_shared<displays::ViewerDisplayPreferences>(UserFiles::from_environment());
  hooks.save_viewer_display = [displays](const std::string& target, std::uint32_t index) {
    return displays->save_viewer_displays(target, index);
  };
  return hooks;
}

std::shared_ptr<RemoteViewParts> make_remote_view_parts(shell::Shell& shell, AppEvents& events,
                                                        boost::asio::any_io_executor executor,
                                                        std::shared_ptr<sessions::SessionEnvironment> sessions,
                                                        sessions::ViewerDirectoryHooks hooks) {
  auto parts =
      std::make_shared<RemoteViewParts>(shell, events, std::move(executor), std::move(sessions), std::move(hooks));
  // A picture on its way to the native view re-attaches it to the window.
  std::weak_ptr<RemoteViewParts> weak = parts;
  parts->presentation.set_reattach_hook([weak](const remote_view::ViewHandle&) {
    if (auto held = weak.lock()) held->window.schedule_native_view_reattach();
  });
  return parts;
}

// ---- The viewer session's sinks ----

namespace {

// What the relay viewer's control lane hands to the remote view, the
// session's files and its clipboard.
class RemoteViewSinks final : public viewer_session::ViewerSessionSinks {
 public:
  RemoteViewSinks(std::shared_ptr<RemoteViewCore> core, std::string session_id)
      : core_(std::move(core)), session_id_(std::move(session_id)) {}

  void handle_clipboard_message(std::span<const std::uint8_t> payload) override {
    std::shared_ptr<clipboard::ClipboardSharing> sharing;
    {
      std::lock_guard lock(mutex_);
      sharing = clipboard_;
    }
    if (sharing) sharing->handle_clipboard_message(payload);
  }
  // The host's cursor: recorded as the latest remote cursor and handed back
  // for "relay-cursor", which the remote-view page shows on its surface.
  std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t> payload) override {
    return cursor::record_cursor_update(cursor::remote_cursor_state(), payload);
  }
  void set_viewer_screen_locked(bool locked) override {
    core_->presentation.set_viewer_screen_locked(session_id_, locked);
  }
  void clear_viewer_frames() override {
    remote_view::clear_viewer_frames_on_display_switch(core_->presentation, core_->native, session_id_);
  }
  void record_file_ack(std::string_view text) override { file_sessions::session_files().record_file_ack(text); }
  void handle_file_chunk_frame(std::span<const std::uint8_t> payload) override {
    file_sessions::session_files().handle_viewer_file_chunk(session_id_, payload);
  }
  void schedule_background_thumbnail(std::vector<std::uint8_t> jpeg) override {
    AppEvents* events = &core_->events;
    (void)core_->poster->post([events, bytes = std::move(jpeg)] {
      (void)events->emit_all("relay-background-thumbnail", nlohmann::json(bytes));
    });
  }

  // The session's clipboard sharing, kept until the viewer loop drops the
  // sinks.
  void keep_clipboard(std::shared_ptr<clipboard::ClipboardSharing> sharing) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(sharing);
  }

 private:
  std::shared_ptr<RemoteViewCore> core_;
  std::string session_id_;
  std::mutex mutex_;
  std::shared_ptr<clipboard::ClipboardSharing> clipboard_;
};

// The session's decoder, keeping the picture it presents to alive.
class CoreDecoderSink final : public viewer_session::ViewerDecoderSink {
 public:
  CoreDecoderSink(std::shared_ptr<RemoteViewCore> core, const std::string& session_id)
      : core_(std::move(core)), inner_(core_->presentation, core_->views.find(session_id), session_id) {}

  std::optional<viewer_session::DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t> packet) override {
    return inner_.decode_video_packet(packet);
  }
  void present(viewer_session::DecodedVideoFrame frame) override { inner_.present(std::move(frame)); }
  void reset_decoder() override { inner_.reset_decoder(); }

 private:
  std::shared_ptr<RemoteViewCore> core_;
  remote_view::RemoteViewDecoderSink inner_;
};

viewer_session::RelayViewerHooks relay_viewer_hooks(const std::shared_ptr<RemoteViewCore>& core,
                                                    const std::string& session_id) {
  viewer_session::RelayViewerHooks hooks;
  hooks.decoder = std::make_shared<CoreDecoderSink>(core, session_id);
  auto sinks = std::make_shared<RemoteViewSinks>(core, session_id);
  hooks.sinks = sinks;
  // Sharing starts with the session and stays closed until its code is
  // confirmed (the overlay is down).
  std::weak_ptr<RemoteViewCore> weak_core = core;
  std::weak_ptr<RemoteViewSinks> weak_sinks = sinks;
  auto confirmed = [weak_core, session_id] {
    auto held = weak_core.lock();
    return held && !held->presentation.is_viewer_sas_visible(session_id);
  };
  auto keep = [weak_sinks](std::shared_ptr<clipboard::ClipboardSharing> sharing) {
    if (auto held = weak_sinks.lock()) held->keep_clipboard(std::move(sharing));
  };
  hooks.start_clipboard =
      clipboard::viewer_clipboard_start(std::move(confirmed), clipboard::default_clipboard_access().open, std::move(keep));
  return hooks;
}

}  // namespace

void install_viewer_presentation(const std::shared_ptr<RemoteViewParts>& parts, sessions::SessionEnvironment& env) {
  std::weak_ptr<RemoteViewParts> weak = parts;
  env.presentation.register_presentation = [weak](const std::string& session_id, bool native_capable) {
    if (auto held = weak.lock()) held->presentation.register_viewer_presentation(session_id, native_capable);
  };
  env.presentation.bind_connection = [weak](const std::string& session_id, transport::RelayHandle bridge_slot) {
    auto held = weak.lock();
    if (!held) return;
    remote_view::ViewHandle view = std::move(bridge_slot);
    held->presentation.bind_viewer_connection(session_id, view);
    held->core->views.bind(session_id, std::move(view));
  };
  env.presentation.set_active_viewer = [weak](const std::optional<std::string>& session_id) {
    if (auto held = weak.lock()) held->presentation.set_active_viewer_session_id(session_id);
  };
  env.viewer_transport.relay_viewer_hooks = [weak](const std::string& session_id) {
    std::shared_ptr<RemoteViewCore> core;
    if (auto held = weak.lock()) core = held->core;
    return core ? relay_viewer_hooks(core, session_id) : viewer_session::RelayViewerHooks{};
  };
  env.viewer_transport.reset_native_view = [weak](bool remembered_display) {
    auto held = weak.lock();
    if (!held) return;
    held->native.clear_last_paint();
    if (remembered_display && !held->windows.remote_view_exists()) held->native.reset_native_video_frame();
  };
}

void install_remote_view_teardown(const std::shared_ptr<RemoteViewParts>& parts, supervision::TeardownHooks& hooks) {
  std::weak_ptr<RemoteViewParts> weak = parts;
  hooks.remove_viewer_presentation = [weak](const std::string& session_id) {
    auto held = weak.lock();
    if (!held) return;
    held->presentation.remove_viewer_presentation(session_id);
    held->core->views.remove(session_id);
    if (held->presentation.get_active_viewer_session_id() == session_id) {
      held->presentation.set_active_viewer_session_id(std::nullopt);
      held->native.reset_native_video_frame();
      held->native.set_shown(false);
    }
  };
  hooks.hide_remote_view_after_session = [weak]() -> boost::asio::awaitable<void> {
    auto held = weak.lock();
    if (!held) co_return;
    if (auto withdrawn = co_await held->window.withdraw_after_session_end(); !withdrawn) {
      log_line(remote_view::kLogArea, withdrawn.error());
    }
  };
  hooks.clear_remote_cursor_state = [] { cursor::remote_cursor_state().clear(); };
  hooks.active_viewer_session_id = [weak]() -> std::optional<std::string> {
    auto held = weak.lock();
    return held ? held->presentation.get_active_viewer_session_id() : std::nullopt;
  };
  hooks.last_native_paint_ms = [weak]() -> std::optional<std::uint64_t> {
    auto held = weak.lock();
    if (!held || held->native.last_paint_ms() == 0) return std::nullopt;
    return held->native.last_paint_ms();
  };
}

// ---- Command bodies ----

namespace {

// The parts a body reaches; they live as long as the program's tasks.
RemoteViewParts* parts_of(const DispatchContext& context) { return context.remote_view.get(); }

// ---- Main thread ----

CommandResult present_remote_view_window_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("present_remote_view_window");
  return remote_view::present_remote_view_window(parts->context);
}

CommandResult focus_native_remote_view_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("focus_native_remote_view");
  return remote_view::focus_native_remote_view(parts->context);
}

CommandResult emit_remote_view_event_body(const DispatchContext& context, const DecodedArgs& args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("emit_remote_view_event");
  return remote_view::emit_remote_view_event(parts->context, args[0].get<std::string>(), args[1]);
}

CommandResult set_remote_screen_mode_body(const DispatchContext& context, const DecodedArgs& args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("set_remote_screen_mode");
  return remote_view::set_remote_screen_mode(parts->context, args[0].get<bool>());
}

CommandResult sync_remote_video_bounds_body(const DispatchContext& context, const DecodedArgs& args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("sync_remote_video_bounds");
  const nlohmann::json& a = args[0];
  remote_view::SyncVideoBoundsArgs bounds;
  bounds.toolbar_height = a.contains("toolbarHeight") ? optional_number(a["toolbarHeight"]) : std::nullopt;
  bounds.panel_x = a.contains("panelX") ? optional_number(a["panelX"]) : std::nullopt;
  bounds.panel_y = a.contains("panelY") ? optional_number(a["panelY"]) : std::nullopt;
  bounds.panel_width = a.contains("panelWidth") ? optional_number(a["panelWidth"]) : std::nullopt;
  bounds.panel_height = a.contains("panelHeight") ? optional_number(a["panelHeight"]) : std::nullopt;
  if (a.contains("chromeHidden") && a["chromeHidden"].is_boolean()) bounds.chrome_hidden = a["chromeHidden"].get<bool>();
  return remote_view::sync_remote_video_bounds(parts->context, bounds, [parts](const remote_view::VideoBounds& b) {
    remote_view::set_native_video_bounds(parts->native, parts->video, b);
  });
}

CommandResult minimize_main_window_for_remote_view_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("minimize_main_window_for_remote_view");
  return remote_view::minimize_main_window_for_remote_view(parts->context);
}

CommandResult get_native_video_layout_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("get_native_video_layout");
  return remote_view::get_native_video_layout(parts->context);
}

CommandResult is_native_remote_view_open_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("is_native_remote_view_open");
  return remote_view::is_native_remote_view_open(parts->context);
}

CommandResult set_remote_view_scale_body(const DispatchContext& context, const DecodedArgs& args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("set_remote_view_scale");
  return remote_view::set_remote_view_scale(parts->context, args[0].get<std::string>(), optional_number(args[1]),
                                            optional_number(args[2]), optional_number(args[3]));
}

CommandResult save_screenshot_png_body(const DispatchContext& context, const DecodedArgs& args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("save_screenshot_png");
  return remote_view::save_screenshot_png(parts->context, args[0].get<std::vector<std::uint8_t>>());
}

CommandResult capture_native_screenshot_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("capture_native_screenshot");
  return remote_view::capture_native_screenshot(parts->context);
}

CommandResult capture_native_thumbnail_jpeg_body(const DispatchContext& context, const DecodedArgs&) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("capture_native_thumbnail_jpeg");
  return remote_view::capture_native_thumbnail_jpeg(parts->context);
}

CommandResult save_viewer_display_preference_body(const DispatchContext& context, const DecodedArgs& args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) return unavailable("save_viewer_display_preference");
  auto saved = parts->directory.save_viewer_display(args[0].get<std::string>(), args[1].get<std::uint32_t>());
  if (!saved) return std::unexpected(saved.error());
  return nlohmann::json(nullptr);
}

// ---- Runtime ----

boost::asio::awaitable<CommandResult> open_remote_view_window_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("open_remote_view_window");
  remote_view::RemoteViewOpenRequest request{.title = optional_text(args[0]),
                                             .mode = optional_text(args[1]),
                                             .peer_label = optional_text(args[2]),
                                             .session_id = optional_text(args[3]),
                                             .target_device_id = optional_text(args[4])};
  co_return co_await remote_view::open_remote_view_window(parts->context, std::move(request));
}

boost::asio::awaitable<CommandResult> close_remote_view_window_body(DispatchContext context, DecodedArgs) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("close_remote_view_window");
  co_return co_await remote_view::close_remote_view_window(parts->context);
}

boost::asio::awaitable<CommandResult> set_active_viewer_session_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("set_active_viewer_session");
  co_return co_await remote_view::set_active_viewer_session(parts->context, args[0].get<std::string>());
}

boost::asio::awaitable<CommandResult> get_remote_viewer_status_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("get_remote_viewer_status");
  auto status = co_await remote_view::get_remote_viewer_status(parts->context, optional_text(args[0]));
  if (!status) co_return std::unexpected(std::move(status).error());
  // The page reads the status by its keys.
  co_return nlohmann::json::parse(status->dump());
}

boost::asio::awaitable<CommandResult> set_viewer_sas_visible_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("set_viewer_sas_visible");
  co_return co_await remote_view::set_viewer_sas_visible(parts->context, args[0].get<std::string>(), args[1].get<bool>());
}

boost::asio::awaitable<CommandResult> relay_request_display_list_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("relay_request_display_list");
  co_return co_await remote_view::relay_request_display_list(parts->context, optional_text(args[0]));
}

boost::asio::awaitable<CommandResult> relay_send_display_select_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("relay_send_display_select");
  co_return co_await remote_view::relay_send_display_select(parts->context, optional_text(args[1]),
                                                            args[0].get<std::uint32_t>());
}

boost::asio::awaitable<CommandResult> set_viewer_display_preference_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("set_viewer_display_preference");
  std::optional<std::uint32_t> index;
  if (!args[0].is_null()) index = args[0].get<std::uint32_t>();
  co_return co_await remote_view::set_viewer_display_preference(parts->context, optional_text(args[1]), index);
}

boost::asio::awaitable<CommandResult> refresh_native_remote_view_body(DispatchContext context, DecodedArgs args) {
  RemoteViewParts* parts = parts_of(context);
  if (parts == nullptr) co_return unavailable("refresh_native_remote_view");
  co_return co_await remote_view::refresh_native_remote_view(parts->context, optional_text(args[0]));
}

}  // namespace

std::map<std::string_view, CommandBody> remote_view_command_bodies() {
  return {
      {"capture_native_screenshot", {capture_native_screenshot_body, nullptr}},
      {"capture_native_thumbnail_jpeg", {capture_native_thumbnail_jpeg_body, nullptr}},
      {"close_remote_view_window", {nullptr, close_remote_view_window_body}},
      {"emit_remote_view_event", {emit_remote_view_event_body, nullptr}},
      {"focus_native_remote_view", {focus_native_remote_view_body, nullptr}},
      {"get_native_video_layout", {get_native_video_layout_body, nullptr}},
      {"get_remote_viewer_status", {nullptr, get_remote_viewer_status_body}},
      {"is_native_remote_view_open", {is_native_remote_view_open_body, nullptr}},
      {"minimize_main_window_for_remote_view", {minimize_main_window_for_remote_view_body, nullptr}},
      {"open_remote_view_window", {nullptr, open_remote_view_window_body}},
      {"present_remote_view_window", {present_remote_view_window_body, nullptr}},
      {"refresh_native_remote_view", {nullptr, refresh_native_remote_view_body}},
      {"relay_request_display_list", {nullptr, relay_request_display_list_body}},
      {"relay_send_display_select", {nullptr, relay_send_display_select_body}},
      {"save_screenshot_png", {save_screenshot_png_body, nullptr}},
      {"save_viewer_display_preference", {save_viewer_display_preference_body, nullptr}},
      {"set_active_viewer_session", {nullptr, set_active_viewer_session_body}},
      {"set_remote_screen_mode", {set_remote_screen_mode_body, nullptr}},
      {"set_remote_view_scale", {set_remote_view_scale_body, nullptr}},
      {"set_viewer_display_preference", {nullptr, set_viewer_display_preference_body}},
      {"set_viewer_sas_visible", {nullptr, set_viewer_sas_visible_body}},
      {"sync_remote_video_bounds", {sync_remote_video_bounds_body, nullptr}},
  };
}

}  // namespace kavlud::app
