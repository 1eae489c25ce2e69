#include "power/sleep_inhibitor.hpp"

#include "common/runtime.hpp"
#include "common/tests/test_time.hpp"
#include "power/tests/fake_inhibit_services.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kavlud::power {
namespace {

using namespace std::chrono_literals;

class RecordingFacility final : public InhibitFacility {
 public:
  struct Taken {
    std::string reason;
    bool display;
    bool idle;
    bool sleep;
    std::string thread_name;
  };

  class Held final : public HeldInhibition {
   public:
    Held(RecordingFacility& owner) : owner_(owner) {}
    ~Held() override {
      std::this_thread::sleep_for(owner_.release_delay);
      ++owner_.released;
    }

   private:
    RecordingFacility& owner_;
  };

  std::expected<std::unique_ptr<HeldInhibition>, std::string> inhibit(const SleepInhibitRequest& request,
                                                                      std::string_view app_name,
                                                                      std::string_view app_id) override {
    std::this_thread::sleep_for(take_delay);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex);
      taken.push_back({std::string(request.reason), request.display, request.idle, request.sleep, name});
      names = {std::string(app_name), std::string(app_id)};
    }
    if (refuse) return std::unexpected(std::string("no inhibitor service here"));
    ++holding;
    return std::make_unique<Held>(*this);
  }

  [[nodiscard]] std::size_t takes() {
    std::lock_guard lock(mutex);
    return taken.size();
  }
  [[nodiscard]] int held() const { return holding.load() - released.load(); }

  std::chrono::milliseconds take_delay{0};
  std::chrono::milliseconds release_delay{0};
  std::atomic<bool> refuse{false};
  std::atomic<int> holding{0};
  std::atomic<int> released{0};
  std::mutex mutex;
  std::vector<Taken> taken;
  std::pair<std::string, std::string> names;
};

class SleepInhibitorsTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingFacility> facility = std::make_shared<RecordingFacility>();
  SleepInhibitors inhibitors{facility};
};

TEST_F(SleepInhibitorsTest, SessionsShareOneInhibitionAsASet) {
  ASSERT_TRUE(inhibitors.acquire_session("A"));
  ASSERT_TRUE(inhibitors.acquire_session("B"));
  EXPECT_EQ(facility->takes(), 1u);
  inhibitors.release_session("A");
  EXPECT_TRUE(inhibitors.session_held());
  EXPECT_EQ(facility->held(), 1);
  inhibitors.release_session("never");
  EXPECT_EQ(inhibitors.session_count(), 1u);
  inhibitors.release_session("B");
  EXPECT_FALSE(inhibitors.session_held());
  EXPECT_EQ(facility->held(), 0);

  ASSERT_TRUE(inhibitors.acquire_session("C"));
  ASSERT_TRUE(inhibitors.acquire_session("C"));
  inhibitors.release_session("C");
  EXPECT_FALSE(inhibitors.session_held());
  EXPECT_EQ(facility->takes(), 2u);
}

TEST_F(SleepInhibitorsTest, TheRequestsAskForWhatTheyNeedOnTheirOwnThread) {
  ASSERT_TRUE(inhibitors.acquire_session("A"));
  ASSERT_TRUE(inhibitors.set_unattended(true));
  std::lock_guard lock(facility->mutex);
  ASSERT_EQ(facility->taken.size(), 2u);
  const auto& session = facility->taken[0];
  EXPECT_EQ(session.reason, "Active Kavlud remote session");
  EXPECT_TRUE(session.display && session.idle && !session.sleep);
  const auto& unattended = facility->taken[1];
  EXPECT_EQ(unattended.reason, "Kavlud unattended access");
  EXPECT_TRUE(!unattended.display && unattended.idle && !unattended.sleep);
  EXPECT_EQ(session.thread_name, "kavlud-no-sleep");
  EXPECT_EQ(facility->names, (std::pair<std::string, std::string>("Kavlud", "com.kavlud.Agent")));
}

TEST_F(SleepInhibitorsTest, ARefusalKeepsNothingAndTheNextAcquisitionTriesAgain) {
  facility->refuse = true;
  EXPECT_EQ(inhibitors.acquire_session("A").error(), "no inhibitor service here");
  EXPECT_EQ(inhibitors.session_count(), 0u);
  EXPECT_FALSE(inhibitors.session_held());
  facility->refuse = false;
  ASSERT_TRUE(inhibitors.acquire_session("A"));
  EXPECT_EQ(facility->takes(), 2u);
  EXPECT_TRUE(inhibitors.session_held());
}

TEST_F(SleepInhibitorsTest, UnattendedIsIdempotentAndOutlivesReleaseAll) {
  ASSERT_TRUE(inhibitors.set_unattended(false));
  ASSERT_TRUE(inhibitors.set_unattended(true));
  ASSERT_TRUE(inhibitors.set_unattended(true));
  EXPECT_EQ(facility->takes(), 1u);
  ASSERT_TRUE(inhibitors.acquire_session("A"));
  inhibitors.release_all();
  EXPECT_TRUE(inhibitors.unattended_held());
  EXPECT_FALSE(inhibitors.session_held());
  EXPECT_EQ(inhibitors.session_count(), 0u);
  EXPECT_EQ(facility->held(), 1);
  ASSERT_TRUE(inhibitors.acquire_session("B"));
  EXPECT_EQ(facility->takes(), 3u);
  ASSERT_TRUE(inhibitors.set_unattended(false));
  EXPECT_FALSE(inhibitors.unattended_held());
}

TEST(SleepInhibitorStart, AWorkerThatAnswersTooLateReleasesAtOnce) {
  auto facility = std::make_shared<RecordingFacility>();
  // The worker answers a second late; the 50 ms limit ends the wait long
  // before that, with room for a busy machine.
  facility->take_delay = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = start_sleep_inhibitor(facility, kSessionRequest, InhibitorLimits{50ms, 50ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "sleep inhibition timed out: timed out waiting on channel");
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return facility->released.load() != 0; }, 10s));
  EXPECT_EQ(facility->holding.load(), 1);
  EXPECT_EQ(facility->released.load(), 1);
}

TEST(SleepInhibitorStart, AReleaseWaitsOnlyItsLimit) {
  auto facility = std::make_shared<RecordingFacility>();
  facility->release_delay = 1000ms;
  auto handle = start_sleep_inhibitor(facility, kUnattendedRequest, InhibitorLimits{1000ms, 50ms});
  ASSERT_TRUE(handle);
  const auto start = std::chrono::steady_clock::now();
  release_inhibitor(std::move(*handle));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return facility->released.load() != 0; }, 10s));
  EXPECT_EQ(facility->released.load(), 1);
}

TEST(SleepInhibitorAsync, RunsOnTheBlockingPool) {
  auto facility = std::make_shared<RecordingFacility>();
  facility->take_delay = 20ms;
  SleepInhibitors inhibitors(facility);
  Runtime runtime(RuntimeOptions{2, 2});
  EXPECT_TRUE(runtime.block_on(acquire_session_sleep_inhibitor(runtime, inhibitors, "A")));
  EXPECT_TRUE(runtime.block_on(set_unattended_sleep_inhibitor(runtime, inhibitors, true)));
  runtime.block_on(release_session_sleep_inhibitor(runtime, inhibitors, "A"));
  EXPECT_FALSE(inhibitors.session_held());
  runtime.block_on(log_inhibitor_unavailable(runtime, inhibitors, "B"));
  runtime.block_on(release_all_sleep_inhibitors(runtime, inhibitors));
  EXPECT_FALSE(inhibitors.session_held());
  EXPECT_TRUE(inhibitors.unattended_held());
  std::lock_guard lock(facility->mutex);
  for (const auto& t : facility->taken) EXPECT_EQ(t.thread_name, "kavlud-no-sleep");
}

class DBusInhibitTest : public ::testing::Test {
 protected:
  std::shared_ptr<InhibitFacility> facility() {
    return make_dbus_inhibit_facility(DBusInhibitBuses{session_bus.address(), system_bus.address(), 2000ms});
  }
  testing::PrivateBus session_bus;
  testing::PrivateBus system_bus;
};

TEST_F(DBusInhibitTest, TakesAndGivesBackBothInhibitions) {
  testing::FakeInhibitService saver(testing::FakeInhibitService::Kind::screen_saver, session_bus.address());
  testing::FakeInhibitService login1(testing::FakeInhibitService::Kind::login1, system_bus.address());
  SleepInhibitors inhibitors(facility());
  ASSERT_TRUE(inhibitors.acquire_session("s-1")) << "";
  auto saver_calls = saver.calls();
  ASSERT_EQ(saver_calls.size(), 1u);
  EXPECT_EQ(saver_calls[0].method, "Inhibit");
  EXPECT_EQ(saver_calls[0].args, (std::vector<std::string>{"'com.kavlud.Agent'", "'Active Kavlud remote session'"}));
  auto login_calls = login1.calls();
  ASSERT_EQ(login_calls.size(), 1u);
  EXPECT_EQ(login_calls[0].args,
            (std::vector<std::string>{"'idle'", "'Kavlud'", "'Active Kavlud remote session'", "'block'"}));
  EXPECT_EQ(login1.locks_held(), 1);

  inhibitors.release_session("s-1");
  saver_calls = saver.calls();
  ASSERT_EQ(saver_calls.size(), 2u);
  EXPECT_EQ(saver_calls[1].method, "UnInhibit");
  EXPECT_EQ(saver_calls[1].args, (std::vector<std::string>{"41"}));
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return login1.locks_held() == 0; }));

  ASSERT_TRUE(inhibitors.set_unattended(true));
  EXPECT_EQ(saver.calls().size(), 2u);
  EXPECT_EQ(login1.calls().back().args,
            (std::vector<std::string>{"'idle'", "'Kavlud'", "'Kavlud unattended access'", "'block'"}));
  EXPECT_EQ(login1.locks_held(), 1);
}

TEST_F(DBusInhibitTest, AFailingLaterPartReleasesTheEarlierOne) {
  testing::FakeInhibitService saver(testing::FakeInhibitService::Kind::screen_saver, session_bus.address());
  testing::FakeInhibitService login1(testing::FakeInhibitService::Kind::login1, system_bus.address(), true);
  SleepInhibitors inhibitors(facility());
  auto refused = inhibitors.acquire_session("s-1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Could not inhibit idle: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("not allowed"), std::string::npos) << refused.error();
  const auto calls = saver.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "UnInhibit");
  EXPECT_FALSE(inhibitors.session_held());
}

TEST_F(DBusInhibitTest, AMissingServiceIsAnErrorText) {
  testing::FakeInhibitService login1(testing::FakeInhibitService::Kind::login1, system_bus.address());
  SleepInhibitors inhibitors(facility());
  auto refused = inhibitors.acquire_session("s-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not inhibit the screen saver: ")) << refused.error();
  EXPECT_TRUE(login1.calls().empty());
  // The unattended inhibition needs login1 only.
  EXPECT_TRUE(inhibitors.set_unattended(true));

  auto nowhere = make_dbus_inhibit_facility(DBusInhibitBuses{"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus", 500ms});
  SleepInhibitors unreachable(nowhere);
  auto failed = unreachable.set_unattended(true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not reach the system bus: ")) << failed.error();
}

}  // namespace
}  // namespace kavlud::power
