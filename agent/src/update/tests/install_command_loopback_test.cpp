// The update installation against the local test service as the update
// host and as the Kavlud service: preconditions, the streamed download with
// its checks and progress, the locks it holds, and what it gives back.

#include "update/tests/update_fixture.hpp"

#include "api/endpoints.hpp"
#include "common/async_mutex.hpp"
#include "common/tests/temp_dir.hpp"
#include "update/download.hpp"
#include "update/install_command.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kavlud::update {
namespace {

using test_service::Answer;
using test_service::Fault;
using testing::UpdateLoopbackTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakeGate final : public UpdateSessionGate {
 public:
  boost::asio::awaitable<bool> active_session_id_set() override { co_return active_id; }
  boost::asio::awaitable<bool> host_sessions_registered() override { co_return host_sessions; }
  boost::asio::awaitable<bool> viewer_sessions_registered() override { co_return viewer_sessions; }
  std::uint64_t viewer_connects_in_progress() override { return viewer_connects; }
  boost::asio::awaitable<std::optional<api::ApiClient>> service_client() override {
    ++service_client_calls;
    if (!service_url) co_return std::nullopt;
    co_return api::new_api_client(*service_url, token);
  }
  bool host_worker_alive() override { return worker_alive; }
  AsyncMutex& incoming_session_lock() override { return incoming; }
  AsyncMutex& session_lifecycle_lock() override { return lifecycle; }
  void request_exit() override { ++exit_requests; }

  bool active_id = false;
  bool host_sessions = false;
  bool viewer_sessions = false;
  std::uint64_t viewer_connects = 0;
  std::optional<std::string> service_url;
  std::optional<std::string> token;
  bool worker_alive = false;
  std::atomic<int> service_client_calls{0};
  std::atomic<int> exit_requests{0};
  AsyncMutex incoming;
  AsyncMutex lifecycle;
};

class InstallLoopback : public UpdateLoopbackTest {
 protected:
  void SetUp() override {
    UpdateLoopbackTest::SetUp();
    install_settings.lock = UpdateLockSettings{lock_dir_.path()};
    install_settings.temp_dir = temp_.path();
    install_settings.lock_wait = 300ms;
  }

  // Publishes `package` as release 1.2.3 and serves it.
  void offer(const std::string& package, Fault fault = Fault::none) {
    publish(manifest_for(release_of(package)));
    serve_package(package, fault);
  }

  std::expected<nlohmann::json, std::string> install(std::string window = "main", std::string version = "1.2.3") {
    UpdateContext ctx = context();
    return run(run_app_update_install(ctx, gate, install_settings, std::move(window), std::move(version)));
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : events.named("app-update-progress")) out.push_back(p.at("phase"));
    return out;
  }

  bool temp_is_empty() const { return fs::is_empty(temp_.path()); }

  // Afterwards nothing is held: both locks free, no flag, the exclusive lock
  // can be taken.
  void expect_everything_released() {
    EXPECT_FALSE(update_in_progress().load());
    EXPECT_FALSE(gate.incoming.is_locked());
    EXPECT_FALSE(gate.lifecycle.is_locked());
    EXPECT_TRUE(acquire_update_lock(install_settings.lock));
    EXPECT_TRUE(temp_is_empty());
  }

  kavlud::testing::TempDir lock_dir_;
  kavlud::testing::TempDir temp_;
  InstallSettings install_settings;
  FakeGate gate;
};

TEST_F(InstallLoopback, InstallsAndAsksToExitWithEventsInOrder) {
  const std::string package(5000, 'k');
  offer(package);
  auto reply = install();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  ASSERT_EQ(installer.installed_releases.size(), 1u);
  EXPECT_EQ(installer.seen_content, package);
  EXPECT_EQ(installer.installed_files[0].filename(), "artifact");
  EXPECT_TRUE(installer.installed_files[0].parent_path().filename().string().starts_with("kavlud-update-"));
  EXPECT_EQ(installer.relaunched.size(), 1u);
  EXPECT_EQ(gate.exit_requests.load(), 1);
  const auto p = phases();
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[p.size() - 2], "install");
  EXPECT_EQ(p.back(), "restart");
  const auto downloads = events.named("app-update-progress");
  EXPECT_EQ(downloads.front().at("phase"), "download");
  EXPECT_EQ(downloads[p.size() - 3].dump(), R"({"phase":"download","received":5000,"total":5000})");
  expect_everything_released();
}

TEST_F(InstallLoopback, HoldsEverythingWhileInstalling) {
  offer("pkg");
  installer.during_install = [this] {
    EXPECT_TRUE(update_in_progress().load());
    EXPECT_TRUE(gate.incoming.is_locked());
    EXPECT_TRUE(gate.lifecycle.is_locked());
    EXPECT_EQ(begin_session_start(install_settings.lock).error(), kSessionRefusedDuringUpdate);
    EXPECT_EQ(acquire_session_update_guard(install_settings.lock).error(), kSessionRefusedDuringUpdate);
  };
  ASSERT_TRUE(install());
}

TEST_F(InstallLoopback, OnlyTheMainWindowMayInstallAndOnlyOneAtATime) {
  EXPECT_EQ(install("remote-view").error(), kInstallOnlyFromMain);
  EXPECT_TRUE(service->requests().empty());

  offer("pkg");
  std::promise<void> entered;
  std::promise<void> leave;
  auto leave_future = leave.get_future().share();
  installer.during_install = [&] {
    entered.set_value();
    leave_future.wait();
  };
  std::thread first([&] { EXPECT_TRUE(install()); });
  entered.get_future().wait();
  installer.during_install = nullptr;
  EXPECT_EQ(install().error(), kUpdateAlreadyInProgress);
  leave.set_value();
  first.join();
  EXPECT_EQ(installer.installed_releases.size(), 1u);
}

TEST_F(InstallLoopback, LocalSessionsRefuseBeforeAnyRequest) {
  offer("pkg");
  const std::function<void(FakeGate&, bool)> parts[] = {
      [](FakeGate& g, bool on) { g.active_id = on; },
      [](FakeGate& g, bool on) { g.host_sessions = on; },
      [](FakeGate& g, bool on) { g.viewer_sessions = on; },
      [](FakeGate& g, bool on) { g.viewer_connects = on ? 1 : 0; },
  };
  for (const auto& set : parts) {
    set(gate, true);
    EXPECT_EQ(install().error(), kEndSessionsFirst);
    set(gate, false);
  }
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(installer.detections.load(), 0);
  expect_everything_released();
}

TEST_F(InstallLoopback, AskTheServiceAboutIncomingSessions) {
  offer("pkg");
  const auto host = service->add_device("Host");
  const auto viewer = service->add_device("Viewer");
  gate.service_url = service->base_url();
  gate.token = host.token;
  auto session = run(api::request_session(api::new_api_client(service->base_url(), viewer.token),
                                          api::SessionCreateRequest{host.kavlud_id}));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(install().error(), kIncomingSessionActive);
  EXPECT_EQ(requests_to("/download/version.json"), 0u);

  service->with_state([&](test_service::ServiceState& state) { state.sessions[session->id]["status"] = "ended"; });
  ASSERT_TRUE(install());

  gate.service_url = "https://127.0.0.1:1";
  EXPECT_EQ(install().error(), kCannotCheckSessions);
}

TEST_F(InstallLoopback, WithoutADeviceOnlyARunningHostWorkerStopsTheUpdate) {
  offer("pkg");
  gate.worker_alive = true;
  EXPECT_EQ(install().error(), kCannotCheckSessions);
  EXPECT_TRUE(service->requests().empty());
  gate.worker_alive = false;
  EXPECT_TRUE(install());
}

TEST_F(InstallLoopback, TheOfferMustStillStandForTheShownVersion) {
  EXPECT_EQ(install().error(), kUpdateNoLongerAvailable);
  publish(manifest_for(release_of("pkg", "1.2.4")));
  EXPECT_EQ(install("main", "1.2.3").error(), kDifferentVersionPublished);
  EXPECT_EQ(requests_to("/download/kavlud.deb"), 0u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(InstallLoopback, DownloadChecks) {
  const std::string package(1000, 'p');
  const struct {
    std::string body;
    Fault fault;
    std::string want;
  } cases[] = {
      {std::string(999, 'p'), Fault::none, std::string(kUpdateSizeMismatch)},
      {package + "x", Fault::close_delimited, std::string(kUpdateSizeExceeded)},
      {std::string(999, 'p'), Fault::close_delimited, std::string(kUpdateFileDamaged)},
      {std::string(1000, 'q'), Fault::none, std::string(kUpdateFileDamaged)},
  };
  publish(manifest_for(release_of(package)));
  for (const auto& c : cases) {
    service->clear_scripts();
    publish(manifest_for(release_of(package)));
    serve_package(c.body, c.fault);
    EXPECT_EQ(install().error(), c.want);
    expect_everything_released();
  }
  // A body cut short of its announced length: the HTTP client's own words.
  service->clear_scripts();
  publish(manifest_for(release_of(package)));
  serve_package(package, Fault::partial_body_and_close);
  auto cut = install();
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("kavlud.deb"), std::string::npos) << cut.error();
  service->clear_scripts();
  publish(manifest_for(release_of(package)));
  serve_package(package, Fault::close_delimited);
  EXPECT_TRUE(install());
  EXPECT_TRUE(installer.installed_releases.size() == 1u);
}

TEST_F(InstallLoopback, AFailedInstallGivesEverythingBack) {
  offer("pkg");
  installer.install_result = std::unexpected("Installation canceled or incomplete (exit status: 126): dismissed\n");
  EXPECT_EQ(install().error(), "Installation canceled or incomplete (exit status: 126): dismissed\n");
  EXPECT_EQ(gate.exit_requests.load(), 0);
  EXPECT_TRUE(installer.relaunched.empty());
  expect_everything_released();
  installer.install_result = {};
  EXPECT_TRUE(install());
}

TEST_F(InstallLoopback, ASessionStartingMeanwhileStopsTheUpdate) {
  offer("pkg");
  auto shared = acquire_session_update_guard(install_settings.lock);
  ASSERT_TRUE(shared);
  EXPECT_EQ(install().error(), kUpdateRefusedDuringSession);
  shared->release();
  expect_everything_released();

  // A lock held by a session path longer than the wait gives up, too.
  auto held = gate.lifecycle.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(install().error(), kUpdateRefusedDuringSession);
  held->unlock();
  EXPECT_TRUE(install());
}

TEST_F(InstallLoopback, ARelaunchFailureSaysTheUpdateIsInstalled) {
  offer("pkg");
  installer.relaunch_result = std::unexpected("Could not prepare to reopen the app: x. The update is installed; restart "
                                              "Kavlud to use it.");
  EXPECT_EQ(install().error(), installer.relaunch_result.error());
  EXPECT_EQ(installer.installed_releases.size(), 1u);
  EXPECT_EQ(gate.exit_requests.load(), 0);
  expect_everything_released();
}

}  // namespace
}  // namespace kavlud::update
