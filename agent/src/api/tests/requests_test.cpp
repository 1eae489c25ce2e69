#include "api/endpoints.hpp"
#include "api/requests.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kavlud::api {
namespace {

TEST(RequestBodies, WrittenCompactlyInTheirOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  DeviceHeartbeat heartbeat{"Desk", std::nullopt, "1.2.3", "pk", {}, {}};
  DeviceHeartbeat full_heartbeat{"Desk", "desk.lan", "1.2.3", "pk", {{"r1", 12}, {"r2", std::nullopt}},
                                 {"aa:bb:cc:dd:ee:ff"}};
  const Case cases[] = {
      {to_json_body(DeviceRegistration{"Desk", "linux", std::nullopt, "1.2.3", "pk", "en"}),
       R"({"name":"Desk","platform":"linux","hostname":null,"agent_version":"1.2.3","public_key":"pk","language":"en"})"},
      {to_json_body(heartbeat),
       R"({"name":"Desk","agent_version":"1.2.3","public_key":"pk","relay_rtt_measurements":[],"wake_on_lan_macs":[]})"},
      {to_json_body(full_heartbeat),
       R"({"name":"Desk","hostname":"desk.lan","agent_version":"1.2.3","public_key":"pk",)"
       R"("relay_rtt_measurements":[{"relay_node_id":"r1","rtt_ms":12},{"relay_node_id":"r2","rtt_ms":null}],)"
       R"("wake_on_lan_macs":["aa:bb:cc:dd:ee:ff"]})"},
      {to_json_body(DeviceSettingsUpdate{}), "{}"},
      {to_json_body(DeviceSettingsUpdate{std::nullopt, std::nullopt, std::nullopt, false}),
       R"({"wake_on_lan_enabled":false})"},
      {to_json_body(DeviceSettingsUpdate{"N", true, "pw", true}),
       R"({"name":"N","unattended_enabled":true,"unattended_password":"pw","wake_on_lan_enabled":true})"},
      {language_update_body("sr"), R"({"language":"sr"})"},
      {to_json_body(DeviceStatusQuery{}), R"({"kavlud_ids":[]})"},
      {to_json_body(DeviceStatusQuery{{"123456789", "987654321"}}), R"({"kavlud_ids":["123456789","987654321"]})"},
      {to_json_body(IdentityRotationRequest{4294967295u, "npk", "os", "ns"}),
       R"({"current_key_version":4294967295,"new_public_key":"npk","old_key_signature":"os","new_key_signature":"ns"})"},
      {to_json_body(RecoveryChallengeRequest{"dev-1"}), R"({"device_id":"dev-1"})"},
      {to_json_body(RecoveryTokenRequest{"dev-1", "ch", "sig"}),
       R"({"device_id":"dev-1","challenge":"ch","signature":"sig"})"},
      {to_json_body(SessionCreateRequest{"123456789"}), R"({"target_kavlud_id":"123456789"})"},
      {to_json_body(SessionAuthorization{}), "{}"},
      {to_json_body(SessionAuthorization{"111222", "pw"}), R"({"pairing_code":"111222","unattended_password":"pw"})"},
      {to_json_body(SessionStatusUpdate{"active", std::nullopt, std::nullopt}), R"({"status":"active"})"},
      {to_json_body(SessionStatusUpdate{"ended", "relay", "user_hangup"}),
       R"({"status":"ended","connection_mode":"relay","end_reason":"user_hangup"})"},
      {to_json_body(SessionEndRequest{"cancelled_by_user"}), R"({"reason":"cancelled_by_user"})"},
      {to_json_body(SessionControlUpdate{false}), R"({"can_control":false})"},
      {to_json_body(SessionReconnectRequest{}), R"({"ensure_relay":true})"},
      {to_json_body(SessionTrafficReport{10, 20, std::nullopt}), R"({"sent_bytes":10,"received_bytes":20})"},
      {to_json_body(SessionTrafficReport{18446744073709551615u, 0, 1500}),
       R"({"sent_bytes":18446744073709551615,"received_bytes":0,"time_to_first_video_ms":1500})"},
      {to_json_body(SessionRecoverRequest{}), "{}"},
      {to_json_body(SessionRecoverRequest{"s-1", std::nullopt}), R"({"exclude_session_id":"s-1"})"},
      // Escaping: quotation mark, reverse solidus, control characters,
      // solidus and non-ASCII as they are.
      {to_json_body(SessionEndRequest{"a\"b\\c\n\x01/\xC3\xA9"}), "{\"reason\":\"a\\\"b\\\\c\\n\\u0001/\xC3\xA9\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(PollValue, FreshVersionFourUuidWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string poll = new_poll_value();
    ASSERT_EQ(poll.size(), 32u);
    EXPECT_EQ(poll.find_first_not_of("0123456789abcdef"), std::string::npos) << poll;
    EXPECT_EQ(poll[12], '4') << poll;
    EXPECT_NE(std::string("89ab").find(poll[16]), std::string::npos) << poll;
    seen.insert(poll);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kavlud::api
