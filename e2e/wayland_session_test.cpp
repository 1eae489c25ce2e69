// A session whose host runs on a GNOME desktop's own Wayland stack: headless
// mutter with one virtual monitor and its Xwayland, the desktop portal with
// its GNOME back end, PipeWire and WirePlumber, all on a private session bus
// and runtime folder. The host agent runs inside that desktop as a user
// starts it there (its window on Xwayland, its screen through the portal);
// the viewer runs on Xvfb as in the other whole-program tests; both against
// the local test service.
//
// The host user's hands and eyes on that desktop are mutter's own remote
// desktop and screen-cast D-Bus interfaces (a helper of this test only,
// never the program): they answer the desktop's sharing dialog and the
// agent's prompt. Headless mutter renders without a GPU, shares no DMA-BUF,
// sends no frame while the screen is still (a screenshot nudges the pointer)
// and loses the first key press of a virtual seat (the helper spends one).

#include "session_fixture.hpp"

#include "pipewire_capture/pipewire_shared.hpp"
#include "pipewire_capture/pipewire_stream.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

// Last: its macros (None, Status, ...) stay out of the headers above.
#include <X11/Xlib.h>

namespace kavlud::e2e {
namespace {

namespace pw = kavlud::pipewire_capture;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One D-Bus call on the private bus; the reply, or null with the error in `error`.
GVariant* call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type, std::string* error = nullptr) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &failure);
  if (failure != nullptr) {
    if (error != nullptr) *error = failure->message;
    g_error_free(failure);
  }
  return reply;
}

// Each new line of a program's log and the moment it showed there (the
// file is read every 10 ms): when each step of the program happened.
class LogClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogClock(fs::path file) : file_(std::move(file)), thread_([this] { follow(); }) {}
  LogClock(const LogClock&) = delete;
  LogClock& operator=(const LogClock&) = delete;
  ~LogClock() {
    stop_ = true;
    thread_.join();
  }
  // When the first line from `since` on that holds `text` showed.
  std::optional<Clock::time_point> first(std::string_view text, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : lines_)
      if (at >= since && line.find(text) != std::string::npos) return at;
    return std::nullopt;
  }

 private:
  void follow() {
    std::streamoff read = 0;
    std::string partial;
    while (!stop_) {
      std::ifstream in(file_, std::ios::binary);
      if (in) {
        in.seekg(read);
        std::stringstream rest;
        rest << in.rdbuf();
        const std::string chunk = rest.str();
        read += static_cast<std::streamoff>(chunk.size());
        partial += chunk;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
          lines_.emplace_back(now, partial.substr(0, end));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  fs::path file_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// How many different pictures `desk` shows a second in `area` while a
// program on the host animates without pause: screenshots as fast as they
// come for `span`, each against the one before (every 4th pixel of every 4th
// row; a picture is new where 16 of those changed by more than 48).
struct Presented {
  double frames_per_second = 0;
  double looks_per_second = 0;
};
Presented presented_rate(Desk& desk, const Rect& area, std::chrono::milliseconds span) {
  const auto start = std::chrono::steady_clock::now();
  Image last = desk.screenshot();
  int looks = 0, changes = 0;
  while (std::chrono::steady_clock::now() - start < span) {
    Image now = desk.screenshot();
    ++looks;
    int moved = 0;
    for (int y = area.y; y < area.y + area.height && moved < 16; y += 4)
      for (int x = area.x; x < area.x + area.width && moved < 16; x += 4) {
        const Rgb a = last.at(x, y), b = now.at(x, y);
        if (std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 48) ++moved;
      }
    if (moved >= 16) ++changes;
    last = std::move(now);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {changes / seconds, looks / seconds};
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The private GNOME desktop, its user's hands (mutter's remote desktop
// session) and eyes (a screen-cast stream of the monitor).
class GnomeDesk {
 public:
  static std::expected<std::unique_ptr<GnomeDesk>, std::string> open(const fs::path& dir) {
    std::unique_ptr<GnomeDesk> desk(new GnomeDesk(dir));
    if (auto up = desk->start(); !up) return std::unexpected(up.error());
    return desk;
  }
  ~GnomeDesk() {
    if (loop_) loop_->quit();
    if (pipewire_thread_.joinable()) pipewire_thread_.join();
    if (bus_ != nullptr) {
      if (!remote_session_.empty()) {
        if (GVariant* r = call(bus_, kMutterRd, remote_session_, kRdSession, "Stop", nullptr, nullptr)) {
          g_variant_unref(r);
        }
      }
      g_object_unref(bus_);
    }
    if (context_ != nullptr) g_main_context_unref(context_);
    if (x_ != nullptr) XCloseDisplay(x_);
    // The programs end with their process groups, the bus (and what it
    // started) last.
    mutter_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_daemon_.reset();
    std::error_code ignored;
    if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
  }
  GnomeDesk(const GnomeDesk&) = delete;
  GnomeDesk& operator=(const GnomeDesk&) = delete;

  // What a program inside this desktop gets in its environment.
  [[nodiscard]] std::map<std::string, std::string> session_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"WAYLAND_DISPLAY", (runtime_ / "wayland-0").string()},
            {"DISPLAY", x_display_},
            {"XAUTHORITY", xauthority_.string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
            {"HOME", (dir_ / "home").string()}};
  }
  [[nodiscard]] const std::string& x_display() const { return x_display_; }
  // Whether the keyboard focus is on the agent's window (titled "Kavlud") as
  // the desktop's Xwayland sees it: while a Wayland window such as the
  // sharing dialog has the focus, no X window of the agent has it.
  bool agent_has_focus() {
    if (x_ == nullptr) {
      // The desktop's Xwayland takes its own cookie.
      const char* before = std::getenv("XAUTHORITY");
      const std::string kept = before != nullptr ? before : "";
      ::setenv("XAUTHORITY", xauthority_.c_str(), 1);
      x_ = XOpenDisplay(x_display_.c_str());
      if (before != nullptr) ::setenv("XAUTHORITY", kept.c_str(), 1);
      else ::unsetenv("XAUTHORITY");
      if (x_ == nullptr) return false;
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    for (Window w = focus; w > 1;) {  // not None, not PointerRoot
      char* name = nullptr;
      if (XFetchName(x_, w, &name) != 0 && name != nullptr) {
        const bool agent = std::string_view(name) == kMainWindowTitle;
        XFree(name);
        if (agent) return true;
      }
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(x_, w, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    return false;
  }
  [[nodiscard]] std::string xauthority() const { return xauthority_.string(); }
  [[nodiscard]] std::string mutter_log() const { return file_text(dir_ / "mutter.log"); }

  // The monitor's picture after a nudge of the pointer (mutter sends frames
  // only for a change on the screen).
  Image screenshot() {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(shared_->frame_mutex);
      seen = shared_->frame.sequence;
    }
    nudge();
    wait_until(
        [&] {
          std::lock_guard lock(shared_->frame_mutex);
          return shared_->frame.sequence != seen;
        },
        2s, 20ms);
    Image shot;
    std::lock_guard lock(shared_->frame_mutex);
    const pw::FrameSlot& frame = shared_->frame;
    shot.width = static_cast<int>(frame.width);
    shot.height = static_cast<int>(frame.height);
    const std::size_t pixels = std::size_t{frame.width} * frame.height;
    shot.rgb.resize(pixels * 3);
    for (std::size_t p = 0; p < pixels && p * 4 + 3 < frame.pixels.size(); ++p) {
      shot.rgb[p * 3] = frame.pixels[p * 4 + 2];
      shot.rgb[p * 3 + 1] = frame.pixels[p * 4 + 1];
      shot.rgb[p * 3 + 2] = frame.pixels[p * 4];
    }
    return shot;
  }
  Image snapshot(const std::string& step) {
    Image shot = screenshot();
    shot.save_png(dir_ / ("gnome-" + std::to_string(++shots_) + "-" + step + ".png"));
    return shot;
  }
  std::vector<Word> read(const Image& shot, std::optional<Rect> area = std::nullopt, int scale = 2) {
    return read_words(shot, area.value_or(Rect{0, 0, shot.width, shot.height}), dir_, scale);
  }
  std::vector<Word> read() { return read(screenshot()); }

  void move(int x, int y) {
    notify("NotifyPointerMotionAbsolute",
           g_variant_new("(sdd)", stream_.c_str(), static_cast<double>(x), static_cast<double>(y)));
    pointer_ = {x, y};
  }
  void click(int x, int y) {
    move(x - 2, y);
    std::this_thread::sleep_for(50ms);
    move(x, y);
    std::this_thread::sleep_for(150ms);
    constexpr int kLeft = 0x110;  // BTN_LEFT
    notify("NotifyPointerButton", g_variant_new("(ib)", kLeft, TRUE));
    std::this_thread::sleep_for(60ms);
    notify("NotifyPointerButton", g_variant_new("(ib)", kLeft, FALSE));
  }
  void key(std::string_view keysym_name, bool down) {
    const xkb_keysym_t sym = xkb_keysym_from_name(std::string(keysym_name).c_str(), XKB_KEYSYM_NO_FLAGS);
    notify("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, down ? TRUE : FALSE));
  }
  void tap(std::string_view keysym_name) {
    key(keysym_name, true);
    std::this_thread::sleep_for(40ms);
    key(keysym_name, false);
    std::this_thread::sleep_for(40ms);
  }

 private:
  static constexpr const char* kMutterRd = "org.gnome.Mutter.RemoteDesktop";
  static constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
  static constexpr const char* kMutterSc = "org.gnome.Mutter.ScreenCast";

  // The runtime folder is a short one: socket paths have a small limit.
  explicit GnomeDesk(fs::path dir) : dir_(std::move(dir)) {
    char name[] = "/tmp/kavlud-gnome-XXXXXX";
    if (::mkdtemp(name) != nullptr) runtime_ = name;
  }

  void nudge() {
    const auto [x, y] = pointer_;
    move(x + (flip_ ? 1 : -1), y);
    flip_ = !flip_;
  }

  void notify(const char* method, GVariant* args) {
    if (GVariant* r = call(bus_, kMutterRd, remote_session_, kRdSession, method, args, nullptr)) g_variant_unref(r);
  }

  std::expected<void, std::string> start() {
    if (runtime_.empty()) return std::unexpected(std::string("no runtime folder"));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    ::chmod(runtime_.c_str(), 0700);
    bus_address_ = "unix:path=" + (runtime_ / "bus").string();
    std::map<std::string, std::string> env = session_env();
    env["DISPLAY"] = "";
    bus_daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_}, env,
        dir_ / "dbus.log");
    if (!wait_until([&] { return fs::exists(runtime_ / "bus"); }, 10s, 50ms)) {
      return std::unexpected("the session bus did not start: " + file_text(dir_ / "dbus.log"));
    }
    pipewire_ = std::make_unique<Program>(std::vector<std::string>{"pipewire"}, env, dir_ / "pipewire.log");
    if (!wait_until([&] { return fs::exists(runtime_ / "pipewire-0"); }, 10s, 50ms)) {
      return std::unexpected("PipeWire did not start: " + file_text(dir_ / "pipewire.log"));
    }
    wireplumber_ = std::make_unique<Program>(std::vector<std::string>{"wireplumber"}, env, dir_ / "wireplumber.log");
    mutter_ = std::make_unique<Program>(
        std::vector<std::string>{"mutter", "--headless", "--virtual-monitor", "1280x800", "--wayland"}, env,
        dir_ / "mutter.log");
    const std::regex public_display("Using public X11 display (:[0-9]+)");
    std::smatch found;
    if (!wait_until(
            [&] {
              const std::string log = mutter_log();
              if (!std::regex_search(log, found, public_display)) return false;
              x_display_ = found[1];
              // Xwayland's cookie, in the runtime folder.
              for (const auto& entry : fs::directory_iterator(runtime_))
                if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) xauthority_ = entry.path();
              return !xauthority_.empty() && fs::exists(runtime_ / "wayland-0");
            },
            30s, 100ms)) {
      return std::unexpected("mutter did not start: " + mutter_log());
    }

    context_ = g_main_context_new();
    GError* failure = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (bus_ == nullptr) {
      std::string text = failure ? failure->message : "unknown";
      if (failure) g_error_free(failure);
      return std::unexpected("cannot reach the session bus: " + text);
    }
    // The user's remote desktop session, and the monitor's stream within it.
    std::string error;
    GVariant* rd = nullptr;
    wait_until(
        [&] {
          rd = call(bus_, kMutterRd, "/org/gnome/Mutter/RemoteDesktop", kMutterRd, "CreateSession", nullptr, "(o)",
                    &error);
          return rd != nullptr;
        },
        15s, 200ms);
    if (rd == nullptr) return std::unexpected("mutter has no remote desktop: " + error);
    const gchar* rd_path = nullptr;
    g_variant_get(rd, "(&o)", &rd_path);
    remote_session_ = rd_path;
    g_variant_unref(rd);
    GVariant* id = call(bus_, kMutterRd, remote_session_, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", kRdSession, "SessionId"), "(v)", &error);
    if (id == nullptr) return std::unexpected("no remote desktop session id: " + error);
    GVariant* inner = nullptr;
    g_variant_get(id, "(v)", &inner);
    const std::string session_id = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(id);

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
    GVariant* sc = call(bus_, kMutterSc, "/org/gnome/Mutter/ScreenCast", kMutterSc, "CreateSession",
                        g_variant_new("(a{sv})", &props), "(o)", &error);
    if (sc == nullptr) return std::unexpected("mutter has no screen cast: " + error);
    const gchar* sc_path = nullptr;
    g_variant_get(sc, "(&o)", &sc_path);
    const std::string cast_session = sc_path;
    g_variant_unref(sc);
    GVariantBuilder stream_props;
    g_variant_builder_init(&stream_props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&stream_props, "{sv}", "cursor-mode", g_variant_new_uint32(1));  // drawn into the picture
    GVariant* st = call(bus_, kMutterSc, cast_session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                        g_variant_new("(sa{sv})", "", &stream_props), "(o)", &error);
    if (st == nullptr) return std::unexpected("mutter records no monitor: " + error);
    const gchar* st_path = nullptr;
    g_variant_get(st, "(&o)", &st_path);
    stream_ = st_path;
    g_variant_unref(st);

    g_main_context_push_thread_default(context_);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer user) { g_variant_get(parameters, "(u)", static_cast<guint32*>(user)); },
        &node_, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariant* started = call(bus_, kMutterRd, remote_session_, kRdSession, "Start", nullptr, nullptr, &error);
    if (started == nullptr) return std::unexpected("the remote desktop session did not start: " + error);
    g_variant_unref(started);
    wait_until(
        [&] {
          while (g_main_context_iteration(context_, FALSE) != FALSE) {
          }
          return node_ != 0;
        },
        10s, 20ms);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    if (node_ == 0) return std::unexpected("mutter announced no PipeWire stream");

    // The stream through this program's own PipeWire reader, on a socket to
    // the desktop's PipeWire.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (runtime_ / "pipewire-0").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::unexpected("cannot reach the desktop's PipeWire");
    }
    shared_ = std::make_shared<pw::PipeWireShared>();
    loop_ = std::make_shared<pw::PipeWireLoopHandle>();
    const pw::PortalStream stream{std::nullopt, node_, 1280, 800, 0, 0};
    shared_->current_node = node_;
    shared_->requested_node = node_;
    {
      std::lock_guard lock(shared_->streams_mutex);
      shared_->streams = {stream};
    }
    pipewire_thread_ = std::thread([shared = shared_, loop = loop_, stream, fd] {
      pw::run_pipewire_main_loop(shared, {stream}, pw::UniqueFd(fd), stream.node_id, loop);
    });
    // The seat's first key press goes nowhere.
    tap("Shift_L");
    move(640, 400);
    if (!wait_until(
            [&] {
              nudge();
              std::lock_guard lock(shared_->frame_mutex);
              return shared_->frame.width == 1280 && !shared_->frame.pixels.empty();
            },
            15s, 100ms)) {
      return std::unexpected("no picture of the desktop arrived");
    }
    return {};
  }

  fs::path dir_;
  fs::path runtime_;
  std::string bus_address_;
  std::string x_display_;
  fs::path xauthority_;
  Display* x_ = nullptr;  // the desktop's Xwayland, for what has the focus
  std::unique_ptr<Program> bus_daemon_, pipewire_, wireplumber_, mutter_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string remote_session_;
  std::string stream_;
  guint32 node_ = 0;
  std::shared_ptr<pw::PipeWireShared> shared_;
  std::shared_ptr<pw::PipeWireLoopHandle> loop_;
  std::thread pipewire_thread_;
  std::pair<int, int> pointer_{640, 400};
  bool flip_ = false;
  int shots_ = 0;
};

class WaylandSession : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    auto desk = GnomeDesk::open(artefacts_ / "gnome");
    ASSERT_TRUE(desk) << desk.error();
    gnome_ = std::move(*desk);
  }
  void TearDown() override {
    host_agent_.reset();
    client_.reset();
    EndToEnd::TearDown();
    gnome_.reset();
  }

  // The host agent started inside the GNOME desktop; its ID and one-time
  // password as it saved them (its window is on the desktop, not on an Xvfb).
  Shown start_gnome_host() {
    std::map<std::string, std::string> env = gnome_->session_env();
    env.erase("XDG_RUNTIME_DIR");  // the run command gives the agent its own
    env.erase("HOME");
    env["GSETTINGS_BACKEND"] = "";
    host_agent_ = std::make_unique<Agent>(*host_, service_, std::vector<std::string>{}, env);
    Shown shown;
    wait_until(
        [&] {
          const nlohmann::json saved = host_agent_->saved();
          shown.id = saved.value(nlohmann::json::json_pointer("/device/kavlud_id"), std::string());
          shown.password = saved.value("pairing_code", std::string());
          return shown.id.size() == 9 && shown.password.size() == 6;
        },
        60s, 500ms);
    EXPECT_EQ(shown.id.size(), 9U) << "the host agent did not register; its output:\n"
                                   << host_agent_->program().log_text();
    // Its main window shows on the desktop.
    const bool shown_on_desk = wait_until([&] { return find_phrase(gnome_->read(), "Your ID").has_value(); }, 60s, 1s);
    gnome_->snapshot("host-started");
    EXPECT_TRUE(shown_on_desk) << "the host's window is not on the GNOME desktop";
    return shown;
  }

  // The host's user accepts the viewer's request in the agent's prompt.
  bool accept_on_gnome() {
    // The pointer, where an earlier click left it, may cover the button.
    gnome_->move(1200, 60);
    std::optional<Word> accept;
    wait_until(
        [&] {
          for (const Word& w : gnome_->read())
            if (w.text == "Accept") accept = w;
          return accept.has_value();
        },
        30s, 500ms);
    gnome_->snapshot("prompt");
    EXPECT_TRUE(accept) << "the host never prompted";
    if (!accept) return false;
    for (int click = 0; click < 3; ++click) {
      std::this_thread::sleep_for(500ms);
      gnome_->click(accept->box.centre_x(), accept->box.centre_y());
      if (wait_until([&] { return !find_phrase(gnome_->read(), "Incoming connection"); }, 4s, 300ms)) return true;
    }
    ADD_FAILURE() << "Accept left the prompt open";
    return false;
  }

  // The desktop's sharing dialog, once it shows: its words.
  std::optional<std::vector<Word>> sharing_dialog(std::chrono::milliseconds limit) {
    std::vector<Word> words;
    const bool shown = wait_until(
        [&] {
          words = gnome_->read();
          return find_word(words, "Share").has_value() && find_word(words, "Cancel").has_value();
        },
        limit, 500ms);
    gnome_->snapshot("dialog");
    if (!shown) return std::nullopt;
    return words;
  }

  // How the user answers the sharing dialog.
  enum class Answer { cancel, share_without_interaction, share };

  // The user cancels, shares with "Allow remote interaction" as it starts
  // (off), or switches it on and shares; from the keyboard, as the dialog
  // has the focus on its monitor list (virtual clicks on the dialog reach
  // the window under it on this headless desktop).
  bool answer_dialog(const std::vector<Word>& words, Answer answer) {
    if (answer == Answer::cancel) {
      gnome_->tap("Escape");
      return true;
    }
    if (answer == Answer::share_without_interaction) {
      // From the monitor list back to Share.
      gnome_->key("Shift_L", true);
      gnome_->tap("Tab");
      gnome_->key("Shift_L", false);
      gnome_->snapshot("share-focused");
      gnome_->tap("Return");
      return true;
    }
    const auto allow = find_phrase(words, "Allow Remote Interaction");
    EXPECT_TRUE(allow) << "no interaction switch in the dialog: " << describe(words);
    const auto share_button = find_word(words, "Share");
    if (!allow || !share_button) return false;
    // The switch sits at the row's end; once on, it shows the accent blue.
    const int switch_x = share_button->box.x + share_button->box.width - 64;
    const auto switched_on = [&] {
      const Image shot = gnome_->screenshot();
      for (int x = switch_x - 20; x <= switch_x + 20; x += 4) {
        const Rgb c = shot.at(x, allow->box.centre_y());
        if (c.b > 180 && c.r < 120) return true;
      }
      return false;
    };
    gnome_->tap("Tab");
    gnome_->tap("space");
    // The input that reaches the host's client later shows it was on (the
    // program refuses a grant without interaction).
    wait_until(switched_on, 3s, 200ms);
    gnome_->snapshot("interaction-on");
    // Back over the monitor list to Share, and press it.
    gnome_->key("Shift_L", true);
    gnome_->tap("Tab");
    gnome_->tap("Tab");
    gnome_->key("Shift_L", false);
    gnome_->tap("Return");
    return true;
  }

  // The agent's window, raised as a session goes on, may cover the sharing
  // dialog (the portal cannot make the dialog its child): the user brings
  // the dialog back to the front with Alt+Tab.
  // In front means with the keyboard's focus too: the answer is typed.
  std::optional<std::vector<Word>> dialog_in_front(std::chrono::milliseconds first_look, int switches) {
    std::optional<std::vector<Word>> found = sharing_dialog(first_look);
    for (int attempt = 0; attempt < switches && (!found || gnome_->agent_has_focus()); ++attempt) {
      gnome_->key("Alt_L", true);
      gnome_->tap("Tab");
      gnome_->key("Alt_L", false);
      found = sharing_dialog(3s);
    }
    if (found && gnome_->agent_has_focus()) return std::nullopt;
    return found;
  }
  // The dialog in front on two looks in a row, as a user reads it before
  // answering: the agent's window is raised (twice) as its session shows,
  // which may come just after the dialog opened.
  std::optional<std::vector<Word>> dialog_to_answer(std::chrono::milliseconds first_look) {
    std::optional<std::vector<Word>> found = dialog_in_front(first_look, 8);
    for (int look = 0; look < 4 && found; ++look) {
      std::optional<std::vector<Word>> again = dialog_in_front(2s, 4);
      if (again && find_word(*found, "Share")->box.x == find_word(*again, "Share")->box.x) return again;
      found = std::move(again);
    }
    return std::nullopt;
  }

  // The host's window shows its ID and no session or prompt.
  bool host_idle(const std::vector<Word>& words) {
    return find_phrase(words, "Your ID") && !find_phrase(words, "Incoming connection") &&
           !find_phrase(words, "Active session") && !find_phrase(words, "End session");
  }
  // The viewer's remote view is gone and its main window shows the home
  // screen with the ID field.
  bool viewer_idle() {
    const auto main = viewer_->window_titled(kMainWindowTitle);
    if (!main || !main->visible || find_word(viewer_->read(), "Disconnect")) return false;
    const auto words = viewer_->read(main->area);
    return find_phrase(words, "Remote ID") && !find_word(words, "Waiting") && !find_word(words, "Connecting");
  }

  // The sessions the service holds, by id.
  std::map<std::string, nlohmann::json> service_sessions() {
    std::map<std::string, nlohmann::json> by_id;
    const nlohmann::json listed = service_.get("/__test/sessions");
    if (listed.is_array())
      for (const auto& session : listed) by_id[session.value("id", "")] = session;
    return by_id;
  }

  // A program on the host's display (`display`, `xauthority`) that moves a
  // square across a strip of its screen without pause, until it is ended.
  std::unique_ptr<Program> animate_on(const std::string& display, const std::string& xauthority,
                                      const std::string& name) {
    auto animation = std::make_unique<Program>(
        std::vector<std::string>{KAVLUD_E2E_TEST_CLIENT, "--animate", "0", "600", "1280", "80"},
        std::map<std::string, std::string>{{"DISPLAY", display}, {"XAUTHORITY", xauthority}, {"WAYLAND_DISPLAY", ""}},
        artefacts_ / (name + "-animation.log"));
    EXPECT_TRUE(wait_until([&] { return animation->log_text().find("animating") != std::string::npos; }, 10s))
        << name << ": the animation did not start: " << animation->log_text();
    return animation;
  }

  // The viewer's presented frames a second while `animation` runs on the
  // host; 0 when the animation never shows on the viewer.
  Presented viewer_rate_while_animating() {
    const Rect picture{0, 60, kScreenWidth, kScreenHeight - 60};
    // The motion reaches the viewer first.
    if (!wait_until([&] { return presented_rate(*viewer_, picture, 1s).frames_per_second > 0; }, 15s, 10ms))
      return {};
    return presented_rate(*viewer_, picture, 6s);
  }

  // The viewer asks for another host than the one whose ID its field keeps
  // from the last session: the ID typed over the old one, and Connect.
  bool connect_to_another_host(const Shown& other, const Rect& window) {
    const auto words = viewer_->read(window);
    const auto label = find_phrase(words, "Remote ID");
    EXPECT_TRUE(label) << describe(words);
    if (!label) return false;
    std::optional<Word> field;
    for (const Word& w : words)
      if (!field && w.box.y > label->box.y + label->box.height && w.box.y < label->box.y + 90 &&
          w.box.x >= label->box.x - 40 && w.box.x < label->box.x + 300 && !only_digits(w.text).empty())
        field = w;
    EXPECT_TRUE(field) << "no ID field under \"Remote ID\": " << describe(words);
    if (!field) return false;
    viewer_->click(field->box.centre_x(), field->box.centre_y());
    viewer_->tap("a", {"Control_L"});
    viewer_->type(other.id);
    std::optional<Word> connect;
    int attempt = 0;
    const bool typed = wait_until(
        [&] {
          const auto now = viewer_->read(window, ++attempt % 2 == 0 ? 3 : 2);
          connect = find_word(now, "Connect", field->box.y + field->box.height);
          std::string line;
          for (const Word& w : now)
            if (std::abs(w.box.centre_y() - field->box.centre_y()) <= 12 && w.box.x >= label->box.x - 40) line += w.text;
          return connect && only_digits(line).find(other.id) != std::string::npos;
        },
        10s, 300ms);
    viewer_->snapshot("other-id-typed");
    EXPECT_TRUE(typed) << "the typed ID " << other.id << " does not show: " << describe(viewer_->read(window));
    if (!typed) return false;
    viewer_->click(connect->box.centre_x(), connect->box.centre_y());
    const bool waiting = wait_until(
        [&] {
          const auto now = viewer_->read(window);
          return find_word(now, "Waiting") || find_phrase(now, "Accept the request");
        },
        20s, 300ms);
    EXPECT_TRUE(waiting) << "the viewer shows no request: " << describe(viewer_->read(window));
    return waiting;
  }

  void start_client() {
    events_ = artefacts_ / "host-client-events.jsonl";
    client_ = std::make_unique<Program>(std::vector<std::string>{KAVLUD_E2E_TEST_CLIENT, events_.string()},
                                        std::map<std::string, std::string>{{"DISPLAY", gnome_->x_display()},
                                                                           {"XAUTHORITY", gnome_->xauthority()},
                                                                           {"WAYLAND_DISPLAY", ""}},
                                        artefacts_ / "host-client.log");
    ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(events_)) >= 0; }, 20s))
        << "the test client did not start on the desktop's Xwayland";
  }

  // A click on a tile of the host's pattern that the host's own window
  // leaves uncovered, and typed text, reach the test client on the desktop.
  void click_and_type_reach_the_client() {
    const int tile_w = kScreenWidth / kColumns, tile_h = kScreenHeight / kRows;
    const Image host_shot = gnome_->screenshot();
    const int host_phase = latest_phase(client_events(events_));
    int tile_i = -1, tile_j = -1;
    for (int j = kRows - 2; j >= 1 && tile_i < 0; --j)
      for (int i = 2; i < kColumns - 2 && tile_i < 0; ++i)
        for (int p : {host_phase, host_phase - 1})
          if (tile_i < 0 && tile_on_screen(host_shot, i, j, p).pixels >= tile_w * tile_h / 2) tile_i = i, tile_j = j;
    ASSERT_GE(tile_i, 0) << "no tile of the pattern shows whole on the desktop";
    TileSpot target;
    const bool found = wait_until(
        [&] {
          const Image now = viewer_->screenshot();
          const int now_phase = latest_phase(client_events(events_));
          target = {};
          for (int p : {now_phase, now_phase - 1}) {
            const TileSpot spot = tile_on_screen(now, tile_i, tile_j, p);
            if (spot.pixels > target.pixels) target = spot;
          }
          return target.pixels >= tile_w * tile_h / 4;
        },
        15s, 200ms);
    ASSERT_TRUE(found) << "tile (" << tile_i << ", " << tile_j << ") is not on the viewer's screen";
    const std::size_t before = client_events(events_).size();
    viewer_->click(target.x, target.y);
    std::string typed;
    std::optional<std::pair<int, int>> pressed_at;
    bool focused = true;  // it took the focus when it showed
    const auto read_events = [&] {
      typed.clear();
      pressed_at.reset();
      const auto all = client_events(events_);
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto& e = all[k];
        const std::string type = e.value("type", "");
        if (type == "focus") {
          focused = e.value("in", false);
        } else if (k < before) {
          continue;
        } else if (type == "key" && e.value("down", false)) {
          const std::string sym = e.value("keysym", "");
          if (sym.size() == 1) typed += sym;
        } else if (type == "button" && e.value("down", false) && !pressed_at) {
          pressed_at = std::make_pair(e.value("x", -1), e.value("y", -1));
        }
      }
    };
    // Keys go where the desktop has put the focus: type once the click
    // has reached the client and the client holds the focus, as a user
    // who clicks a window and then types would.
    wait_until(
        [&] {
          read_events();
          return pressed_at && focused;
        },
        15s);
    ASSERT_TRUE(pressed_at) << "the click never reached the client";
    ASSERT_TRUE(focused) << "the client did not take the focus after the click";
    // The desktop's virtual seat drops its first key press.
    viewer_->tap("Shift_L");
    viewer_->type("hello");
    wait_until(
        [&] {
          read_events();
          return typed == "hello";
        },
        15s);
    EXPECT_EQ(typed, "hello");
    EXPECT_NEAR(pressed_at->first, (2 * tile_i + 1) * tile_w / 2, tile_w / 4);
    EXPECT_NEAR(pressed_at->second, (2 * tile_j + 1) * tile_h / 2, tile_h / 4);
  }

  std::unique_ptr<GnomeDesk> gnome_;
  std::unique_ptr<Program> client_;
  fs::path events_;
};

TEST_F(WaylandSession, TheHostOnAGnomeDesktopSharesItsScreenOnlyOnceItsUserAllowsItInTheSharingDialog) {
  start_client();
  ASSERT_FALSE(HasFatalFailure());
  const Shown host = start_gnome_host();
  ASSERT_FALSE(HasFailure());
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_FALSE(HasFailure());
  LogClock host_log(host_->dir() / "host-agent.log");

  // The user refuses the sharing: by Cancel, and by Share with remote
  // interaction left off, which the program refuses (it could show the
  // screen but not take the viewer's input). Each time both users read why,
  // both windows return to idle, and the service holds the session ended
  // with the host's reason.
  bool first_request = true;
  struct Refusal {
    Answer answer;
    std::string name;
    std::string host_reads;  // a word of the host's notice; empty: not looked at
  };
  for (const Refusal& refusal :
       {Refusal{Answer::cancel, "cancelled", "denied"}, Refusal{Answer::share_without_interaction, "no-interaction", "control"}}) {
    SCOPED_TRACE(refusal.name);
    const auto sessions_before = service_sessions();
    ASSERT_TRUE(first_request ? type_id_and_connect(host, viewer) : connect_again(host, viewer));
    first_request = false;
    ASSERT_TRUE(accept_on_gnome());
    const auto dialog = dialog_to_answer(20s);
    ASSERT_TRUE(dialog) << "the desktop never asked its user; the host agent's output:\n"
                        << host_agent_->program().log_text();
    ASSERT_TRUE(answer_dialog(*dialog, refusal.answer));
    // Both back to idle, and both home screens say why.
    bool host_back = false, viewer_back = false;
    wait_until(
        [&] {
          host_back = host_idle(gnome_->read());
          viewer_back = viewer_idle();
          return host_back && viewer_back;
        },
        60s, 500ms);
    gnome_->snapshot("idle-" + refusal.name);
    viewer_->snapshot("idle-" + refusal.name);
    EXPECT_TRUE(host_back) << "the host's window is not idle: " << describe(gnome_->read());
    EXPECT_TRUE(viewer_back) << "the viewer is not idle: " << describe(viewer_->read());
    std::vector<Word> host_words, viewer_words;
    int look = 0;
    if (!refusal.host_reads.empty()) {
      // The notice under the host's Connect button, read enlarged (its small
      // text wraps over two lines).
      EXPECT_TRUE(wait_until(
          [&] {
            const Image shot = gnome_->screenshot();
            const auto words = gnome_->read(shot);
            const auto label = find_phrase(words, "Remote ID");
            const auto connect = label ? find_word(words, "Connect", label->box.y + 40) : std::nullopt;
            if (!connect) return false;
            host_words = gnome_->read(shot, Rect{label->box.x - 10, connect->box.y + connect->box.height + 8, 380, 90},
                                      ++look % 2 == 0 ? 4 : 3);
            return find_word(host_words, refusal.host_reads).has_value();
          },
          15s, 300ms))
          << "the host's window does not say why: " << describe(host_words);
    }
    EXPECT_TRUE(wait_until(
        [&] {
          const auto main = viewer_->window_titled(kMainWindowTitle);
          viewer_words = viewer_->read(main ? main->area : viewer.window, ++look % 2 == 0 ? 3 : 2);
          return find_phrase(viewer_words, "could not share").has_value();
        },
        10s, 300ms))
        << "the viewer's window does not say why: " << describe(viewer_words);
    // The service: the request's session ended with what happened.
    nlohmann::json ended;
    wait_until(
        [&] {
          for (const auto& [id, session] : service_sessions())
            if (!sessions_before.contains(id) && !session.at("end_reason").is_null()) ended = session;
          return !ended.is_null();
        },
        20s);
    ASSERT_FALSE(ended.is_null()) << "the service holds no end of the session: " << service_.get("/__test/sessions");
    const std::string reason = ended.at("end_reason").is_string() ? ended.at("end_reason").get<std::string>() : "";
    EXPECT_EQ(ended.value("status", ""), "failed") << ended.dump();
    EXPECT_TRUE(reason.starts_with("host_capture_failed")) << ended.dump();
    ASSERT_FALSE(HasFatalFailure());
  }

  // A session the user answers in the sharing dialog after 15 s.
  ASSERT_TRUE(connect_again(host, viewer));
  ASSERT_TRUE(accept_on_gnome());
  const auto dialog = dialog_in_front(20s, 8);
  ASSERT_TRUE(dialog) << "the desktop never asked its user; the host agent's output:\n"
                      << host_agent_->program().log_text();
  const auto asked_at = std::chrono::steady_clock::now();
  // The user reads the dialog for 15 s (longer than the host's check of a
  // silent capture) before answering it.
  std::this_thread::sleep_until(asked_at + 15s);
  const std::optional<std::vector<Word>> still = dialog_in_front(2s, 4);
  gnome_->snapshot("dialog-after-15s");
  ASSERT_TRUE(still) << "the dialog went away under the user; the service holds "
                     << service_.get("/__test/sessions").dump() << "\nthe host agent's output:\n"
                     << host_agent_->program().log_text();
  ASSERT_TRUE(answer_dialog(*still, Answer::share));
  const auto shared_at = std::chrono::steady_clock::now();

  Image shown;
  bool picture = false;
  std::optional<std::chrono::steady_clock::time_point> view_opened_at;
  const bool arrived = wait_until(
      [&] {
        if (!view_opened_at) {
          for (const ShownWindow& w : viewer_->windows())
            if (w.visible && w.title != kMainWindowTitle) view_opened_at = std::chrono::steady_clock::now();
        }
        shown = viewer_->screenshot();
        const int phase = latest_phase(client_events(events_));
        picture = tiles_seen(shown, phase) >= kColumns * kRows * 3 / 4 ||
                  tiles_seen(shown, phase - 1) >= kColumns * kRows * 3 / 4;
        return picture;
      },
      45s, 100ms);
  const auto picture_at = std::chrono::steady_clock::now();
  viewer_->keep(shown, "gnome-picture");
  ASSERT_TRUE(arrived) << why_no_picture(*viewer_, shown) << "\nthe host agent's output:\n"
                       << host_agent_->program().log_text();
  // Where the time to the first picture went, by the host's steps.
  std::printf("[ figures  ] first picture, Wayland host: %.1f s from Share in the sharing dialog to the viewer's "
              "picture\n",
              seconds_between(shared_at, picture_at));
  for (const auto& [step, line] : {std::pair{"portal grant", "RemoteDesktop session live"},
                                   std::pair{"stream connected", "-> Streaming"},
                                   std::pair{"first frame in the slot", "first frame type="},
                                   std::pair{"capture started", "capture started"},
                                   std::pair{"first key frame encoded", "first key frame encoded"},
                                   std::pair{"first picture sent", "first picture sent"}}) {
    if (const auto at = host_log.first(line, shared_at))
      std::printf("[ figures  ]   %-24s +%.2f s\n", step, seconds_between(shared_at, *at));
  }
  if (view_opened_at)
    std::printf("[ figures  ]   %-24s +%.2f s\n", "viewer's remote view", seconds_between(shared_at, *view_opened_at));
  std::fflush(stdout);
  click_and_type_reach_the_client();
  ASSERT_FALSE(HasFatalFailure());

  // The viewer's frames a second while a program on the host animates,
  // beside the same with a host on X11 in this run.
  Presented wayland;
  {
    const auto animation = animate_on(gnome_->x_display(), gnome_->xauthority(), "gnome");
    wayland = viewer_rate_while_animating();
    viewer_->snapshot("gnome-animation");
  }
  EXPECT_GT(wayland.frames_per_second, 0) << "the animation on the GNOME desktop never showed on the viewer";
  std::printf("[ figures  ] viewer's presented frames/s while a program on the Wayland host animates at 60/s: %.1f "
              "(screen looked at %.0f times a second)\n",
              wayland.frames_per_second, wayland.looks_per_second);
  std::fflush(stdout);
  const auto disconnect = viewer_->wait_for_word("Disconnect", 10s);
  ASSERT_TRUE(disconnect) << "no Disconnect in the remote view: " << describe(viewer_->read());
  viewer_->click(disconnect->box.centre_x(), disconnect->box.centre_y());
  ASSERT_TRUE(wait_until([&] { return viewer_idle(); }, 30s)) << describe(viewer_->read());
  host_agent_.reset();
  std::error_code kept;
  fs::rename(host_->dir() / "host-agent.log", artefacts_ / "gnome-host-agent.log", kept);

  const fs::path x11_events = artefacts_ / "x11-host-client-events.jsonl";
  Program x11_client({KAVLUD_E2E_TEST_CLIENT, x11_events.string()}, {{"DISPLAY", host_->display_name()}},
                     artefacts_ / "x11-host-client.log");
  ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(x11_events)) >= 0; }, 10s)) << x11_client.log_text();
  const Shown x11_host = start_agent(*host_, host_agent_);
  ASSERT_EQ(x11_host.id.size(), 9U);
  // The viewer's main window, where it shows now (the window manager may
  // have placed it anew as the remote view closed).
  Shown viewer_now = viewer;
  if (const auto main = viewer_->window_titled(kMainWindowTitle)) viewer_now.window = main->area;
  ASSERT_TRUE(connect_to_another_host(x11_host, viewer_now.window));
  std::chrono::steady_clock::time_point accepted_at;
  ASSERT_TRUE(accept_on_host(x11_host, [&] { accepted_at = std::chrono::steady_clock::now(); }));
  ASSERT_TRUE(wait_until(
      [&] {
        shown = viewer_->screenshot();
        const int phase = latest_phase(client_events(x11_events));
        return tiles_seen(shown, phase) >= kColumns * kRows * 3 / 4 ||
               tiles_seen(shown, phase - 1) >= kColumns * kRows * 3 / 4;
      },
      45s, 100ms))
      << why_no_picture(*viewer_, shown);
  const double x11_first = seconds_between(accepted_at, std::chrono::steady_clock::now());
  Presented x11;
  {
    const auto animation = animate_on(host_->display_name(), "", "x11");
    x11 = viewer_rate_while_animating();
    viewer_->snapshot("x11-animation");
  }
  EXPECT_GT(x11.frames_per_second, 0) << "the animation on the X11 host never showed on the viewer";
  std::printf("[ figures  ] first picture, X11 host: %.1f s from Accept to the viewer's picture\n", x11_first);
  std::printf("[ figures  ] viewer's presented frames/s while a host program animates at 60/s: Wayland host %.1f, "
              "X11 host %.1f (screen looked at %.0f and %.0f times a second)\n",
              wayland.frames_per_second, x11.frames_per_second, wayland.looks_per_second, x11.looks_per_second);
  std::fflush(stdout);
}

}  // namespace
}  // namespace kavlud::e2e
