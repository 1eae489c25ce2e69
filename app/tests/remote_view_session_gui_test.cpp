// A viewer session shown in the program's remote-view window: two agents
// meet through the local test service, the viewer's relay start runs with
// the program's own remote-view wiring (its decoder, presentation, native
// view and window), and a host half made of the host's transport pieces
// sends a known picture as an encoded tile batch. The test opens the window
// through the page command the main page uses, releases the picture as the
// main page does once its security code has been shown, and reads the
// window's pixels off the screen.

#include "app/dispatch.hpp"
#include "app/embedded_assets.hpp"
#include "app/remote_view_wiring.hpp"
#include "common/json.hpp"
#include "gui_fixture.hpp"
#include "kavlud/core/video/packets.hpp"
#include "sessions/tests/host_half_fixture.hpp"
#include "sessions/viewer_transport.hpp"
#include "supervision/supervision.hpp"
#include "video/tile_encoder.hpp"

#include <gtk/gtk.h>

#include <array>
#include <future>
#include <mutex>

namespace kavlud::app {
namespace {

using namespace kavlud::app::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// The host's picture: four solid quarters; then the host's screen changes.
using Quarters = std::array<Rgb, 4>;
constexpr Quarters kFirst = {Rgb{220, 30, 30}, Rgb{30, 200, 40}, Rgb{20, 40, 210}, Rgb{230, 210, 30}};
constexpr Quarters kChanged = {Rgb{30, 200, 200}, Rgb{200, 40, 200}, Rgb{240, 240, 240}, Rgb{40, 40, 40}};

Rgb quarter_at(const Quarters& q, double fx, double fy) { return q[(fy < 0.5 ? 0U : 2U) + (fx < 0.5 ? 0U : 1U)]; }

// One full refresh of the picture as the host sends it: two full-height
// strips, each a VP9 tile from the host's tile encoder.
Bytes picture_batch(std::uint32_t sequence, const Quarters& q) {
  std::vector<core::TileRect> tiles;
  const std::uint32_t w = kWidth / 2;
  for (std::uint32_t strip = 0; strip < 2; ++strip) {
    std::vector<std::uint8_t> bgra(std::size_t{w} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      const Rgb c = quarter_at(q, strip == 0 ? 0.25 : 0.75, (y + 0.5) / kHeight);
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(c.b);
        p[1] = static_cast<std::uint8_t>(c.g);
        p[2] = static_cast<std::uint8_t>(c.r);
        p[3] = 255;
      }
    }
    auto data = video::encode_dirty_tile(bgra, std::size_t{w} * 4, w, kHeight, video::CaptureRect{0, 0, w, kHeight},
                                         video::default_tile_quality, 1);
    EXPECT_TRUE(data.has_value());
    tiles.push_back(core::TileRect{static_cast<std::uint16_t>(strip * w), 0, static_cast<std::uint16_t>(w),
                                   static_cast<std::uint16_t>(kHeight), data.value_or(Bytes{})});
  }
  return core::encode_tile_batch(sequence, kWidth, kHeight, tiles);
}

class RemoteViewSessionGui : public sessions::HostHalfAgents {
 protected:
  RemoteViewSessionGui() : HostHalfAgents(kWidth, kHeight) {}

  static void SetUpTestSuite() {
    sessions::TwoAgents::SetUpTestSuite();
    use_private_display();
    // WebKit composits over the native view as in the program.
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 1);
  }

  void TearDown() override {
    // The window's tasks end with the runtime, before its objects go.
    HostHalfAgents::TearDown();
    context = DispatchContext{};
    parts.reset();
  }

  // Runs a page command through the program's dispatcher and pumps the
  // loop until it is answered.
  CommandResult call(const std::string& name, const std::string& args) {
    auto value = json::parse(args, 1 << 16);
    EXPECT_TRUE(value.has_value());
    auto answer = std::make_shared<std::optional<CommandResult>>();
    auto mutex = std::make_shared<std::mutex>();
    const bool known = dispatch_command(context, name, *value, false, [answer, mutex](CommandResult result) {
      std::lock_guard lock(*mutex);
      *answer = std::move(result);
    });
    EXPECT_TRUE(known) << name;
    const bool done = pump_until([&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    });
    if (!done) return std::unexpected(name + " was not answered");
    std::lock_guard lock(*mutex);
    return std::move(**answer);
  }

  // The remote-view window's client origin on the screen.
  std::pair<int, int> window_origin(shell::Shell& shell) {
    GtkWidget* base = shell.base_widget(kRemoteViewWindow);
    GdkWindow* gdk = base == nullptr ? nullptr : gtk_widget_get_window(gtk_widget_get_toplevel(base));
    int x = 0;
    int y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return {x, y};
  }

  // Waits until the screen shows the middle of each quarter of the picture
  // where the native view lays the frame out; says what it saw otherwise.
  ::testing::AssertionResult screen_shows_picture(shell::Shell& shell, const Quarters& q) {
    std::string seen;
    const bool shown = pump_until(
        [&] {
          const auto layout = parts->native.get_native_video_layout();
          if (!layout) return false;
          const auto [ox, oy] = window_origin(shell);
          const double top = oy + parts->video.inset();
          Screenshot shot;
          seen.clear();
          bool all = true;
          for (const auto& [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
            const double x = ox + (*layout)["drawX"].get<double>() + fx * (*layout)["drawW"].get<double>();
            const double y = top + (*layout)["drawY"].get<double>() + fy * (*layout)["drawH"].get<double>();
            const Rgb got = shot.at(static_cast<int>(x), static_cast<int>(y));
            all = all && near(got, quarter_at(q, fx, fy), 16);
            seen += std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b) + " ";
          }
          if (!all) pump_for(50ms);
          return all;
        },
        10s);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the screen shows " << seen;
  }

  // What the viewer made of the host's video so far.
  std::string video_state(const std::string& id) {
    auto* entry = viewer_entry(id);
    if (entry == nullptr) return "no viewer entry";
    std::string text = std::string("display gate ready: ") +
                       (entry->display_state && entry->display_state->display_gate_is_ready() ? "yes" : "no");
    if (const auto& c = entry->metrics.viewer) {
      text += ", packets " + std::to_string(c->video_packets_received.load()) + ", decoded " +
              std::to_string(c->frames_decoded.load()) + ", decode errors " + std::to_string(c->decode_errors.load());
    }
    return text;
  }

  std::shared_ptr<RemoteViewParts> parts;
  DispatchContext context;
};

TEST_F(RemoteViewSessionGui, TheHostsPictureShowsInTheRemoteViewWindowOnceTheCodeIsConfirmed) {
  env->limits.lanes.backoff_base = 20ms;
  ShellRun run;
  run.assets = std::make_shared<shell::AssetStore>(embedded_assets());
  run.user_scripts = {kPageProblemRecorder};
  run.application_id = "com.kavlud.agent.remoteviewsessiontest";
  run.answer_first = [this](shell::CommandCall& call) { return context.remote_view && dispatch_command(context, call); };
  run_shell(run, [&](shell::Shell& shell) {
    // The program's remote view over this shell and the viewer's sessions.
    parts = make_remote_view_parts(shell, shell, runtime->executor(), env, remote_view_directory_hooks(nullptr, {}));
    install_viewer_presentation(parts, *env);
    env->viewer_transport.events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), &shell);
    context.executor = runtime->executor();
    context.windows = &shell;
    context.events = &shell;
    context.state = env->state;
    context.sessions = env;
    context.remote_view = parts;

    const std::string id = connected_session();
    ASSERT_FALSE(HasFailure());
    const records::RemoteSession record = runtime->block_on(api::get_session(host_client, id)).value();

    // The viewer's relay start and the host's pairing, the loop kept
    // running meanwhile.
    const std::size_t hellos = service->relay()->hellos().size();
    auto started = std::async(std::launch::async, [&] {
      return runtime->block_on(sessions::run_relay_viewer_start(env, id));
    });
    auto host_lane = std::async(std::launch::async, [&]() -> std::expected<transport::OpenedLane, std::string> {
      if (!sessions::eventually([&] { return service->relay()->hellos().size() > hellos; })) {
        return std::unexpected(std::string("the viewer never came"));
      }
      return host_pairs(record);
    });
    ASSERT_TRUE(pump_until([&] {
      return started.wait_for(0ms) == std::future_status::ready && host_lane.wait_for(0ms) == std::future_status::ready;
    }));
    auto viewer_started = started.get();
    ASSERT_TRUE(viewer_started) << viewer_started.error();
    auto lane = host_lane.get();
    ASSERT_TRUE(lane) << lane.error();
    ASSERT_TRUE(start_host_half(*runtime, host, std::move(*lane), sessions::cipher_of(host_keys_state), id));
    EXPECT_EQ(parts->presentation.get_active_viewer_session_id(), std::optional<std::string>(id));

    // The host's picture reaches the presentation; the code is not yet
    // confirmed, so the view holds it (and shows it only blurred).
    std::uint32_t sequence = 0;
    ASSERT_TRUE(pump_until([&] {
      host_session::publish_capture_frame(*host.hub, picture_batch(++sequence, kFirst));
      pump_for(30ms);
      return parts->presentation.is_viewer_frame_received(id);
    })) << video_state(id);
    EXPECT_TRUE(parts->presentation.is_viewer_sas_visible(id));
    EXPECT_EQ(parts->presentation.held_frame_size(id), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{kWidth, kHeight}}));

    // The main page opens the remote-view window on the first picture.
    const std::string open = R"({"title":"Host","mode":"relay","peerLabel":"Host","sessionId":")" + id +
                             R"(","targetDeviceId":")" + host_device.id + R"("})";
    auto opened = call("open_remote_view_window", open);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(pump_until([&] { return shell.is_visible(kRemoteViewWindow).value_or(false); }))
        << "the window is presented once its page painted";
    EXPECT_TRUE(parts->native.is_open());

    // Until the code is confirmed the window follows the host only blurred:
    // the middle of each quarter keeps its colour.
    EXPECT_TRUE(screen_shows_picture(shell, kFirst)) << "the first picture, blurred";
    host_session::publish_capture_frame(*host.hub, picture_batch(++sequence, kChanged));
    EXPECT_TRUE(screen_shows_picture(shell, kChanged)) << "the change on the host, blurred";
    host_session::publish_capture_frame(*host.hub, picture_batch(++sequence, kFirst));

    // The main page's code has had its time: the held picture shows unblurred.
    auto confirmed = call("set_viewer_sas_visible", R"({"sessionId":")" + id + R"(","visible":false})");
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_FALSE(parts->presentation.is_viewer_sas_visible(id));
    EXPECT_TRUE(screen_shows_picture(shell, kFirst));

    // The host's screen changes, and the window follows.
    host_session::publish_capture_frame(*host.hub, picture_batch(++sequence, kChanged));
    EXPECT_TRUE(screen_shows_picture(shell, kChanged)) << "the change on the host";

    auto status = call("get_remote_viewer_status", R"({"sessionId":")" + id + R"("})");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["role"], "initiator");
    EXPECT_EQ((*status)["frame_received"], true);
    EXPECT_EQ((*status)["sas_visible"], false);

    // The user ends the session: the program's end path through the
    // dispatcher drops the session, its presentation goes and the window is
    // withdrawn.
    auto ends = std::make_shared<supervision::SupervisionEnvironment>();
    ends->sessions = env;
    ends->events = env->viewer_transport.events;
    install_remote_view_teardown(parts, ends->hooks);
    context.supervision = ends;
    auto ended = call("end_active_session", R"({"sendHangup":true,"sessionId":")" + id + R"("})");
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(viewer_entry(id), nullptr) << "the viewer still holds the ended session";
    EXPECT_TRUE(service->with_state([&](test_service::ServiceState& s) {
      return !s.sessions.contains(id) || s.sessions.at(id)["status"] != "active";
    })) << "the session is still live at the service";
    EXPECT_FALSE(parts->presentation.get_active_viewer_session_id().has_value());
    EXPECT_FALSE(parts->native.latest_frame());
    EXPECT_TRUE(pump_until([&] { return !shell.is_visible(kRemoteViewWindow).value_or(true); }))
        << "the remote view stays on screen after the end";
    EXPECT_TRUE(shell.has_window(kRemoteViewWindow)) << "the window is kept for the next session";
    EXPECT_EQ(evaluate(shell, kRemoteViewWindow, "JSON.stringify(window.__problems)").value_or("(no answer)"),
              std::string("\"[]\""))
        << "the remote page's console";
  });
}

}  // namespace
}  // namespace kavlud::app
