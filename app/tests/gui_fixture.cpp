#include "gui_fixture.hpp"

#include "app/capabilities.hpp"
#include "app/app_view.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "common/runtime.hpp"
#include "common/user_files.hpp"
#include "app_state/app_state.hpp"
#include "platform/platform_profile.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace kavlud::app::testing {

namespace {

class NoServices final : public app_state::ShellServices {
 public:
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override { return std::nullopt; }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool) override { return {}; }
};

}  // namespace

const char* const kPageProblemRecorder = R"JS(
(function () {
  window.__problems = [];
  function push(kind, values) {
    try { window.__problems.push(kind + ": " + Array.prototype.map.call(values, String).join(" ")); } catch (_) {}
  }
  var error = console.error.bind(console);
  var warn = console.warn.bind(console);
  console.error = function () { push("error", arguments); error.apply(null, arguments); };
  console.warn = function () { push("warn", arguments); warn.apply(null, arguments); };
  window.addEventListener("error", function (e) { push("exception", [e.message]); });
  window.addEventListener("unhandledrejection", function (e) {
    push("rejection", [e.reason && e.reason.message ? e.reason.message : e.reason]);
  });
  document.addEventListener("securitypolicyviolation", function (e) { push("csp", [e.violatedDirective, e.blockedURI]); });
})();
)JS";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WindowTest::SetUpTestSuite() {
  use_private_display();
  platform::store_platform_profile(platform::linux_platform_profile(nullptr));
}

void run_shell(const ShellRun& run, const std::function<void(shell::Shell&)>& body) {
  config::AppConfig config = config::default_config();
  // Commands that reach the service fail at once on a closed loopback port:
  // window tests never leave the machine.
  config.api_url = run.api_url;
  config.language = run.language;
  if (run.registered) {
    records::Device device;
    device.id = "dev-1";
    device.kavlud_id = "123456789";
    device.name = "test";
    device.platform = "linux";
    config.device = device;
  }
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  DispatchContext dispatch;
  dispatch.executor = runtime.executor();
  if (run.agent) run.agent(*dispatch.agent);
  std::optional<UserFiles> files;
  if (run.config_dir) files.emplace(*run.config_dir);
  dispatch.state = std::make_shared<app_state::AppState>(config, config::ConfigStore(std::move(files)),
                                                         std::make_shared<NoServices>(),
                                                         build_start_view(config, false, std::nullopt));

  shell::ShellOptions options;
  options.application_id = run.application_id;
  options.single_instance = false;
  options.ephemeral_web_data = true;
  options.assets = run.assets;
  options.content_security_policy = content_security_policy();
  options.allow_table = std::make_shared<shell::AllowTable>(resolve_allow_table());
  options.extra_user_scripts = run.user_scripts;
  options.windows = run.windows;
  options.invoke = [&dispatch, &run](shell::CommandCall& call) {
    return (run.answer_first && run.answer_first(call)) || dispatch_command(dispatch, call);
  };
  shell::Shell* running = nullptr;
  bool ran = false;
  options.setup = [&]() -> std::expected<void, std::string> {
    body(*running);
    ran = true;
    running->request_exit(0);
    return {};
  };
  auto created = shell::Shell::create(std::move(options));
  ASSERT_TRUE(created) << created.error();
  running = created->get();
  dispatch.windows = running;
  dispatch.events = running;
  EXPECT_EQ((*created)->run({"kavlud-agent-test"}), 0);
  EXPECT_TRUE(ran);
  runtime.stop();
}

void use_private_display() {
  static std::unique_ptr<x11_capture::testing::XvfbServer> server = [] {
    auto started = x11_capture::testing::XvfbServer::start(1024, 768);
    if (!started) {
      ADD_FAILURE() << started.error();
      return std::unique_ptr<x11_capture::testing::XvfbServer>();
    }
    return std::move(*started);
  }();
  if (!server) return;
  ::setenv("DISPLAY", server->display_name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  // Rendering without the DMA-BUF path (blank under Xvfb otherwise), and no
  // accessibility bus.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, time + 1s);
}

std::optional<std::string> evaluate(shell::Shell& shell, std::string_view label, const std::string& script) {
  // The answer may come after this call gave up waiting: the state it writes
  // to is shared, so a late answer lands in it instead of a dead stack frame.
  struct Answer {
    bool finished = false;
    std::optional<std::string> value;
  };
  auto answer = std::make_shared<Answer>();
  shell.evaluate_script(label, script, [answer](std::optional<std::string> json) {
    answer->value = std::move(json);
    answer->finished = true;
  });
  if (!pump_until([&] { return answer->finished; }, 10s)) return std::nullopt;
  return std::move(answer->value);
}

std::optional<std::string> wait_for_value(shell::Shell& shell, std::string_view label, const std::string& script,
                                          std::chrono::milliseconds limit) {
  std::optional<std::string> value;
  const bool got = pump_until(
      [&] {
        value = evaluate(shell, label, script);
        if (value && *value != "null") return true;
        pump_for(20ms);
        return false;
      },
      limit);
  if (!got) return std::nullopt;
  return value;
}

Screenshot::Screenshot() {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return;
  pixbuf_ = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

Screenshot::~Screenshot() {
  if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
}

Rgb Screenshot::at(int x, int y) const {
  if (pixbuf_ == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf_) || y >= gdk_pixbuf_get_height(pixbuf_)) {
    return {-1, -1, -1};
  }
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf_);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf_);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf_);
  const guchar* p = pixels + y * stride + x * channels;
  return {p[0], p[1], p[2]};
}

void Screenshot::save(const std::string& path) const {
  if (pixbuf_ != nullptr) gdk_pixbuf_save(pixbuf_, path.c_str(), "png", nullptr, nullptr);
}

bool near(Rgb got, Rgb want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

}  // namespace kavlud::app::testing
