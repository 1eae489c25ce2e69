// The remote-view page in the real view: the embedded remote.html with its
// scripts in a shell window on a private Xvfb, the native video view beneath
// its transparent web view, and a second Xvfb as the host's display. The
// test's back end answers the page's commands with the native view's real
// state and hands the page's input records, as they would leave for the
// relay, to the real X11 injector of the host display. Pointer events reach
// the page as real X events, so the whole path is: X pointer -> WebKit ->
// remote-view page's mapping -> input record -> host injection. The native
// picture is read back from the viewer's screen through the page.

#include "app/capabilities.hpp"
#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "common/json.hpp"
#include "gui_fixture.hpp"
#include "input/injector.hpp"
#include "input/input_commands.hpp"
#include "input/x11_injection.hpp"
#include "remote_view/gtk_video_view.hpp"
#include "remote_view/native_view.hpp"
#include "remote_view/remote_window.hpp"
#include "xvfb_server.hpp"

#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kavlud::web {
namespace {

using namespace kavlud::app::testing;
using namespace std::chrono_literals;

constexpr int kFrameWidth = 800;
constexpr int kFrameHeight = 600;

// The native view's events go to the shell once it exists.
class ShellEvents final : public AppEvents {
 public:
  shell::Shell* shell = nullptr;
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (shell == nullptr) return std::unexpected(std::string("no shell yet"));
    return shell->emit_all(event, payload);
  }
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::json& payload) override {
    if (shell == nullptr) return std::unexpected(std::string("no shell yet"));
    return shell->emit_to(window, event, payload);
  }
};

// The shell's remote-view window as the native view needs it.
class ShellLayer final : public remote_view::NativeLayerHost {
 public:
  shell::Shell* shell = nullptr;
  std::expected<GtkWindow*, std::string> remote_view_window() override {
    GtkWidget* base = shell == nullptr ? nullptr : shell->base_widget(kRemoteViewWindow);
    GtkWidget* top = base == nullptr ? nullptr : gtk_widget_get_toplevel(base);
    if (top == nullptr || !GTK_IS_WINDOW(top)) return std::unexpected(std::string("remote-view window is missing"));
    return GTK_WINDOW(top);
  }
  std::expected<void, std::string> place_beneath_web_view(GtkWindow*, GtkWidget* widget) override {
    if (!shell->set_base_widget(kRemoteViewWindow, widget)) return std::unexpected(std::string("no window"));
    return {};
  }
};

// The host: its own display, the injector into it, and the pointer read back.
class HostDisplay {
 public:
  HostDisplay() {
    auto started = x11_capture::testing::XvfbServer::start(kFrameWidth, kFrameHeight);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server_ = std::move(*started);
    area_.set({kFrameWidth, kFrameHeight, 0, 0});
    const std::string name = server_->display_name();
    injector_ = std::make_unique<input::InputInjector>(input::InputBackends{
        .is_wayland = [] { return false; },
        .open_x11 = [name] { return input::open_xdo_injection(name); },
        .portal = nullptr,
        .capture_area = &area_});
    c_ = xcb_connect(name.c_str(), nullptr);
  }
  ~HostDisplay() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  HostDisplay(const HostDisplay&) = delete;
  HostDisplay& operator=(const HostDisplay&) = delete;

  std::expected<bool, std::string> inject(std::string_view record) {
    return injector_->dispatch_input_event(record, &session_);
  }

  input::ScreenPoint pointer() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root), nullptr), &std::free);
    if (!reply) return {-1, -1};
    return {reply->root_x, reply->root_y};
  }

  // Where the host's pointer lands for a point at (fx, fy) of its display.
  static input::ScreenPoint mapped(double fx, double fy) {
    return {static_cast<std::int32_t>(std::lround(fx * (kFrameWidth - 1))),
            static_cast<std::int32_t>(std::lround(fy * (kFrameHeight - 1)))};
  }

 private:
  std::unique_ptr<x11_capture::testing::XvfbServer> server_;
  input::CaptureAreaStore area_;
  std::unique_ptr<input::InputInjector> injector_;
  std::shared_ptr<std::atomic<bool>> control_ = std::make_shared<std::atomic<bool>>(true);
  input::InputSession session_{control_};
  xcb_connection_t* c_ = nullptr;
};

// One display of the host as solid quarters.
struct Quarters {
  Rgb top_left, top_right, bottom_left, bottom_right;
  [[nodiscard]] Rgb at(double fx, double fy) const {
    if (fy < 0.5) return fx < 0.5 ? top_left : top_right;
    return fx < 0.5 ? bottom_left : bottom_right;
  }
};
constexpr Quarters kFirstDisplay{{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {230, 210, 30}};
constexpr Quarters kSecondDisplay{{200, 40, 200}, {200, 40, 200}, {30, 200, 200}, {30, 200, 200}};

std::vector<std::uint8_t> picture(const Quarters& q) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kFrameWidth) * kFrameHeight * 4);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      const Rgb c = q.at((x + 0.5) / kFrameWidth, (y + 0.5) / kFrameHeight);
      std::uint8_t* p = &rgba[static_cast<std::size_t>((y * kFrameWidth + x) * 4)];
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
      p[3] = 255;
    }
  }
  return rgba;
}

nlohmann::json display_list(int active) {
  return {{"sessionId", "s1"},
          {"type", "display_list"},
          {"active", active},
          {"displays",
           {{{"index", 0}, {"label", "Left"}, {"width", kFrameWidth}, {"height", kFrameHeight}, {"primary", true}},
            {{"index", 1}, {"label", "Right"}, {"width", kFrameWidth}, {"height", kFrameHeight}}}}};
}

struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
};

// The page's view of a frame point under a transform, as the page computes
// it: fit the frame into the surface, zoom, then pan.
struct ViewMath {
  double W, H, zoom, pan_x, pan_y;
  [[nodiscard]] double draw_w() const { return kFrameWidth * std::min(W / kFrameWidth, H / kFrameHeight) * zoom; }
  [[nodiscard]] double draw_h() const { return kFrameHeight * std::min(W / kFrameWidth, H / kFrameHeight) * zoom; }
  [[nodiscard]] double off_x() const { return (W - draw_w()) / 2 + pan_x; }
  [[nodiscard]] double off_y() const { return (H - draw_h()) / 2 + pan_y; }
  // Surface point (CSS pixels) of the frame point (fx, fy).
  [[nodiscard]] std::pair<double, double> to_surface(double fx, double fy) const {
    return {off_x() + fx * draw_w(), off_y() + fy * draw_h()};
  }
  [[nodiscard]] std::pair<double, double> to_frame(double sx, double sy) const {
    return {(sx - off_x()) / draw_w(), (sy - off_y()) / draw_h()};
  }
};

class RemoteViewGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_private_display();
    // WebKit's compositing with shared-memory buffers, as the program sets
    // it (app/entry.cpp). Without compositing WebKit copies its backing
    // store over the window and keeps old pixels where the page turns
    // transparent, so the native picture would never show through.
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 1);
  }

  struct Call {
    std::string name;
    nlohmann::json args;
  };

  void present_display(int index) {
    host_display_ = index;
    native_->present_native_frame(kFrameWidth, kFrameHeight, picture(index == 0 ? kFirstDisplay : kSecondDisplay),
                                  std::nullopt, 0);
  }

  static std::optional<double> number(const nlohmann::json& args, const char* key) {
    if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
    return args[key].get<double>();
  }

  // The page's commands, answered from the native view's state.
  std::expected<nlohmann::json, std::string> answer(const std::string& name, const nlohmann::json& args) {
    if (name == "is_native_remote_view_open") return native_->is_open();
    if (name == "get_native_video_layout") return native_->get_native_video_layout().value_or(nullptr);
    if (name == "sync_remote_video_bounds") {
      const nlohmann::json& a = args.at("args");
      remote_view::SyncVideoBoundsArgs bounds;
      bounds.toolbar_height = number(a, "toolbarHeight");
      bounds.panel_x = number(a, "panelX");
      bounds.panel_y = number(a, "panelY");
      bounds.panel_width = number(a, "panelWidth");
      bounds.panel_height = number(a, "panelHeight");
      if (a.contains("chromeHidden") && a["chromeHidden"].is_boolean()) bounds.chrome_hidden = a["chromeHidden"].get<bool>();
      remote_view::set_native_video_bounds(*native_, *video_, remote_view::sanitize_video_bounds(bounds));
      return nullptr;
    }
    if (name == "set_remote_view_scale") {
      native_->apply_native_view_transform(args.value("mode", "fit"), number(args, "zoom"), number(args, "centerX"),
                                           number(args, "centerY"));
      return nullptr;
    }
    if (name == "present_remote_view_window") {
      // As the remote-view window presents itself: shown, the native view
      // woken, the page asked to re-measure.
      if (auto shown = shell_->present(kRemoteViewWindow); !shown) return std::unexpected(shown.error());
      native_->wake_native_view();
      (void)shell_->emit_all("remote-video-resync", nullptr);
      return nullptr;
    }
    if (name == "get_remote_viewer_status") {
      return nlohmann::json{{"sas_visible", false}, {"native_frame_black", false}, {"connection_mode", "relay"}};
    }
    if (name == "relay_send_input") {
      // What the viewer would put on the relay, injected as the host does.
      auto bytes = input::decode_ipc_base64(args.at("data").get<std::string>());
      if (!bytes) return std::unexpected(bytes.error());
      const std::string wire = input::rewrite_outgoing_input(std::string(bytes->begin(), bytes->end()));
      sent_.push_back(nlohmann::json::parse(wire));
      auto injected = host_.inject(wire);
      if (!injected) host_errors_.push_back(injected.error());
      return nullptr;
    }
    if (name == "relay_request_display_list") {
      (void)shell_->emit_all("relay-display", display_list(host_display_));
      return nullptr;
    }
    if (name == "relay_send_display_select") {
      // The host switches its capture: a new picture, then its list.
      present_display(args.at("index").get<int>());
      (void)shell_->emit_all("relay-display", display_list(host_display_));
      return nullptr;
    }
    if (name == "emit_to_main_window") return false;
    return nullptr;
  }

  // Runs `body` with the shell up, the remote-view window's page loaded
  // from the embedded assets and the native view beneath it.
  void run(const std::function<void()>& body) {
    auto viewer = input::open_xdo_injection(std::getenv("DISPLAY"));
    ASSERT_TRUE(viewer) << viewer.error();
    viewer_ = std::move(*viewer);
    native_ = std::make_unique<remote_view::NativeView>(events_, sessions_);
    video_ = std::make_unique<remote_view::GtkVideoView>(*native_, layer_);

    shell::ShellOptions options;
    options.application_id = "com.kavlud.agent.remoteviewtest";
    options.single_instance = false;
    options.ephemeral_web_data = true;
    options.assets = std::make_shared<shell::AssetStore>(app::embedded_assets());
    options.content_security_policy = app::content_security_policy();
    options.allow_table = std::make_shared<shell::AllowTable>(app::resolve_allow_table());
    options.extra_user_scripts = {kPageProblemRecorder};
    options.windows = {shell::WindowOptions{.label = std::string(kRemoteViewWindow),
                                         .page = "remote.html?session=s1&mode=relay&peer=Desk&target=T1",
                                         .title = "Remote desktop",
                                         .size = {900, 640},
                                         .visible = false}};
    options.invoke = [this](shell::CommandCall& call) {
      nlohmann::json args = nlohmann::json::object();
      (void)json::read_json_value(call.args, args);
      calls_.push_back({call.name, args});
      auto result = answer(call.name, args);
      if (result) {
        call.responder->resolve(*result);
      } else {
        call.responder->reject(result.error());
      }
      return true;
    };
    bool ran = false;
    options.setup = [&]() -> std::expected<void, std::string> {
      native_->set_poster(std::make_shared<remote_view::GlibMainPoster>());
      if (auto attached = video_->attach(); !attached) return std::unexpected(attached.error());
      body();
      ran = true;
      shell_->request_exit(0);
      return {};
    };
    auto created = shell::Shell::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    shell_ = created->get();
    events_.shell = shell_;
    layer_.shell = shell_;
    EXPECT_EQ((*created)->run({"kavlud-agent-test"}), 0);
    EXPECT_TRUE(ran);
    events_.shell = nullptr;
    video_.reset();
    native_.reset();
  }

  // The native view's published layout once there is one; null after a while.
  nlohmann::json layout_now() {
    std::optional<nlohmann::json> layout;
    pump_until([&] { return (layout = native_->get_native_video_layout()).has_value(); });
    return layout.value_or(nullptr);
  }

  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.name == name ? 1U : 0U;
    return n;
  }

  // The client origin of the remote-view window on the viewer's screen.
  std::pair<int, int> window_origin() {
    GtkWidget* base = shell_->base_widget(kRemoteViewWindow);
    GdkWindow* gdk = base == nullptr ? nullptr : gtk_widget_get_window(gtk_widget_get_toplevel(base));
    int x = 0;
    int y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return {x, y};
  }

  Rect surface_rect() {
    const auto value = evaluate(*shell_, kRemoteViewWindow,
                                "(() => { const r = document.getElementById('remote-panel-s1').getBoundingClientRect();"
                                " return [r.left, r.top, r.width, r.height]; })()");
    if (!value) return {};
    const auto j = nlohmann::json::parse(*value);
    return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
  }

  // A real pointer move and press/release of X button `button` at a
  // surface point.
  void click_surface(const Rect& surface, double sx, double sy, std::uint8_t button = 1) {
    const auto [ox, oy] = window_origin();
    const input::ScreenPoint at{static_cast<std::int32_t>(std::lround(ox + surface.left + sx)),
                                static_cast<std::int32_t>(std::lround(oy + surface.top + sy))};
    ASSERT_TRUE(viewer_->move_pointer(at));
    pump_for(80ms);
    ASSERT_TRUE(viewer_->click(button));
    pump_for(80ms);
  }

  // Waits until the host's pointer is within a pixel of `want` (the page
  // and the injector round separately); where it is otherwise.
  input::ScreenPoint host_pointer_at(input::ScreenPoint want) {
    input::ScreenPoint now = host_.pointer();
    pump_until(
        [&] {
          now = host_.pointer();
          return std::abs(now.x - want.x) <= 1 && std::abs(now.y - want.y) <= 1;
        },
        3s);
    return now;
  }

  static bool within_pixel(input::ScreenPoint got, input::ScreenPoint want) {
    const bool ok = std::abs(got.x - want.x) <= 1 && std::abs(got.y - want.y) <= 1;
    if (!ok) ADD_FAILURE() << "host pointer at " << got.x << "," << got.y << ", want " << want.x << "," << want.y;
    return ok;
  }

  // Waits until the screen shows the picture `q` at the middle of each of
  // its quarters as `view` places them on the surface, and the page's
  // toolbar above it in its own colour; says what it saw otherwise.
  ::testing::AssertionResult screen_shows(const Rect& surface, const ViewMath& view, const Quarters& q) {
    const auto toolbar = evaluate(*shell_, kRemoteViewWindow,
                                  "getComputedStyle(document.querySelector('.remote-desktop-toolbar'))"
                                  ".backgroundColor.match(/\\d+/g).slice(0, 3).map(Number)");
    if (!toolbar) return ::testing::AssertionFailure() << "no toolbar colour";
    const auto t = nlohmann::json::parse(*toolbar);
    const Rgb toolbar_colour{t[0].get<int>(), t[1].get<int>(), t[2].get<int>()};
    std::string seen;
    const bool shown = pump_until(
        [&] {
          const auto [ox, oy] = window_origin();
          Screenshot shot;
          seen.clear();
          bool all = true;
          for (const auto& [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
            const auto [sx, sy] = view.to_surface(fx, fy);
            const Rgb got = shot.at(static_cast<int>(std::lround(ox + surface.left + sx)),
                                    static_cast<int>(std::lround(oy + surface.top + sy)));
            all = all && near(got, q.at(fx, fy), 8);
            seen += fmt_rgb(got) + " ";
          }
          const Rgb bar = shot.at(static_cast<int>(std::lround(ox + surface.left + surface.width / 4)),
                                  static_cast<int>(std::lround(oy + surface.top / 2)));
          seen += "toolbar " + fmt_rgb(bar);
          if (!all || !near(bar, toolbar_colour, 8)) {
            pump_for(50ms);
            return false;
          }
          return true;
        },
        5s);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the screen shows " << seen;
  }

  static std::string fmt_rgb(Rgb c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
  }

  std::vector<nlohmann::json> records(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& r : sent_) {
      if (r["type"] == type) out.push_back(r);
    }
    return out;
  }

  ShellEvents events_;
  ShellLayer layer_;
  remote_view::ViewerSessionTables sessions_;
  std::unique_ptr<remote_view::NativeView> native_;
  std::unique_ptr<remote_view::GtkVideoView> video_;
  HostDisplay host_;
  std::unique_ptr<input::X11Injection> viewer_;
  shell::Shell* shell_ = nullptr;
  std::vector<Call> calls_;
  std::vector<nlohmann::json> sent_;
  std::vector<std::string> host_errors_;
  int host_display_ = 0;
};


TEST_F(RemoteViewGui, AClickReachesTheHostAtTheMappedPointThroughZoomPanAndADisplaySwitch) {
  run([&] {
    // The page opens its address's tab at boot and asks for presentation.
    ASSERT_TRUE(wait_for_value(*shell_, kRemoteViewWindow,
                               "window.__KAVLUD_REMOTE_READY_EMITTED__ === true ? true : null"));
    present_display(0);
    ASSERT_TRUE(shell_->emit_all("relay-display", display_list(0)));
    ASSERT_TRUE(shell_->emit_all("viewer-sas-visibility", {{"session_id", "s1"}, {"visible", false}}));
    ASSERT_TRUE(pump_until([&] { return shell_->is_visible(kRemoteViewWindow).value_or(false); }));
    // The first painted picture puts the page into native mode; its bounds
    // set the view's inset and the view publishes its layout.
    ASSERT_TRUE(wait_for_value(*shell_, kRemoteViewWindow,
                               "document.documentElement.classList.contains('native-video-host') && "
                               "document.querySelector('#remote-panel-wrap-s1 .remote-loading.is-hidden') ? true : null"));
    ASSERT_TRUE(pump_until([&] { return native_->get_native_video_layout().has_value(); }));
    pump_for(400ms);
    EXPECT_GE(count("sync_remote_video_bounds"), 1U);
    EXPECT_EQ(evaluate(*shell_, kRemoteViewWindow, "document.title"), "\"Remote desktop \u00b7 Relay\"")
        << "the title after the first status poll";

    const Rect surface = surface_rect();
    ASSERT_GT(surface.width, 100);
    ASSERT_GT(surface.height, 100);
    EXPECT_EQ(video_->inset(), static_cast<int>(std::lround(surface.top))) << "the picture starts below the chrome";

    // What the page maps to is what the native view draws: the same fit,
    // seen on the screen through the page's transparent surface, with the
    // page's toolbar drawn over the native view.
    ViewMath fit{surface.width, surface.height, 1, 0, 0};
    EXPECT_TRUE(screen_shows(surface, fit, kFirstDisplay));
    {
      const nlohmann::json layout = layout_now();
      ASSERT_FALSE(layout.is_null());
      EXPECT_NEAR(layout["drawX"].get<double>(), fit.off_x(), 1.0);
      EXPECT_NEAR(layout["drawW"].get<double>(), fit.draw_w(), 1.0);
      EXPECT_NEAR(layout["drawH"].get<double>(), fit.draw_h(), 1.0);
    }
    const auto [cx, cy] = fit.to_surface(0.25, 0.75);
    click_surface(surface, cx, cy);
    EXPECT_TRUE(within_pixel(host_pointer_at(HostDisplay::mapped(0.25, 0.75)), HostDisplay::mapped(0.25, 0.75)));
    // The press and release follow the move through the page's sender.
    pump_until([&] { return records("mousedown").size() == 1U && records("mouseup").size() == 1U; }, 5s);
    ASSERT_EQ(records("mousedown").size(), 1U);
    EXPECT_NEAR(records("mousedown")[0]["x"].get<double>(), 0.25, 0.003);
    EXPECT_NEAR(records("mousedown")[0]["y"].get<double>(), 0.75, 0.003);
    EXPECT_EQ(records("mouseup").size(), 1U);

    // Manual zoom 150 % about the centre: the same screen point now lies
    // closer to the middle of the frame, on the page and on the native view.
    ASSERT_TRUE(evaluate(*shell_, kRemoteViewWindow,
                         "document.getElementById('btn-remote-view-manual').click();"
                         "document.getElementById('btn-remote-zoom-in').click();"
                         "document.getElementById('btn-remote-zoom-in').click();"
                         "document.getElementById('btn-remote-zoom-reset').textContent"));
    ASSERT_TRUE(pump_until([&] { return std::abs(native_->get_native_view_transform().first.zoom - 1.5) < 1e-9; }));
    pump_for(400ms);
    const ViewMath zoomed{surface.width, surface.height, 1.5, 0, 0};
    const auto [zx, zy] = zoomed.to_frame(cx, cy);
    click_surface(surface, cx, cy);
    EXPECT_TRUE(within_pixel(host_pointer_at(HostDisplay::mapped(zx, zy)), HostDisplay::mapped(zx, zy))) << zx << "," << zy;
    {
      const nlohmann::json layout = layout_now();
      ASSERT_FALSE(layout.is_null());
      EXPECT_NEAR(layout["drawX"].get<double>(), zoomed.off_x(), 1.0) << "the native view zoomed alike";
      EXPECT_NEAR(layout["drawW"].get<double>(), zoomed.draw_w(), 1.0);
    }

    // A middle drag pans (and reaches the host as nothing but moves).
    pump_until([&] { return records("mouseup").size() == 2U; }, 5s);
    const std::size_t presses = records("mousedown").size();
    const auto [ox, oy] = window_origin();
    const double mx = surface.width / 2;
    const double my = surface.height / 2;
    ASSERT_TRUE(viewer_->move_pointer({static_cast<int>(ox + surface.left + mx), static_cast<int>(oy + surface.top + my)}));
    pump_for(80ms);
    ASSERT_TRUE(viewer_->button(2, true));
    pump_for(50ms);
    for (int step = 1; step <= 4; ++step) {
      ASSERT_TRUE(viewer_->move_pointer({static_cast<int>(ox + surface.left + mx - 30 * step),
                                         static_cast<int>(oy + surface.top + my - 20 * step)}));
      pump_for(40ms);
    }
    ASSERT_TRUE(viewer_->button(2, false));
    pump_for(400ms);
    EXPECT_EQ(records("mousedown").size(), presses) << "a middle drag only pans";
    const double max_pan_x = (zoomed.draw_w() - surface.width) / 2;
    const double max_pan_y = std::max(0.0, (zoomed.draw_h() - surface.height) / 2);
    const ViewMath panned{surface.width, surface.height, 1.5, std::max(-120.0, -max_pan_x), std::max(-80.0, -max_pan_y)};
    const auto transform = native_->get_native_view_transform().first;
    EXPECT_NEAR(transform.center_x, 0.5 - panned.pan_x / panned.draw_w(), 0.01);
    EXPECT_NEAR(transform.center_y, 0.5 - panned.pan_y / panned.draw_h(), 0.01);
    const auto [px, py] = panned.to_frame(cx, cy);
    click_surface(surface, cx, cy);
    EXPECT_TRUE(within_pixel(host_pointer_at(HostDisplay::mapped(px, py)), HostDisplay::mapped(px, py))) << px << "," << py;

    // A display switch: the page asks the host, the host's list confirms it
    // and the picture follows.
    ASSERT_EQ(wait_for_value(*shell_, kRemoteViewWindow,
                             "(() => { const b = document.querySelectorAll('#remote-display-buttons button');"
                             " if (b.length !== 2) return null; b[1].click(); return true; })()"),
              "true");
    ASSERT_TRUE(pump_until([&] { return count("relay_send_display_select") == 1; }));
    for (const auto& c : calls_) {
      if (c.name == "relay_send_display_select") {
        EXPECT_EQ(c.args, (nlohmann::json{{"index", 1}, {"sessionId", "s1"}}));
      }
    }
    EXPECT_TRUE(wait_for_value(*shell_, kRemoteViewWindow,
                               "(() => { const b = document.querySelector('#remote-display-buttons .is-active');"
                               " return b && b.textContent === '2' ? true : null; })()"));
    // The picture follows: the view holds the second display's frame, and
    // the changed display reset the page's view, mirrored to the native one.
    EXPECT_TRUE(pump_until([&] {
      const auto frame = native_->latest_frame();
      return frame && frame->rgba.size() > 3 && frame->rgba[0] == kSecondDisplay.top_left.r;
    }));
    EXPECT_TRUE(pump_until([&] { return std::abs(native_->get_native_view_transform().first.zoom - 1.0) < 1e-9; }));
    EXPECT_TRUE(screen_shows(surface, fit, kSecondDisplay)) << "the second display on the screen";
    EXPECT_EQ(evaluate(*shell_, kRemoteViewWindow, "localStorage.getItem('kavlud.viewerDisplayByTarget')"),
              "\"{\\\"T1\\\":1}\"");

    EXPECT_TRUE(host_errors_.empty()) << host_errors_.front();
    EXPECT_EQ(evaluate(*shell_, kRemoteViewWindow, "JSON.stringify(window.__problems)"), "\"[]\"");
  });
}

}  // namespace
}  // namespace kavlud::web
