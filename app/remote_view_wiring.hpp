#pragma once
// The viewer's remote view in the program: one native video view, one
// presentation state and one remote-view window for the whole process, over
// the shell's windows, the GTK main thread, the session registry and the
// program's events. The session starts hand their decoded pictures here, the
// page's remote-view commands act on it, and the session ends take it down.

#include "app/command_context.hpp"
#include "remote_view/commands.hpp"
#include "remote_view/gtk_video_view.hpp"
#include "remote_view/native_view.hpp"
#include "remote_view/presentation.hpp"
#include "remote_view/remote_window.hpp"
#include "remote_view/session_tables.hpp"
#include "remote_view/window_ops.hpp"
#include "sessions/registry_directories.hpp"
#include "shell/shell.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::sessions {
struct SessionEnvironment;
}
namespace kavlud::supervision {
struct TeardownHooks;
struct SupervisionEnvironment;
}

namespace kavlud::app {

// The shell's windows as the remote-view window drives them, and the
// remote-view window's GTK window for the native view. Main thread, except
// remote_view_exists.
class ShellRemoteWindows final : public remote_view::WindowOps, public remote_view::NativeLayerHost {
 public:
  explicit ShellRemoteWindows(shell::Shell& shell) : shell_(shell) {}

  bool exists(std::string_view label) override;
  std::expected<void, std::string> create(const remote_view::WebWindowOptions& window_options,
                                          EventHandler handler) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_minimized(std::string_view label) override;
  std::expected<bool, std::string> is_maximized(std::string_view label) override;
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<void, std::string> minimize(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override;
  void request_close(std::string_view label) override;
  void evaluate_script(std::string_view label, std::string_view script) override;

  std::expected<GtkWindow*, std::string> remote_view_window() override;
  std::expected<void, std::string> place_beneath_web_view(GtkWindow* window, GtkWidget* widget) override;

  // The shell's event of a window this created; answers whether the window
  // may close. Other windows' events answer true and are left alone.
  bool on_window_event(std::string_view label, const shell::WindowEvent& event);
  // Whether the remote-view window exists; any thread.
  [[nodiscard]] bool remote_view_exists() const { return remote_view_open_.load(); }

 private:
  shell::Shell& shell_;
  std::map<std::string, EventHandler, std::less<>> handlers_;
  std::atomic<bool> remote_view_open_{false};
};

// The session starts' view of one viewer session: its view handle (the
// bridge slot the presentation binds the connection with).
class ViewerViewHandles {
 public:
  void bind(const std::string& session_id, remote_view::ViewHandle view);
  [[nodiscard]] remote_view::ViewHandle find(const std::string& session_id) const;
  void remove(const std::string& session_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, remote_view::ViewHandle> handles_;
};

// What the viewer loops reach from their own threads: the native view and
// the presentation state, with the view handles of the sessions. Shared, so
// a loop that ends late never reaches a destroyed picture.
struct RemoteViewCore {
  explicit RemoteViewCore(AppEvents& app_events);
  RemoteViewCore(const RemoteViewCore&) = delete;
  RemoteViewCore& operator=(const RemoteViewCore&) = delete;

  AppEvents& events;
  std::shared_ptr<remote_view::MainThreadPoster> poster;
  remote_view::ViewerSessionTables tables;
  remote_view::NativeView native;
  remote_view::ViewerPresentation presentation;
  ViewerViewHandles views;
};

// The remote view's objects, in the order they depend on each other. Built
// on the main thread once the shell exists; destroyed on the main thread
// after the runtime has stopped.
struct RemoteViewParts {
  RemoteViewParts(shell::Shell& shell, AppEvents& events, boost::asio::any_io_executor executor,
                  std::shared_ptr<sessions::SessionEnvironment> sessions, sessions::ViewerDirectoryHooks hooks);
  ~RemoteViewParts();
  RemoteViewParts(const RemoteViewParts&) = delete;
  RemoteViewParts& operator=(const RemoteViewParts&) = delete;

  std::shared_ptr<RemoteViewCore> core;
  remote_view::NativeView& native;
  remote_view::ViewerPresentation& presentation;
  ShellRemoteWindows windows;
  remote_view::GtkVideoView video;
  remote_view::RemoteViewWindow window;
  sessions::RegistryViewerDirectory directory;
  remote_view::RemoteViewContext context;
};

// The directory's hooks in the program: the metrics panel's snapshot from
// supervision (none: null), the host capture's frame-rate level, and the
// display remembered per peer in the per-user file.
[[nodiscard]] sessions::ViewerDirectoryHooks remote_view_directory_hooks(
    std::shared_ptr<supervision::SupervisionEnvironment> ends, std::function<std::uint8_t()> capture_fps_level);

// The remote view of the program, for the session environment `sessions`.
// Main thread.
[[nodiscard]] std::shared_ptr<RemoteViewParts> make_remote_view_parts(
    shell::Shell& shell, AppEvents& events, boost::asio::any_io_executor executor,
    std::shared_ptr<sessions::SessionEnvironment> sessions, sessions::ViewerDirectoryHooks hooks);

// What a viewer session start needs of the remote view besides the display
// look-up: the presentation entry and the active session, the decoder and
// sinks of the relay viewer (pictures to the native view, file
// acknowledgements and chunks to the session's files, the clipboard started
// once the code is confirmed) and the native view's reset. Held weakly.
void install_viewer_presentation(const std::shared_ptr<RemoteViewParts>& parts, sessions::SessionEnvironment& env);

// The session ends' remote-view steps: the presentation entry removed (and
// the picture dropped when it was the shown session), the window withdrawn,
// the shown session and its last paint, and the latest remote cursor
// forgotten.
void install_remote_view_teardown(const std::shared_ptr<RemoteViewParts>& parts, supervision::TeardownHooks& hooks);

// The remote view's command bodies (registered in dispatch.cpp).
[[nodiscard]] std::map<std::string_view, CommandBody> remote_view_command_bodies();

}  // namespace kavlud::app
