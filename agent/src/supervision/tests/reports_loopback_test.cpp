// Traffic reports and the diagnostics queue against the local test service:
// what is sent, what stays queued, and two processes sharing one file.

#include "supervision/reports.hpp"

#include "common/tests/test_time.hpp"
#include "common/user_files.hpp"
#include "sessions/tests/two_agents_fixture.hpp"

#include <atomic>
#include <thread>

namespace kavlud::supervision {
namespace {

using namespace std::chrono_literals;
using sessions::eventually;

class Reports : public sessions::TwoAgents {
 protected:
  void SetUp() override {
    TwoAgents::SetUp();
    file = lock_dir / "config" / "debug-reports.json";
    ours = make_env(env->state);
    set_sharing(*env->state, true);
  }

  std::shared_ptr<SupervisionEnvironment> make_env(std::shared_ptr<app_state::AppState> state) {
    auto sessions_env = std::make_shared<sessions::SessionEnvironment>();
    sessions_env->state = std::move(state);
    auto made = std::make_shared<SupervisionEnvironment>();
    made->sessions = sessions_env;
    const std::filesystem::path path = file;
    made->debug_reports_path = [path] { return std::optional<std::filesystem::path>(path); };
    return made;
  }

  void set_sharing(app_state::AppState& state, bool on) {
    runtime->block_on([](app_state::AppState& s, bool value) -> boost::asio::awaitable<void> {
      auto config = co_await s.config.lock();
      config->debug_report_sharing_enabled = value;
    }(state, on));
  }

  static PendingDebugReport report(std::string id, std::string stamp = "2026-01-01T00:00:00+00:00") {
    PendingDebugReport r;
    r.session_id = std::move(id);
    r.protocol = nlohmann::json{{"entries", nlohmann::json::array()}};
    r.metrics = nlohmann::json::object();
    r.collected_at = std::move(stamp);
    r.agent_version = "0.1.0";
    return r;
  }

  std::vector<std::string> queued_ids(SupervisionEnvironment& e) {
    return runtime->block_on([](app_state::AppState& s) -> boost::asio::awaitable<std::vector<std::string>> {
      auto queue = co_await s.diagnostics_queue.lock();
      std::vector<std::string> ids;
      for (const auto& record : *queue) ids.push_back(record["session_id"].get<std::string>());
      co_return ids;
    }(*e.sessions->state));
  }

  std::vector<std::string> file_ids() {
    auto text = read_file_bounded(file, 1 << 24);
    if (!text) return {};
    auto read = read_diagnostics_queue_text(*text);
    EXPECT_TRUE(read) << read.error();
    std::vector<std::string> ids;
    if (read)
      for (const auto& r : *read) ids.push_back(r.session_id);
    return ids;
  }

  std::vector<std::string> delivered() {
    std::vector<std::string> ids;
    for (const auto& r : service->requests())
      if (r.method == "POST" && r.path.ends_with("/debug-reports")) ids.push_back(r.path);
    return ids;
  }

  void queue(SupervisionEnvironment& e, PendingDebugReport r) {
    auto queued = runtime->block_on(queue_debug_report(e, std::move(r)));
    ASSERT_TRUE(queued) << queued.error();
  }

  std::filesystem::path file;
  std::shared_ptr<SupervisionEnvironment> ours;
};

TEST_F(Reports, TrafficBodiesAndFailures) {
  auto pair = sessions::make_metrics_pair(false);
  pair.traffic->add_transport_bytes_sent(1200);
  pair.traffic->add_transport_bytes_received(34);
  const std::string id = request(host_device.kavlud_id);
  service->clear_requests();
  auto sent = runtime->block_on(report_session_traffic(*ours, id, pair));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(service->requests().size(), 1u);
  EXPECT_EQ(service->requests()[0].body, R"({"sent_bytes":1200,"received_bytes":34})");

  // A 2xx answer that is not a session record is a failure.
  service->script("POST", "/api/sessions/*/traffic", test_service::Answer{200, {}, "[]"}, 1);
  auto odd = runtime->block_on(report_session_traffic(*ours, id, pair));
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("network error: ")) << odd.error();

  // Without a usable token nothing is sent.
  runtime->block_on([](app_state::AppState& s) -> boost::asio::awaitable<void> {
    auto config = co_await s.config.lock();
    config->token = " ";
  }(*env->state));
  service->clear_requests();
  EXPECT_TRUE(runtime->block_on(report_session_traffic(*ours, id, pair)));
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(Reports, SubmitFollowsTheSharingSetting) {
  set_sharing(*env->state, false);
  auto off = runtime->block_on(submit_session_debug_report(ours, "s1", nlohmann::json::object(), {}));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->is_null());
  EXPECT_FALSE(std::filesystem::exists(file));

  set_sharing(*env->state, true);
  const nlohmann::json huge = std::string(kMaxPageReportBytes, 'x');
  auto refused = runtime->block_on(submit_session_debug_report(ours, "s1", huge, {}));
  EXPECT_FALSE(refused);

  const std::string id = request(host_device.kavlud_id);
  service->clear_requests();
  auto on = runtime->block_on(submit_session_debug_report(ours, id, nlohmann::json{{"b", 1}, {"a", 2}}, {}));
  ASSERT_TRUE(on) << on.error();
  ASSERT_EQ(delivered().size(), 1u);
  const std::string body = service->requests()[0].body;
  EXPECT_TRUE(body.starts_with(R"({"agent_version":"0.1.0","collected_at":")")) << body;
  EXPECT_TRUE(body.ends_with(R"("fallback":false,"metrics":null,"protocol":{"a":2,"b":1}})")) << body;
  EXPECT_TRUE(queued_ids(*ours).empty());
  EXPECT_TRUE(file_ids().empty());
}

TEST_F(Reports, DeliveryStopsAtATransientFailureAndDropsPermanentRefusals) {
  for (const char* id : {"s1", "s2", "s3", "s4"}) queue(*ours, report(id));
  service->script("POST", "/api/sessions/s2/debug-reports", test_service::Answer{404, {}, R"({"message":"gone"})"},
                  1);
  service->script("POST", "/api/sessions/s3/debug-reports", test_service::Answer{503, {}, R"({"message":"busy"})"},
                  1);
  service->script("POST", "/api/sessions/*/debug-reports", test_service::Answer{201, {}, "{}"}, -1);
  auto pass = runtime->block_on(post_debug_report(*ours));
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "session s3: busy");
  EXPECT_EQ(queued_ids(*ours), (std::vector<std::string>{"s3", "s4"}));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"s3", "s4"}));

  auto next = runtime->block_on(post_debug_report(*ours));
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(queued_ids(*ours).empty());
  EXPECT_EQ(read_file_bounded(file, 64).value(), "[]");
  service->clear_scripts();
}

TEST_F(Reports, QueueReplacesInPlaceAndKeepsTheNewest100) {
  queue(*ours, report("a"));
  queue(*ours, report("b"));
  queue(*ours, report("a", "2026-01-02T00:00:00+00:00"));
  EXPECT_EQ(queued_ids(*ours), (std::vector<std::string>{"a", "b"}));
  for (int i = 0; i < 99; ++i) queue(*ours, report("n" + std::to_string(i)));
  const auto ids = queued_ids(*ours);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "b");
  EXPECT_EQ(ids.back(), "n98");
  EXPECT_EQ(file_ids(), ids);
}

TEST_F(Reports, ANewerReportQueuedDuringDeliveryStays) {
  const std::string id = request(host_device.kavlud_id);
  queue(*ours, report(id, "2026-01-01T00:00:00+00:00"));
  service->script("POST", "/api/sessions/*/debug-reports", test_service::Answer{201, {}, "{}", 1000ms}, 1);
  // The newer report comes once the service holds the delivery (it answers
  // a second later).
  std::jthread newer([&] {
    EXPECT_TRUE(kavlud::testing::eventually_within([&] {
      for (const auto& r : service->requests())
        if (r.method == "POST" && r.path.ends_with("/debug-reports")) return true;
      return false;
    }));
    queue(*ours, report(id, "2026-01-01T00:00:01+00:00"));
  });
  auto pass = runtime->block_on(post_debug_report(*ours));
  newer.join();
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(queued_ids(*ours), std::vector<std::string>{id});
  EXPECT_EQ(file_ids(), std::vector<std::string>{id});
}

TEST_F(Reports, TwoProcessesShareTheFile) {
  // A second agent process of the same user: its own state, the same file.
  config::AppConfig other_config;
  other_config.api_url = service->base_url();
  auto other_state =
      std::make_shared<app_state::AppState>(std::move(other_config), config::ConfigStore(std::nullopt), nullptr);
  auto other = make_env(other_state);
  const std::string mine = request(host_device.kavlud_id);
  queue(*ours, report(mine));
  queue(*other, report("theirs"));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{mine, "theirs"}));
  // Delivering ours leaves theirs in the file (and now in our list too).
  service->script("POST", "/api/sessions/theirs/debug-reports", test_service::Answer{503, {}, "{}"}, -1);
  auto pass = runtime->block_on(post_debug_report(*ours));
  EXPECT_TRUE(pass) << pass.error();
  EXPECT_EQ(file_ids(), std::vector<std::string>{"theirs"});
  // The other process writes again: what we delivered does not come back.
  queue(*other, report("theirs", "2026-01-03T00:00:00+00:00"));
  EXPECT_EQ(file_ids(), std::vector<std::string>{"theirs"});
  service->clear_scripts();

  // The start-up read gives the file's records; a damaged file none.
  EXPECT_EQ(load_diagnostics_queue(file).size(), 1u);
  ASSERT_TRUE(write_file_atomic(file, R"([{"session_id":"x"}])"));
  EXPECT_TRUE(load_diagnostics_queue(file).empty());
}

TEST_F(Reports, TurningSharingOffClearsTheFileInTurnWithAnotherWriter) {
  queue(*ours, report("first"));
  ASSERT_EQ(file_ids(), std::vector<std::string>{"first"});
  // Another process's queue write is half-way: it has read the file and
  // writes back what it read. The clear waits for it instead of landing in
  // between and being overwritten.
  std::atomic<bool> inside{false};
  std::atomic<bool> cleared{false};
  std::thread writer([&] {
    auto written = update_file_locked(
        file, 1 << 24, [&](const std::expected<std::string, ReadError>& current) -> std::expected<std::string, std::string> {
          inside = true;
          (void)eventually([&] { return cleared.load(); }, 500ms);
          if (!current) return std::unexpected(std::string("unreadable"));
          return *current;
        });
    EXPECT_TRUE(written) << written.error();
  });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  auto clear = clear_diagnostics_queue_file(file);
  cleared = true;
  writer.join();
  ASSERT_TRUE(clear) << clear.error();
  EXPECT_TRUE(file_ids().empty()) << "the clear came last";

  // Our list still holds the record the file had: the next write keeps it out.
  queue(*ours, report("later"));
  EXPECT_EQ(file_ids(), std::vector<std::string>{"later"});
  EXPECT_TRUE(clear_diagnostics_queue_file(std::nullopt));
}

}  // namespace
}  // namespace kavlud::supervision
