// The desktop commands through the program's dispatcher: the update check
// and installation with the program's gate over the session registry, the clipboard
// commands over an in-memory clipboard, the remote view's toast and its
// commands without effect, and the unattended sleep inhibitor of the set-up.

#include "app/dispatch.hpp"
#include "app/platform_commands.hpp"
#include "dispatch_call.hpp"
#include "common/runtime.hpp"
#include "platform/platform_profile.hpp"
#include "session_registry/session_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include <unistd.h>

namespace kavlud::app {
namespace {

using namespace std::chrono_literals;

json::Value parsed_args(std::string_view text) {
  auto value = json::parse(text, 1 << 20);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value{};
}

// The answer of a call, sync or async, and its text.
using testing::call;
using testing::text_of;

class NoEvents final : public AppEvents {
 public:
  std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
};

class NoShellServices final : public app_state::ShellServices {
 public:
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override { return password; }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool) override { return {}; }
  std::expected<std::optional<std::string>, std::string> password = std::optional<std::string>();
};

class FakeInstaller final : public update::PackageInstaller {
 public:
  std::expected<update::InstallTarget, std::string> detect_install_kind() override { return target; }
  std::expected<void, std::string> install_downloaded_package(const update::InstallTarget&, const update::Release&,
                                                              const std::filesystem::path&) override {
    return std::unexpected(std::string("not in tests"));
  }
  std::expected<void, std::string> relaunch_after_update(const update::InstallTarget&) override {
    return std::unexpected(std::string("not in tests"));
  }
  std::expected<update::InstallTarget, std::string> target =
      update::InstallTarget{"linux-x86_64-deb", "/usr/bin/kavlud-agent", "deb"};
};

// The desktop clipboard in memory, shared by every connection opened on it.
struct MemoryClipboard {
  std::mutex mutex;
  std::optional<std::string> text;
  bool oversized = false;
  int writes = 0;
  std::optional<std::string> open_error;
};

class MemoryConnection final : public clipboard::ClipboardConnection {
 public:
  explicit MemoryConnection(std::shared_ptr<MemoryClipboard> board) : board_(std::move(board)) {}
  std::expected<std::optional<clipboard::ClipboardText>, std::string> read_text() override {
    std::lock_guard lock(board_->mutex);
    if (board_->oversized) return clipboard::ClipboardText{"", true};
    if (!board_->text) return std::nullopt;
    return clipboard::ClipboardText{*board_->text, false};
  }
  std::expected<void, std::string> set_text(std::string text) override {
    std::lock_guard lock(board_->mutex);
    board_->text = std::move(text);
    ++board_->writes;
    return {};
  }

 private:
  std::shared_ptr<MemoryClipboard> board_;
};

// Jobs for the main thread, kept until the test runs them.
class QueuePoster final : public remote_view::MainThreadPoster {
 public:
  bool post(Job job) override {
    if (refuse) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  [[nodiscard]] bool on_main_thread() const override { return true; }
  bool refuse = false;
  std::deque<Job> jobs;
};

// The configuration's defaults read the platform profile.
const config::AppConfig& defaults() {
  static const config::AppConfig config = [] {
    platform::store_platform_profile(platform::linux_platform_profile(nullptr));
    return config::default_config();
  }();
  return config;
}

class PlatformCommands : public ::testing::Test {
 protected:
  PlatformCommands() {
    state = std::make_shared<app_state::AppState>(defaults(), config::ConfigStore(std::nullopt),
                                                  std::make_shared<NoShellServices>());
    services.runtime = &runtime;
    auto installer_owned = std::make_unique<FakeInstaller>();
    installer = installer_owned.get();
    services.installer = std::move(installer_owned);
    update::UpdateSettings settings;  // no public key: updates are off, no request is made
    settings.manifest_url = "https://127.0.0.1:9/manifest.json";
    services.update.emplace(update::UpdateContext{runtime, events, *services.installer, settings, "1.2.3"});
    update::InstallSettings install;
    install.lock.dir = std::filesystem::temp_directory_path();
    install.temp_dir = std::filesystem::temp_directory_path();
    install.lock_wait = 200ms;
    services.install_settings = install;
    install_update_gate(services, state, [this] { ++exits; }, [this] { return host_worker; });
    services.clipboard.open = [board = board]() -> std::expected<std::unique_ptr<clipboard::ClipboardConnection>, std::string> {
      if (board->open_error) return std::unexpected(*board->open_error);
      return std::make_unique<MemoryConnection>(board);
    };
    services.clipboard.keeper = &keeper;
    services.poster = poster;
    services.toast = std::make_unique<remote_view::RemoteToast>([] { return static_cast<GtkWindow*>(nullptr); });

    context.executor = runtime.executor();
    context.state = state;
    context.window = "main";
    context.platform = &services;
  }

  Runtime runtime;
  NoEvents events;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  clipboard::ClipboardKeeper keeper;
  std::shared_ptr<QueuePoster> poster = std::make_shared<QueuePoster>();
  FakeInstaller* installer = nullptr;
  bool host_worker = false;
  int exits = 0;
  PlatformServices services;
  DispatchContext context;
};

TEST_F(PlatformCommands, TheUpdateCheckAnswersForThisInstallationOrItsError) {
  // The dispatcher's JSON keeps no key order; the page reads the keys by name.
  const auto checked = call(context, "check_app_update");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, nlohmann::json::parse(
                          R"({"updateAvailable":false,"currentVersion":"1.2.3","latestVersion":null,"notes":""})"));
  installer->target = std::unexpected(std::string("Self-update is not available for this installation."));
  EXPECT_EQ(text_of(call(context, "check_app_update")),
            "error: Self-update is not available for this installation.");
}

TEST_F(PlatformCommands, TheInstallationPassesTheGateOnlyWithoutSessions) {
  // Nothing to install once the gate is passed: no session, no device, no
  // host worker, and the manifest has no newer release (updates are off).
  EXPECT_EQ(text_of(call(context, "install_app_update", R"({"expectedVersion":"9.0.0"})")),
            "error: The update is no longer available. Check for updates again.");

  host_worker = true;
  EXPECT_EQ(text_of(call(context, "install_app_update", R"({"expectedVersion":"9.0.0"})")),
            "error: Could not check remote sessions. Retry the update when the connection is restored.");
  host_worker = false;

  **state->sessions.active_session_id.try_lock() = "s-1";
  EXPECT_EQ(text_of(call(context, "install_app_update", R"({"expectedVersion":"9.0.0"})")),
            "error: End all remote sessions before updating.");
  **state->sessions.active_session_id.try_lock() = std::nullopt;

  services.install_settings = std::unexpected(std::string("No private runtime folder"));
  EXPECT_EQ(text_of(call(context, "install_app_update", R"({"expectedVersion":"9.0.0"})")),
            "error: No private runtime folder");
  EXPECT_EQ(text_of(call(context, "install_app_update", "{}")),
            "error: invalid args `expectedVersion` for command `install_app_update`: command install_app_update "
            "missing required key expectedVersion");
  EXPECT_EQ(exits, 0);
}

// A session the registry holds refuses the installation while it is not the
// active one: a host entry, a viewer entry, and a viewer connect that has
// not registered anything yet.
TEST_F(PlatformCommands, TheInstallationRefusesBesideEveryRegisteredOrStartingSession) {
  const std::string refused = "error: End all remote sessions before updating.";
  const std::string passed = "error: The update is no longer available. Check for updates again.";
  const std::string expected = R"({"expectedVersion":"9.0.0"})";
  records::RemoteSession session;
  session.id = "s-host";
  session.status = "accepted";

  {
    auto hosts = state->sessions.host.try_lock();
    ASSERT_TRUE(hosts);
    sessions::build_target_session_state(**hosts, sessions::prepare_target_session_runtime(session));
  }
  EXPECT_EQ(text_of(call(context, "install_app_update", expected)), refused);
  (*state->sessions.host.try_lock())->clear();
  EXPECT_EQ(text_of(call(context, "install_app_update", expected)), passed);

  session.id = "s-viewer";
  (*state->sessions.viewer.try_lock())->sessions.emplace(session.id, sessions::prepare_viewer_session_runtime(session));
  EXPECT_EQ(text_of(call(context, "install_app_update", expected)), refused);
  (*state->sessions.viewer.try_lock())->sessions.clear();

  // What a viewer connect counts from its start to its end.
  state->sessions.pending_connects.fetch_add(1);
  EXPECT_EQ(text_of(call(context, "install_app_update", expected)), refused);
  state->sessions.pending_connects.fetch_sub(1);
  EXPECT_EQ(text_of(call(context, "install_app_update", expected)), passed);
  EXPECT_EQ(exits, 0);
}

TEST_F(PlatformCommands, TheInstallationKnowsTheCallingWindow) {
  auto from = [this](std::string window) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto reply = promise->get_future();
    shell::CommandCall call;
    call.name = "install_app_update";
    call.args = parsed_args(R"({"expectedVersion":"9.0.0"})");
    call.window = std::move(window);
    call.responder = std::make_shared<shell::Responder>([promise](std::string text) { promise->set_value(text); });
    EXPECT_TRUE(dispatch_command(context, call));
    call.responder.reset();
    return reply.wait_for(20s) == std::future_status::ready ? reply.get() : "no answer";
  };
  EXPECT_NE(from("remote-view").find("Updates can only be installed from the main window"), std::string::npos);
  EXPECT_NE(from("main").find("The update is no longer available"), std::string::npos);
}

TEST_F(PlatformCommands, ClipboardCommandsReadSetAndApplyText) {
  EXPECT_EQ(text_of(call(context, "get_clipboard_text")), "null") << "an empty clipboard";
  EXPECT_EQ(text_of(call(context, "copy_to_clipboard", R"({"text":"héllo"})")), "null");
  EXPECT_EQ(board->text, "héllo");
  EXPECT_EQ(text_of(call(context, "get_clipboard_text")), R"("héllo")");

  // Applying the text it already holds writes nothing; empty text is refused.
  EXPECT_EQ(text_of(call(context, "apply_remote_clipboard", R"({"text":"héllo"})")), "true");
  EXPECT_EQ(board->writes, 1);
  EXPECT_EQ(text_of(call(context, "apply_remote_clipboard", R"({"text":"other"})")), "true");
  EXPECT_EQ(board->text, "other");
  EXPECT_EQ(text_of(call(context, "apply_remote_clipboard", R"({"text":""})")), "false");
  EXPECT_EQ(board->text, "other");

  const std::string too_large(clipboard::kMaxClipboardBytes + 1, 'x');
  EXPECT_EQ(text_of(call(context, "copy_to_clipboard", R"({"text":")" + too_large + "\"}")),
            "error: Clipboard text is too large");
  EXPECT_EQ(text_of(call(context, "apply_remote_clipboard", R"({"text":")" + too_large + "\"}")), "false");
  EXPECT_EQ(board->text, "other");
  board->oversized = true;
  EXPECT_EQ(text_of(call(context, "get_clipboard_text")), "null") << "text over the limit is not read";

  board->open_error = "Cannot open display :99";
  EXPECT_EQ(text_of(call(context, "get_clipboard_text")), "error: Cannot open display :99");
  EXPECT_EQ(text_of(call(context, "copy_to_clipboard", R"({"text":"a"})")), "error: Cannot open display :99");
  EXPECT_EQ(text_of(call(context, "copy_to_clipboard", R"({"text":1})")),
            "error: invalid args `text` for command `copy_to_clipboard`: invalid type: integer `1`, expected a string");
}

TEST_F(PlatformCommands, TheToastGoesToTheMainThreadAndFailsWhenItCannot) {
  EXPECT_EQ(text_of(call(context, "set_remote_toast", R"({"message":"Copied","screenHint":false})")), "null");
  ASSERT_EQ(poster->jobs.size(), 1u);
  poster->jobs.front()();  // no remote-view window: no toast
  EXPECT_EQ(services.toast->current(), nullptr);
  EXPECT_EQ(text_of(call(context, "set_remote_toast", R"({"message":null,"screenHint":true})")), "null");
  EXPECT_EQ(poster->jobs.size(), 2u);

  poster->refuse = true;
  EXPECT_EQ(text_of(call(context, "set_remote_toast", R"({"message":"x","screenHint":false})")),
            "error: The application's main thread does not take work");
  EXPECT_EQ(text_of(call(context, "set_remote_toast", R"({"message":"x"})")),
            "error: invalid args `screenHint` for command `set_remote_toast`: command set_remote_toast missing "
            "required key screenHint");
}

TEST_F(PlatformCommands, RemoteViewCommandsWithoutEffectAnswerTheirFixedValues) {
  struct Case {
    std::string_view command, args, answer;
  };
  const Case cases[] = {
      {"show_remote_chord_menu", R"({"x":10,"y":20.5,"right":null})", "null"},
      {"show_remote_chord_menu", R"({"x":10})",
       "error: invalid args `y` for command `show_remote_chord_menu`: command show_remote_chord_menu missing "
       "required key y"},
      {"set_native_video_overlay_active", R"({"active":true})", "null"},
      {"set_remote_view_pan_active", R"({"active":false,"sessionId":"s"})", "null"},
      {"viewer_wheel_delta_inverted", "{}", "false"},
      {"linux_relay_frame_presented", R"({"frameId":18446744073709551615})", "null"},
      {"linux_relay_frame_presented", "{}", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(call(context, c.command, c.args)), c.answer) << c.command;
}

TEST_F(PlatformCommands, WithoutTheServicesTheCommandsSayTheyAreNotAvailable) {
  context.platform = nullptr;
  for (std::string_view command : {"check_app_update", "get_clipboard_text"}) {
    EXPECT_EQ(text_of(call(context, command)), "error: " + missing_body(command));
  }
  EXPECT_EQ(text_of(call(context, "set_remote_toast", R"({"message":"x","screenHint":false})")),
            "error: " + missing_body("set_remote_toast"));
  EXPECT_EQ(text_of(call(context, "install_app_update", R"({"expectedVersion":"1"})")),
            "error: " + missing_body("install_app_update"));
}

// ---- Sleep inhibitor ----

struct InhibitCounts {
  std::mutex mutex;
  int taken = 0;
  int released = 0;
  std::string last_reason;
  bool fail = false;
};

class CountingFacility final : public power::InhibitFacility {
 public:
  explicit CountingFacility(std::shared_ptr<InhibitCounts> counts) : counts_(std::move(counts)) {}
  std::expected<std::unique_ptr<power::HeldInhibition>, std::string> inhibit(const power::SleepInhibitRequest& request,
                                                                             std::string_view,
                                                                             std::string_view) override {
    std::lock_guard lock(counts_->mutex);
    if (counts_->fail) return std::unexpected(std::string("no login manager"));
    ++counts_->taken;
    counts_->last_reason = request.reason;
    struct Held final : power::HeldInhibition {
      std::shared_ptr<InhibitCounts> counts;
      ~Held() override {
        std::lock_guard lock(counts->mutex);
        ++counts->released;
      }
    };
    auto held = std::make_unique<Held>();
    held->counts = counts_;
    return held;
  }

 private:
  std::shared_ptr<InhibitCounts> counts_;
};

TEST(UnattendedSleepInhibitor, HeldExactlyWhenUnattendedAccessIsConfigured) {
  NoShellServices store;
  config::AppConfig config = defaults();
  EXPECT_FALSE(unattended_access_configured(config, store));
  config.linux_unattended_password_hash = " \t ";
  EXPECT_FALSE(unattended_access_configured(config, store)) << "a blank hash";
  store.password = std::optional<std::string>("secret");
  EXPECT_TRUE(unattended_access_configured(config, store)) << "a stored password";
  store.password = std::unexpected(std::string("The credential store is not available"));
  EXPECT_FALSE(unattended_access_configured(config, store)) << "an unusable store";
  config.linux_unattended_password_hash = std::string(64, 'a');
  EXPECT_TRUE(unattended_access_configured(config, store));

  auto counts = std::make_shared<InhibitCounts>();
  power::SleepInhibitors inhibitors(std::make_shared<CountingFacility>(counts));
  start_unattended_sleep_inhibitor(inhibitors, false);
  EXPECT_FALSE(inhibitors.unattended_held());
  start_unattended_sleep_inhibitor(inhibitors, true);
  EXPECT_TRUE(inhibitors.unattended_held());
  EXPECT_EQ(counts->last_reason, "Kavlud unattended access");
  ASSERT_TRUE(inhibitors.set_unattended(false));
  EXPECT_EQ(counts->released, 1);

  // A facility that fails leaves nothing held and the start goes on.
  counts->fail = true;
  start_unattended_sleep_inhibitor(inhibitors, true);
  EXPECT_FALSE(inhibitors.unattended_held());
}

}  // namespace
}  // namespace kavlud::app
