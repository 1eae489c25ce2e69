// The host's incoming check against the local test service: the viewer side
// asks through the session flow's two-agent fixture, the host side runs
// handle_incoming_sessions with its join steps recorded and its wake
// packets sent to a loopback listener.

#include "acceptance/incoming_run.hpp"

#include "../../sessions/tests/two_agents_fixture.hpp"

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavlud::acceptance {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class IncomingRun : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    config::AppConfig host_config;
    host_config.api_url = service->base_url();
    host_config.token = host_device.token;
    host_config.device = records::Device{};
    host_config.device->id = host_device.id;
    host_config.device->kavlud_id = host_device.kavlud_id;
    host_config.linux_unattended_password_hash = "Digest-1";
    auto sessions_env = std::make_shared<sessions::SessionEnvironment>(*env);
    sessions_env->state = std::make_shared<app_state::AppState>(std::move(host_config),
                                                                config::ConfigStore(std::nullopt), nullptr);
    sessions_env->release_all_inputs = [this](input::InputSession*, bool allowed) { released.push_back(allowed); };

    auto accept = std::make_shared<AcceptanceEnvironment>();
    accept->sessions = sessions_env;
    accept->events = events;
    accept->unattended_throttle = std::make_shared<UnattendedThrottle>(1ms, 1ms);
    accept->commit_target_session = [this](records::RemoteSession s) -> StepResult {
      record(committed, s.id);
      co_return std::expected<void, std::string>{};
    };
    accept->emit_target_session_ready = [this](records::RemoteSession s) -> StepResult {
      record(ready, s.id);
      co_return std::expected<void, std::string>{};
    };
    run_env = std::make_shared<IncomingRunEnvironment>();
    run_env->acceptance = accept;
    run_env->show_main_window = [this] { ++shown; };
    run_env->recent_wakes = std::make_shared<wake_on_lan::RecentWakeRequests>();
  }

  void run() { runtime->block_on(handle_incoming_sessions(run_env)); }
  app_state::AppState& host_state() { return *run_env->acceptance->sessions->state; }
  sessions::SessionRegistry& host_registry() { return host_state().sessions; }

  void record(std::vector<std::string>& list, const std::string& id) {
    std::lock_guard lock(mutex);
    list.push_back(id);
  }
  std::vector<std::string> copy(const std::vector<std::string>& list) {
    std::lock_guard lock(mutex);
    return list;
  }
  std::size_t polls() {
    std::size_t n = 0;
    for (auto& r : service->requests()) n += (r.method == "GET" && r.path == "/api/sessions/incoming") ? 1U : 0U;
    return n;
  }
  void set_status(const std::string& id, const std::string& status) {
    service->with_state([&](test_service::ServiceState& s) {
      s.sessions.at(id)["status"] = status;
      return 0;
    });
  }
  // A host entry for `id` with its control cell set to `allowed`.
  void hold(const std::string& id, bool allowed) {
    runtime->block_on([](sessions::SessionRegistry& r, std::string sid, bool can) -> asio::awaitable<void> {
      auto hosts = co_await r.host.lock();
      sessions::HostSessionEntry entry;
      entry.session.id = sid;
      entry.session.can_control = can;
      entry.can_control = std::make_shared<std::atomic<bool>>(can);
      hosts->emplace(sid, std::move(entry));
    }(host_registry(), id, allowed));
  }

  std::shared_ptr<kavlud::testing::RecordingEvents> events = std::make_shared<kavlud::testing::RecordingEvents>();
  std::shared_ptr<IncomingRunEnvironment> run_env;
  std::mutex mutex;
  std::vector<std::string> committed;
  std::vector<std::string> ready;
  std::vector<bool> released;
  int shown = 0;
};

TEST_F(IncomingRun, APendingRequestIsPromptedOnEveryRunWithThePairingCode) {
  const auto id = request(host_device.kavlud_id);
  run();
  run();
  auto prompts = events->events_to(kMainWindow);
  ASSERT_EQ(prompts.size(), 2U);
  EXPECT_EQ(prompts[0].first, "incoming-session");
  EXPECT_EQ(prompts[0].second["session_id"], id);
  EXPECT_EQ(prompts[0].second["initiator"]["kavlud_id"], viewer_device.kavlud_id);
  EXPECT_EQ(prompts[0].second["unattended"], false);
  EXPECT_EQ(prompts[0].second["pairing_code"], sessions::kHostCode);
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(host_state().incoming_attention.load());
  EXPECT_TRUE(copy(committed).empty());
  EXPECT_EQ(status_of(id), "pending");
}

TEST_F(IncomingRun, TheServicesUnattendedHashAcceptsOrRejectsWithoutAPrompt) {
  struct Case {
    const char* hash;
    const char* status;
    bool joined;
  };
  const Case cases[] = {{" digest-1 ", "active", true}, {"digest-2", "rejected", false}};
  for (const auto& c : cases) {
    const auto id = request(host_device.kavlud_id);
    service->with_state([&](test_service::ServiceState& s) {
      s.unattended_by_session[id] = c.hash;
      return 0;
    });
    run();
    EXPECT_EQ(status_of(id), c.status) << c.hash;
    EXPECT_EQ(shown, 0) << c.hash;
    EXPECT_EQ(events->count("incoming-session"), 0U);
    const auto joined = copy(committed);
    EXPECT_EQ(!joined.empty() && joined.back() == id, c.joined) << c.hash;
    service->with_state([&](test_service::ServiceState& s) {
      s.unattended_by_session.erase(id);
      s.sessions.at(id)["status"] = "ended";
      return 0;
    });
  }
  EXPECT_EQ(copy(ready), copy(committed));
  // The wrong password closes whatever prompt is open.
  auto sent = events->events_to(kMainWindow);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().first, "incoming-session-cleared");
  EXPECT_TRUE(sent.back().second.is_null());
}

TEST_F(IncomingRun, NothingIsPolledWhileThisDeviceViewsAnother) {
  (void)request(host_device.kavlud_id);
  runtime->block_on([](sessions::SessionRegistry& r) -> asio::awaitable<void> {
    *co_await r.active_role.lock() = "initiator";
    *co_await r.active_session_id.lock() = "viewing";
  }(host_registry()));
  service->clear_requests();
  run();
  EXPECT_EQ(polls(), 0U);
  EXPECT_EQ(events->total(), 0U);
}

TEST_F(IncomingRun, AnEmptyListClosesThePromptOnlyWhenNoSessionIsHeld) {
  run();
  ASSERT_EQ(events->events_to(kMainWindow).size(), 1U);
  EXPECT_EQ(events->events_to(kMainWindow)[0].first, "incoming-session-cleared");
  EXPECT_TRUE(events->events_to(kMainWindow)[0].second.is_null());
  EXPECT_FALSE(host_state().incoming_attention.load());

  hold("other", true);
  run();
  EXPECT_EQ(events->events_to(kMainWindow).size(), 1U);
}

TEST_F(IncomingRun, ALiveSessionIsJoinedAgainOnlyWhenThisDeviceAcceptedIt) {
  const auto id = request(host_device.kavlud_id);
  auto accepted = runtime->block_on(api::accept_session(host_client, id));
  ASSERT_TRUE(accepted) << accepted.error().text();
  set_status(id, "active");

  // Never accepted here: asked, not joined.
  run();
  EXPECT_EQ(events->count("incoming-session"), 0U);
  ASSERT_EQ(events->events_to(kMainWindow).size(), 1U);
  EXPECT_EQ(events->events_to(kMainWindow)[0].first, "incoming-session");
  EXPECT_TRUE(copy(committed).empty());

  runtime->block_on(run_env->acceptance->accepted->remember(*accepted));
  run();
  auto sent = events->events_to(kMainWindow);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].first, "incoming-session-cleared");
  EXPECT_EQ(sent[1].second, (nlohmann::json{{"session_id", id}}));
  EXPECT_EQ(copy(committed), std::vector<std::string>{id});
  EXPECT_EQ(copy(ready), std::vector<std::string>{id});
}

TEST_F(IncomingRun, AHeldSessionTakesTheServicesControlPermissionAndReleasesInputs) {
  const auto id = request(host_device.kavlud_id);
  set_status(id, "active");
  service->with_state([&](test_service::ServiceState& s) {
    s.sessions.at(id)["can_control"] = false;
    return 0;
  });
  hold(id, true);
  run();
  auto hosts = host_registry().host.try_lock();
  ASSERT_TRUE(hosts);
  const auto* entry = sessions::find_host_session(**hosts, id);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->can_control->load());
  EXPECT_FALSE(entry->session.can_control);
  EXPECT_EQ(released, std::vector<bool>{false});
  // Held and not superseded: nothing is announced or joined.
  EXPECT_EQ(events->total(), 0U);
  EXPECT_TRUE(copy(committed).empty());
}

// A loopback UDP listener that counts, on a thread of its own, the magic
// packets it receives.
class WakeListener {
 public:
  WakeListener() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    socket_.non_blocking(true);
    reader_ = std::thread([this] {
      std::array<std::uint8_t, 256> buffer{};
      while (!stop_.load()) {
        boost::system::error_code error;
        const std::size_t n = socket_.receive(asio::buffer(buffer), 0, error);
        if (error) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (n == wake_on_lan::kMagicPacketSize && buffer[0] == 0xFF && buffer[6] == 0x02) count_.fetch_add(1);
      }
    });
  }
  ~WakeListener() {
    stop_.store(true);
    reader_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t received() const { return count_.load(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::thread reader_;
};

TEST_F(IncomingRun, WakeRequestsAreServedCappedAndOncePerWindow) {
  WakeListener listener;
  run_env->wake.destination = asio::ip::address_v4::loopback();
  run_env->wake.ports = {listener.port(), listener.port()};
  run_env->wake.pass_pause = 1ms;
  // One request more than a poll serves; the first with more addresses than
  // a request may have, and one that is no address at all.
  auto queue = [&] {
    service->with_state([&](test_service::ServiceState& s) {
      auto& host = s.devices.at(host_device.id);
      for (std::size_t i = 0; i <= kMaxWakeRequestsPerPoll; ++i) {
        nlohmann::ordered_json macs = nlohmann::ordered_json::array();
        const std::size_t count = i == 0 ? wake_on_lan::kMaxReportedMacs + 2 : 1;
        for (std::size_t m = 0; m < count; ++m) macs.push_back(fmt::format("02:00:00:00:{:02x}:{:02x}", i, m));
        if (i == 1) macs.push_back("not a mac");
        host.wake_requests.push_back(nlohmann::ordered_json{
            {"id", "wake-" + std::to_string(i)},
            {"target_device_id", "device-asleep"},
            {"target_kavlud_id", "123456789"},
            {"mac_addresses", macs},
            {"expires_at", "2030-01-01T00:00:00Z"}});
      }
      return 0;
    });
  };
  queue();
  run();
  // Eight addresses of the first request and one of each of the other
  // fifteen served; three passes to two ports each.
  const std::size_t expected = (wake_on_lan::kMaxReportedMacs + kMaxWakeRequestsPerPoll - 1) * 3 * 2;
  EXPECT_TRUE(eventually([&] { return listener.received() >= expected; })) << listener.received();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listener.received(), expected);

  // The same requests again within the window: nothing more is sent.
  queue();
  run();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listener.received(), expected);
}

TEST(IncomingRunCaps, WakeRequestsOfOnePollAreCapped) {
  std::vector<records::WakeRequest> requests(kMaxWakeRequestsPerPoll + 3);
  for (auto& r : requests) r.mac_addresses.assign(wake_on_lan::kMaxReportedMacs + 5, "02:00:00:00:00:01");
  const auto capped = capped_wake_requests(std::move(requests));
  ASSERT_EQ(capped.size(), kMaxWakeRequestsPerPoll);
  for (const auto& r : capped) EXPECT_EQ(r.mac_addresses.size(), wake_on_lan::kMaxReportedMacs);
  EXPECT_TRUE(capped_wake_requests({}).empty());
}

}  // namespace
}  // namespace kavlud::acceptance
