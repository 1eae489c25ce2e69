#include "sessions/connect_rules.hpp"

#include "sessions/session_status.hpp"

#include <gtest/gtest.h>

namespace kavlud::sessions {
namespace {

records::RemoteSession session_to(std::string id, std::string target_device, std::string kavlud_id) {
  records::RemoteSession s;
  s.id = std::move(id);
  s.target_device_id = std::move(target_device);
  s.target.emplace();
  s.target->kavlud_id = std::move(kavlud_id);
  return s;
}

TEST(KavludIdRule, KeepsAsciiDigitsOnly) {
  struct Case {
    const char* typed;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {" 12a3456789 ", "123456789"},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"\xd9\xa1" "23456789", std::nullopt},  // an Arabic-Indic one does not count
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = validate_kavlud_id(c.typed);
    if (c.id) {
      EXPECT_EQ(id.value_or("?"), *c.id) << c.typed;
    } else {
      EXPECT_EQ(id.error(), "The Kavlud ID must contain 9 digits.") << c.typed;
    }
  }
  EXPECT_EQ(validate_one_time_password(" 12 34 56 ").value(), "123456");
  EXPECT_EQ(validate_one_time_password("12345").error(), "The one-time password must contain 6 digits.");
}

TEST(DuplicateTargets, ByTargetIdOrTargetDevice) {
  ViewerRegistry viewers;
  viewers.sessions.emplace("a", prepare_viewer_session_runtime(session_to("a", "dev-1", "111 222 333")));
  viewers.sessions.emplace("odd", prepare_viewer_session_runtime(session_to("odd", "dev-9", "1234567890")));

  EXPECT_TRUE(has_connection_to_target(viewers, "111222333"));
  EXPECT_FALSE(has_connection_to_target(viewers, "123456789")) << "a 10-digit target never blocks";

  struct Case {
    const char* name;
    records::RemoteSession session;
    bool duplicate;
  };
  const Case cases[] = {
      {"the stored session itself", session_to("a", "dev-1", "111222333"), false},
      {"same target ID", session_to("b", "dev-2", "111222333"), true},
      {"same device, other ID text", session_to("b", "dev-1", ""), true},
      {"another target", session_to("b", "dev-3", "444555666"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_duplicate_connection(viewers, c.session).has_value(), c.duplicate) << c.name;
  }
}

TEST(PeerTests, SasFollowsTheServiceRecordOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> platform;
    std::optional<std::string> hostname;
    std::string peer_name;
    bool sas_required;
    bool sas;
    bool web_or_mobile;
  };
  const Case cases[] = {
      {"desktop", "linux", "box", "Desk", true, true, false},
      {"web platform label", "WEB", std::nullopt, "x", true, true, true},
      {"web platform with blanks", " web ", std::nullopt, "x", true, true, true},
      {"web viewer name", "linux", std::nullopt, "My WEB VIEWER", true, true, true},
      {"special host name", std::nullopt, "DODUDOD", "x", true, true, true},
      {"service says no SAS", "linux", std::nullopt, "x", false, false, false},
  };
  for (const Case& c : cases) {
    records::RemoteSession s;
    s.sas_required = c.sas_required;
    s.initiator.emplace();
    s.initiator->platform = c.platform;
    s.initiator->hostname = c.hostname;
    s.initiator->name = c.peer_name;
    EXPECT_EQ(session_requires_sas(s), c.sas) << c.name;
    EXPECT_EQ(is_web_or_mobile_initiator(s), c.web_or_mobile) << c.name;
  }
}

TEST(PeerTests, NativeDesktopAndParallelOffer) {
  records::RemoteSession s;
  s.sas_required = true;
  s.target.emplace();
  s.initiator.emplace();
  struct Case {
    std::optional<std::string> platform;
    HandOff hand_off;
    PeerKind kind;
  };
  const Case cases[] = {
      {"linux", HandOff::no, {1, 0}},
      {"linux", HandOff::yes, {0, 1}},
      {"Linux", HandOff::no, {0, 1}},
      {"windows", HandOff::no, {1, 0}},
      {std::nullopt, HandOff::no, {0, 1}},
  };
  for (const Case& c : cases) {
    s.target->platform = c.platform;
    EXPECT_EQ(peer_is_native_desktop(s, "initiator", c.hand_off), c.kind) << c.platform.value_or("(none)");
  }
  EXPECT_EQ(peer_is_native_desktop(s, "viewer", HandOff::no), (PeerKind{0, 1}));

  s.target->platform = " Android ";
  EXPECT_FALSE(is_native_capable_peer(s));
  s.target->platform = "web";
  s.target->hostname = "browser-host";
  EXPECT_FALSE(is_native_capable_peer(s));
  s.target->hostname.reset();
  EXPECT_TRUE(is_native_capable_peer(s));
  s.target->platform = " macOS ";
  EXPECT_TRUE(peer_runs_windows_or_macos(s));
}

TEST(SessionEndMessages, ByEndReason) {
  struct Case {
    std::optional<std::string> reason;
    const char* message;
  };
  const Case cases[] = {
      {"host_capture_failed:portal", "The remote computer could not share its screen. Stage: portal."},
      {"host_capture_failed:", "The remote computer could not share its screen."},
      {"host_capture_failed_x", "The remote computer could not share its screen."},
      {"host_launch_failed:spawn",
       "The remote computer could not start background access. Check unattended access and try again. Stage: spawn."},
      {"wrong_password", "The remote computer's password is incorrect."},
      {std::nullopt, "The remote computer declined the connection."},
  };
  for (const Case& c : cases) EXPECT_EQ(session_end_message("ended", c.reason), c.message);
  EXPECT_EQ(terminal_session_error("rejected", std::nullopt),
            "KAVLUD_SESSION_TERMINAL:The remote computer declined the connection.");
}

TEST(ConnectAnswers, StatusKeysInOrderWithNulls) {
  records::RemoteSession s;
  s.status = "rejected";
  s.end_reason = "declined";
  EXPECT_EQ(connect_status_json(s).dump(),
            R"({"status":"rejected","connection_mode":null,"target_acknowledged":false,"target_accepted":false,)"
            R"("end_reason":"declined","started_at":null})");
  auto answer = session_role_to_json(s, "initiator");
  EXPECT_EQ(answer.begin().key(), "session");
  EXPECT_EQ(answer["role"], "initiator");
}

}  // namespace
}  // namespace kavlud::sessions
