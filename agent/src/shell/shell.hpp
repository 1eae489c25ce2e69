#pragma once
// The desktop shell: one GtkApplication per process (single instance over
// the session bus, or on its own when there is no bus), windows that each
// hold one WebKitGTK web view over a replaceable native base widget, the
// asset scheme that serves the embedded front end, and the script bridge
// with its allow table. Calls that the allow table admits and that are not
// the shell's own operations go to the program's invoke handler.
//
// Threads: create(), run() and the window operations belong to the main
// thread; emit_all, emit_to, request_exit and the responders may be used on
// any thread (they post to the main thread).

#include "common/app_events.hpp"
#include "common/json.hpp"
#include "shell/allow_table.hpp"
#include "shell/assets.hpp"
#include "shell/native_view.hpp"
#include "shell/window_ops.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::shell {

// The asset scheme: pages are served as kavlud://localhost/<key>.
inline constexpr std::string_view kAssetScheme = "kavlud";
inline constexpr std::string_view kAssetOrigin = "kavlud://localhost";

// What a window shows from its first frame on, under its page, until the
// page paints over it: the page's background colour, a logo from the
// embedded front end, a title and a line of text, centred.
struct StartingScreen {
  std::string logo_asset;  // e.g. "/assets/logo.svg"; skipped when it cannot be drawn
  int logo_size = 36;
  std::string title;
  std::string text;
  std::string background = "#ffffff";  // CSS colours
  std::string foreground = "#000000";
  std::string muted = "#777777";
};

// A window to create: its label, the page (an asset path with an optional
// query, "index.html", "remote.html?session=…") and its look.
struct WindowOptions {
  std::string label;
  std::string page = "index.html";
  std::string title = "Kavlud";
  WindowSize size{800, 600};
  std::optional<WindowSize> min_size;
  bool centered = false;
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  std::optional<StartingScreen> starting;
};

// Settles one page call exactly once, from any thread. A responder dropped
// unsettled rejects the call, so a caller always gets one answer.
class Responder {
 public:
  using Deliver = std::function<void(std::string reply)>;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const nlohmann::json& value);
  void reject(std::string_view error);
  [[nodiscard]] bool settled() const { return settled_.load(); }

 private:
  void settle(std::string reply);
  Deliver deliver_;
  std::atomic<bool> settled_{false};
};

// One allowed call of a page, as the invoke handler gets it.
struct CommandCall {
  std::string name;
  json::Value args;
  bool bytes_payload = false;
  std::string window;
  std::string webview;
  std::shared_ptr<Responder> responder;
};

// Window events the program reacts to.
struct WindowEvent {
  enum class Kind : std::uint8_t { close_requested, moved, destroyed };
  Kind kind = Kind::close_requested;
  WindowPosition position;  // for moved
};

struct ShellOptions {
  // The application identifier (single-instance bus name).
  std::string application_id;
  // Hand later launches to the first one; off makes every launch its own.
  bool single_instance = true;
  // Windows created at start, before `setup` runs.
  std::vector<WindowOptions> windows;
  std::shared_ptr<const AssetStore> assets;
  std::string content_security_policy;
  std::shared_ptr<const AllowTable> allow_table;
  // The program's commands: returns false for a name it does not know. Runs
  // on the main thread; answers through the call's responder, now or later.
  std::function<bool(CommandCall&)> invoke;
  // A later launch's arguments (program name first) and working directory,
  // in the first instance, on the main thread.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // Once, on the main thread, after the start windows exist and before the
  // loop serves their pages. An error stops the start: run() returns 1.
  std::function<std::expected<void, std::string>()> setup;
  // Every window event; for close_requested the answer says whether the
  // window may close.
  std::function<bool(std::string_view label, const WindowEvent& event)> on_window_event;
  // Asked when something wants the loop to end; true lets it end.
  std::function<bool(int code)> on_exit_requested;
  // The icon of windows without one: 32 x 32 RGBA, rows top to bottom.
  std::vector<std::uint8_t> default_icon_rgba;
  // Tests: web data in memory only, and scripts added to every page before
  // the bridge (a recorder of console errors, say).
  bool ephemeral_web_data = false;
  std::vector<std::string> extra_user_scripts;
};

class Shell : public AppEvents, public WindowOps, public NativeViewHost {
 public:
  // Initialises GTK (gtk_init_check) and builds the application. Fails with
  // a text when there is no display. Main thread.
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options);
  ~Shell() override;

  // Runs the application with the process arguments: in the first instance
  // creates the windows, runs the set-up and the loop until the program
  // exits; a later launch hands its arguments over and returns at once.
  // Returns the exit status.
  int run(const std::vector<std::string>& args);
  // Asks the loop to end with `code`; on_exit_requested may refuse. Any
  // thread.
  void request_exit(int code);
  // Runs `quit` on the main thread when the process receives SIGTERM or
  // SIGINT (a logout, a shutdown, Ctrl+C in a terminal), in place of the
  // signals' default end. Main thread; a later call replaces `quit`.
  void on_quit_signals(std::function<void()> quit);
  // Whether this process is the first instance (known once run() started).
  [[nodiscard]] bool is_primary() const;

  // Creates a window at run time (the remote-view and file-transfer windows).
  // Fails when a window with that label exists. Main thread.
  std::expected<void, std::string> open_window(const WindowOptions& window_options);
  // Destroys a window without asking the window-event handler. Main thread.
  void destroy_window(std::string_view label);

  // Back-end listeners: `callback` gets the payload of every emit_all of
  // `event` on the main thread. Pages cannot reach them: a page's emit goes
  // to pages only. Returns an id for unlisten.
  std::uint64_t listen(std::string_view event, std::function<void(const nlohmann::json&)> callback);
  void unlisten(std::uint64_t id);

  // AppEvents: queued to the main thread, where the event is evaluated in
  // each target window's page; emit_to fails at once when no such window is
  // open.
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override;
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::json& payload) override;

  // Runs `script` in the window's page; `done` gets its value as JSON text,
  // or nothing when it threw or the window is gone (the start-up view
  // injection retries then). Main thread.
  using ScriptDone = std::function<void(std::optional<std::string> json)>;
  void evaluate_script(std::string_view label, std::string script, ScriptDone done);

  // WindowOps, main thread.
  bool has_window(std::string_view label) override;
  Result show(std::string_view label) override;
  Result hide(std::string_view label) override;
  Result minimize(std::string_view label) override;
  Result unminimize(std::string_view label) override;
  Result focus(std::string_view label) override;
  Result present(std::string_view label) override;
  Result close(std::string_view label) override;
  Result set_fullscreen(std::string_view label, bool fullscreen) override;
  Result set_title(std::string_view label, std::string_view title) override;
  Result set_size(std::string_view label, WindowSize size) override;
  Result set_position(std::string_view label, WindowPosition position) override;
  Result set_always_on_top(std::string_view label, bool on_top) override;
  Result start_dragging(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_minimized(std::string_view label) override;
  std::expected<WindowPosition, std::string> outer_position(std::string_view label) override;
  std::expected<WindowSize, std::string> inner_size(std::string_view label) override;

  // NativeViewHost, main thread.
  bool set_base_widget(std::string_view label, GtkWidget* widget) override;
  GtkWidget* base_widget(std::string_view label) override;

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavlud::shell
