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

#include <fstream>
#include <regex>
#include <sstream>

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

  // The user switches "Allow remote interaction" on (it starts off) and
  // shares, or cancels; from the keyboard, as the dialog has the focus on
  // its monitor list (virtual clicks on the dialog reach the window under it
  // on this headless desktop).
  bool answer_dialog(const std::vector<Word>& words, bool share) {
    if (!share) {
      gnome_->tap("Escape");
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

TEST_F(WaylandSession, TheHostOnAGnomeDesktopSharesItsScreenAfterItsUserAllowsItInTheSharingDialog) {
  start_client();
  ASSERT_FALSE(HasFatalFailure());
  const Shown host = start_gnome_host();
  ASSERT_FALSE(HasFailure());
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_FALSE(HasFailure());

  // A session the user answers in the sharing dialog after 15 s.
  ASSERT_TRUE(type_id_and_connect(host, viewer));
  ASSERT_TRUE(accept_on_gnome());
  // The agent's window, raised as the session goes on, may cover the dialog
  // (the portal cannot make it its child): the user brings the dialog back
  // to the front with Alt+Tab.
  const auto dialog_in_front = [&](std::chrono::milliseconds first_look, int switches) {
    std::optional<std::vector<Word>> found = sharing_dialog(first_look);
    for (int attempt = 0; attempt < switches && !found; ++attempt) {
      gnome_->key("Alt_L", true);
      gnome_->tap("Tab");
      gnome_->key("Alt_L", false);
      found = sharing_dialog(3s);
    }
    return found;
  };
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
  ASSERT_TRUE(answer_dialog(*still, true));

  Image shown;
  int phase = -1;
  const bool picture = pattern_shows(*viewer_, events_, shown, phase);
  viewer_->keep(shown, "gnome-picture");
  ASSERT_TRUE(picture) << why_no_picture(*viewer_, shown) << "\nthe host agent's output:\n"
                       << host_agent_->program().log_text();
  click_and_type_reach_the_client();
  ASSERT_FALSE(HasFatalFailure());
}

}  // namespace
}  // namespace kavlud::e2e
