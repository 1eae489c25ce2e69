// The rule tables of supervision: status classes and end texts, capture
// failure classes, report time stamps, the diagnostics queue file and the
// permanent refusals.

#include "supervision/reports.hpp"
#include "supervision/teardown.hpp"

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

}  // namespace
}  // namespace kavlud::supervision
