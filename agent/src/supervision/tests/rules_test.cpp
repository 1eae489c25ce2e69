// The rule tables of supervision: status classes and end texts, capture
// failure classes, report time stamps, the diagnostics queue file and the
// permanent refusals.

#include "supervision/reports.hpp"
#include "supervision/teardown.hpp"

#include "app_state/app_state.hpp"
#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "sessions/session_refresh.hpp"
#include "sessions/session_status.hpp"

#include <gtest/gtest.h>

namespace kavlud::supervision {
namespace {

using namespace std::chrono_literals;

TEST(StatusRules, ClassesAreExactWords) {
  struct Case {
    const char* status;
    bool live;
    bool terminal;
  };
  for (const Case& c : {Case{"active", true, false}, Case{"signaling", true, false}, Case{"connecting", true, false},
                        Case{"pending", false, false}, Case{"Active", false, false}, Case{"ended", false, true},
                        Case{"failed", false, true}, Case{"rejected", false, true}, Case{"cancelled", false, true},
                        Case{"superseded", false, true}, Case{"", false, false}}) {
    EXPECT_EQ(sessions::is_live_session_status(c.status), c.live) << c.status;
    EXPECT_EQ(sessions::is_terminal_session_status(c.status), c.terminal) << c.status;
  }
}

TEST(StatusRules, EndMessagesFollowTheReason) {
  const std::string screen = "The remote computer could not share its screen.";
  const std::string launch =
      "The remote computer could not start background access. Check unattended access and try again.";
  const std::string declined = "The remote computer declined the connection.";
  struct Case {
    std::optional<std::string> reason;
    std::string message;
  };
  const std::vector<Case> cases{
      {"host_capture_failed:pipewire", "The remote computer could not share its screen. Stage: pipewire."},
      {"host_capture_failed:", screen},
      {"host_capture_failed", screen},
      {"host_capture_failedx", screen},
      {"host_launch_failed:portal:start:2", launch.substr(0, launch.size()) + " Stage: portal:start:2."},
      {"host_launch_failed", launch},
      {"wrong_password", "The remote computer's password is incorrect."},
      {"user_declined", declined},
      {"user_closed", declined},
      {"cancelled", declined},
      {"connection_timeout", declined},
      {std::nullopt, declined},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessions::session_end_message("failed", c.reason), c.message) << c.reason.value_or("(none)");
  }
  EXPECT_EQ(sessions::terminal_session_error("rejected", std::string("wrong_password")),
            "KAVLUD_SESSION_TERMINAL:The remote computer's password is incorrect.");
}

TEST(StatusRules, CaptureFailureClasses) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c : {Case{"ConnectToEIS did not respond", "host_capture_failed:input"},
                        Case{"PipeWire stream error", "host_capture_failed:pipewire"},
                        Case{"pipewire gave up waiting for EIS", "host_capture_failed:input"},
                        Case{"", "host_capture_failed"}, Case{"xcb_shm_attach failed", "host_capture_failed"}}) {
    EXPECT_EQ(classify_capture_failure(c.text), c.reason) << c.text;
  }
}

TEST(ReportTimes, FractionsUseTheFewestDigits) {
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));  // 2026-01-01
  struct Case {
    std::chrono::nanoseconds past;
    const char* rfc3339;
    const char* at;
  };
  for (const Case& c : {Case{0ns, "2026-01-01T00:00:00+00:00", "00:00:00.000"},
                        Case{120ms, "2026-01-01T00:00:00.120+00:00", "00:00:00.120"},
                        Case{120'500us, "2026-01-01T00:00:00.120500+00:00", "00:00:00.120"},
                        Case{1ns, "2026-01-01T00:00:00.000000001+00:00", "00:00:00.000"},
                        Case{3723s + 5ms, "2026-01-01T01:02:03.005+00:00", "01:02:03.005"}}) {
    const auto at = whole + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.past);
    EXPECT_EQ(rfc3339_utc(at), c.rfc3339);
    EXPECT_EQ(time_of_day_utc(at), c.at);
  }
}

PendingDebugReport report_of(std::string id, bool fallback = false) {
  PendingDebugReport report;
  report.session_id = std::move(id);
  report.protocol = nlohmann::json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}};
  report.metrics = nlohmann::json::object();
  report.collected_at = "2026-01-01T00:00:00+00:00";
  report.agent_version = "0.1.0";
  report.fallback = fallback;
  return report;
}

TEST(DiagnosticsQueueFile, WritesTheLayoutAndReadsItBack) {
  EXPECT_EQ(diagnostics_queue_text({}), "[]");
  const std::vector<PendingDebugReport> reports{report_of("s1", true), report_of("s2")};
  const std::string text = diagnostics_queue_text(reports);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"session_id\": \"s1\"")) << text;
  EXPECT_NE(text.find("\"alpha\": {\n        \"a\": 1,\n        \"b\": 2\n      },\n      \"zeta\": 1"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("\"collected_at\""), text.find("\"agent_version\""));
  EXPECT_LT(text.find("\"agent_version\""), text.find("\"fallback\""));
  EXPECT_NE(text.back(), '\n');
  auto read = read_diagnostics_queue_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, reports);
}

TEST(DiagnosticsQueueFile, ReadingRules) {
  const std::string ok =
      R"({"session_id":"a","protocol":null,"metrics":[],"collected_at":"t","agent_version":"0.1.0","x":1})";
  auto read = read_diagnostics_queue_text("[" + ok + "]");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE((*read)[0].fallback);
  EXPECT_TRUE((*read)[0].protocol.is_null());

  struct Case {
    std::string text;
    const char* names;
  };
  const std::vector<Case> refused{
      {R"([{"session_id":"a","protocol":1,"metrics":1,"agent_version":"v"}])", "collected_at"},
      {R"([{"session_id":"a","session_id":"b","protocol":1,"metrics":1,"collected_at":"t","agent_version":"v"}])",
       "session_id"},
      {R"(["text"])", "struct PendingDebugReport"},
      {R"([null])", "struct PendingDebugReport"},
      {R"({"session_id":"a"})", "sequence"},
  };
  for (const Case& c : refused) {
    auto bad = read_diagnostics_queue_text(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().find(c.names), std::string::npos) << bad.error();
  }
}

TEST(DiagnosticsQueueFile, DeliveryBodyHasNoSessionId) {
  const auto body = debug_report_body(report_of("s1"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "collected_at", "fallback", "metrics", "protocol"}));
}

TEST(DebugReportDelivery, PermanentRefusals) {
  struct Case {
    std::uint16_t status;
    bool permanent;
  };
  for (const Case& c : {Case{400, true}, Case{404, true}, Case{413, true}, Case{422, true}, Case{401, false},
                        Case{408, false}, Case{429, false}, Case{500, false}, Case{503, false}}) {
    EXPECT_EQ(is_permanent_report_refusal(api::ApiError::api(c.status, "no", std::nullopt)), c.permanent) << c.status;
  }
  EXPECT_FALSE(is_permanent_report_refusal(api::ApiError::network("down")));
}


// ---- Folding a fresh record into the local session ----

namespace refresh {

namespace asio = boost::asio;

struct Fixture {
  Runtime runtime{RuntimeOptions{1, 1}};
  sessions::SessionRegistry registry;
  WatchReceiver<bool> stop_seen;
  std::vector<bool> releases;

  records::RemoteSession record(std::uint64_t epoch, bool can_control) {
    records::RemoteSession s;
    s.id = "s1";
    s.status = "active";
    s.signaling.url = "wss://127.0.0.1/ws";
    s.signaling.channel_id = "chan";
    s.signaling.epoch = epoch;
    s.can_control = can_control;
    return s;
  }

  void host(const records::RemoteSession& s) {
    auto entry = sessions::prepare_target_session_runtime(s);
    auto [stop_tx, stop_rx] = make_watch(false);
    auto [out_tx, out_rx] = make_channel<std::string>(4);
    entry.signaling.emplace();
    entry.signaling->stop = std::move(stop_tx);
    entry.signaling->outgoing = std::move(out_tx);
    stop_seen = std::move(stop_rx);
    runtime.block_on([](sessions::SessionRegistry& r, sessions::HostSessionEntry e) -> asio::awaitable<void> {
      auto hosts = co_await r.host.lock();
      sessions::build_target_session_state(*hosts, std::move(e));
    }(registry, std::move(entry)));
  }

  std::expected<void, std::string> refresh(const records::RemoteSession& fresh, std::string role = "target") {
    sessions::ReleaseAllInputs release = [this](input::InputSession*, bool allowed) { releases.push_back(allowed); };
    return runtime.block_on(sessions::refresh_host_session_record(registry, "s1", std::move(role), fresh, release));
  }

  bool has_signaling() {
    return runtime.block_on([](sessions::SessionRegistry& r) -> asio::awaitable<bool> {
      auto hosts = co_await r.host.lock();
      co_return hosts->at("s1").signaling.has_value();
    }(registry));
  }
};

TEST(RefreshSessionRecord, OnlySignalingDetailsStopTheConnection) {
  Fixture f;
  f.host(f.record(1, true));
  auto other_fields = f.record(1, true);
  other_fields.status = "signaling";
  other_fields.signaling.protocol_version = 9;
  ASSERT_TRUE(f.refresh(other_fields));
  EXPECT_TRUE(f.has_signaling());
  EXPECT_FALSE(f.stop_seen.get());
  ASSERT_TRUE(f.refresh(f.record(2, true)));
  EXPECT_FALSE(f.has_signaling());
  EXPECT_TRUE(f.stop_seen.get() || f.stop_seen.is_closed());
  EXPECT_TRUE(f.releases.empty());
}

TEST(RefreshSessionRecord, AWithdrawnControlReleasesInputs) {
  Fixture f;
  f.host(f.record(1, true));
  ASSERT_TRUE(f.refresh(f.record(1, false)));
  EXPECT_EQ(f.releases, std::vector<bool>{false});
  // A record granting control again does not override the host's revoke.
  ASSERT_TRUE(f.refresh(f.record(1, true)));
  EXPECT_EQ(f.releases.size(), 1u);
}

TEST(RefreshSessionRecord, MissingEntriesAndSupersededStarts) {
  Fixture f;
  EXPECT_EQ(f.refresh(f.record(1, true)).error(), "No active session");
  f.host(f.record(1, true));
  EXPECT_EQ(f.refresh(f.record(1, true), "initiator").error(), "No active session");
  EXPECT_TRUE(f.runtime.block_on(sessions::check_transport_superseded(f.registry, "unknown")));
  f.runtime.block_on([](sessions::SessionRegistry& r) -> asio::awaitable<void> {
    auto hosts = co_await r.host.lock();
    hosts->at("s1").superseded = true;
  }(f.registry));
  EXPECT_EQ(f.refresh(f.record(2, true)).error(), "host_transport_superseded");
  EXPECT_TRUE(f.has_signaling()) << "nothing changes for a replaced start";
}

TEST(SessionMetricsCommand, PicksTheEntryAndNeverWaits) {
  Runtime runtime{RuntimeOptions{1, 1}};
  auto state = std::make_shared<app_state::AppState>(config::AppConfig{}, config::ConfigStore(std::nullopt), nullptr);
  auto sessions_env = std::make_shared<sessions::SessionEnvironment>();
  sessions_env->state = state;
  SupervisionEnvironment env;
  env.sessions = sessions_env;
  env.hooks.capture_frame_rate_level = [] { return 2u; };
  env.hooks.active_viewer_session_id = [] { return std::optional<std::string>("shown"); };
  env.hooks.last_native_paint_ms = [] { return std::optional<std::uint64_t>(metrics::wall_clock_ms()); };
  sessions::SessionRegistry& registry = state->sessions;
  records::RemoteSession both;
  both.id = "both";
  runtime.block_on([](sessions::SessionRegistry& r, records::RemoteSession s) -> asio::awaitable<void> {
    {
      auto hosts = co_await r.host.lock();
      auto entry = sessions::prepare_target_session_runtime(s);
      entry.metrics.session->current.tile_batches_sent = 3;
      sessions::build_target_session_state(*hosts, std::move(entry));
    }
    auto viewers = co_await r.viewer.lock();
    auto entry = sessions::prepare_viewer_session_runtime(s);
    entry.metrics.session->current.tile_batches_sent = 5;
    viewers->sessions.emplace(s.id, std::move(entry));
  }(registry, both));
  registry.app.metrics.session->current.tile_batches_sent = 7;

  EXPECT_EQ(get_session_metrics(env, std::string("both"))["tile_batches_sent"], 3);
  EXPECT_EQ(get_session_metrics(env, std::string("both"))["capture_fps_target"], 15);
  EXPECT_FALSE(get_session_metrics(env, std::string("both")).contains("last_presented_age_ms"));
  {
    auto held = registry.host.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(get_session_metrics(env, std::string("both"))["tile_batches_sent"], 5);
    auto held_viewers = registry.viewer.try_lock();
    EXPECT_EQ(get_session_metrics(env, std::string("both"))["tile_batches_sent"], 7);
  }
  EXPECT_EQ(get_session_metrics(env, std::string("nobody"))["tile_batches_sent"], 7);
  EXPECT_TRUE(get_session_metrics(env, std::string("shown")).contains("last_presented_age_ms"));
  EXPECT_TRUE(get_session_metrics(env, std::nullopt).contains("last_presented_age_ms"));
}

}  // namespace refresh

}  // namespace
}  // namespace kavlud::supervision
