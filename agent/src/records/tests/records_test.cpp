#include "records/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::records {
namespace {

using ::testing::HasSubstr;

// One table row: a body and what reading it must give. An empty `error`
// means the body is accepted.
struct Case {
  std::string body;
  std::string error;
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto result = parse_record<T>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.body << "\n  -> " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.body;
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.body;
    }
  }
}

// Reads a record that only appears nested, through the generic reader.
template <class T>
std::expected<T, std::string> read_nested(std::string_view text) {
  return json::read_text<T>(text, 1 << 20);
}

// ---- Relay candidates ----

constexpr std::string_view kCandidate =
    R"({"id":"r1","name":"Relay 1","region":"eu","tcp_host":"relay.example","tcp_port":443,"tcp_tls":true})";

std::string candidate_with_port(std::string_view port) {
  return R"({"id":"r1","name":"Relay 1","region":"eu","tcp_host":"h","tcp_port":)" + std::string(port) +
         R"(,"tcp_tls":false})";
}

TEST(RelayCandidateRecord, EveryFieldIsRequiredAndThePortIsSixteenBits) {
  std::vector<Case> cases = {
      {std::string(kCandidate), ""},
      {candidate_with_port("0"), ""},
      {candidate_with_port("65535"), ""},
      {candidate_with_port("65536"), "invalid value: integer `65536`"},
      {candidate_with_port("-1"), "invalid value: integer `-1`"},
      {candidate_with_port("443.5"), "invalid type: floating point"},
      {candidate_with_port("\"443\""), "invalid type: string"},
      {candidate_with_port("null"), "invalid type: null"},
      {R"({"id":"r1","name":"n","region":null,"tcp_host":"h","tcp_port":1,"tcp_tls":true})", "invalid type: null"},
      {R"({})", "missing field `id`"},
      {R"({"id":"r1","name":"n","region":"e","tcp_host":"h","tcp_port":1})", "missing field `tcp_tls`"},
      {R"({"id":"r1","id":"r2","name":"n","region":"e","tcp_host":"h","tcp_port":1,"tcp_tls":true})",
       "duplicate field `id`"},
      {R"(["r1","n","e","h",1,true])", ""},
      {R"(["r1","n","e","h",1])", "invalid length 5, expected struct RelayCandidate with 6 elements"},
      {R"(["r1","n","e","h",1,true,"x"])", "expected struct RelayCandidate with 6 elements"},
      {R"("r1")", "expected struct RelayCandidate"},
  };
  for (const Case& c : cases) {
    auto result = read_nested<RelayCandidate>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.body << "\n  -> " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.body;
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.body;
    }
  }
}

TEST(RelayCandidateRecord, UnknownKeysOfAnyValueAreSkippedAndTheArrayFormReadsTheSame) {
  const auto plain = read_nested<RelayCandidate>(kCandidate);
  ASSERT_TRUE(plain.has_value());
  for (std::string_view extra : {R"("x")", R"({"a":[1,{"b":null}]})", "[1,2]", "null", "-0.5"}) {
    std::string body(kCandidate);
    body.insert(1, R"("extra":)" + std::string(extra) + ",");
    auto with_extra = read_nested<RelayCandidate>(body);
    ASSERT_TRUE(with_extra.has_value()) << body;
    EXPECT_EQ(*with_extra, *plain);
  }
  auto array = read_nested<RelayCandidate>(R"(["r1","Relay 1","eu","relay.example",443,true])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, *plain);
}

// ---- Pairing code and recovery challenge answers ----

TEST(PairingCodeInfoRecord, EitherKeyFillsEachFieldButNotBoth) {
  expect_cases<PairingCodeInfo>({
      {R"({"code":"123456","expires_at":"t"})", ""},
      {R"({"pairing_code":"123456","pairing_code_expires_at":"t"})", ""},
      {R"({"expires_at":"t","pairing_code":"123456"})", ""},
      {R"({"code":"1","pairing_code":"2","expires_at":"t"})", "duplicate field `code`"},
      {R"({"code":"1","expires_at":"t","pairing_code_expires_at":"u"})", "duplicate field `expires_at`"},
      {R"({})", "missing field `code`"},
      {R"({"code":null,"expires_at":"t"})", "invalid type: null"},
      {R"(["1"])", "invalid length 1, expected struct PairingCodeInfo with 2 elements"},
      {"{\"code\":\"1\",\"expires_at\":\"t\"}\n", ""},
      {R"({"code":"1","expires_at":"t"} {})", "trailing characters"},
      {R"({"code":"1","expires_at":"t"}x)", "trailing characters"},
  });
  auto aliased = parse_record<PairingCodeInfo>(R"({"pairing_code_expires_at":"t","pairing_code":"654321"})");
  ASSERT_TRUE(aliased.has_value());
  EXPECT_EQ(aliased->code, "654321");
  EXPECT_EQ(aliased->expires_at, "t");
}

TEST(RecoveryChallengeRecord, BothFieldsAreRequired) {
  expect_cases<DeviceIdentityRecoveryChallenge>({
      {R"({"challenge":"c","expires_at":"t","other":1})", ""},
      {R"({"challenge":"c"})", "missing field `expires_at`"},
      {R"({"challenge":null,"expires_at":"t"})", "invalid type: null"},
      {R"(["c"])", "struct DeviceIdentityRecoveryChallenge with 2 elements"},
      {R"({"challenge":"c","expires_at":"t"}])", "trailing characters"},
  });
}

TEST(RelayRttMeasurementRecord, AMissingMeasurementIsWrittenAsNull) {
  const std::vector<RelayRttMeasurement> measurements = {{"r1", std::nullopt}, {"r2", 1u}, {"r3", 60000u}};
  EXPECT_EQ(json::dump_compact(to_ordered_json(measurements)),
            R"([{"relay_node_id":"r1","rtt_ms":null},{"relay_node_id":"r2","rtt_ms":1},)"
            R"({"relay_node_id":"r3","rtt_ms":60000}])");
  EXPECT_EQ(json::dump_compact(to_ordered_json(std::vector<RelayRttMeasurement>{})), "[]");
}

// ---- Device records ----

constexpr std::string_view kMinimalDevice =
    R"({"id":"dev","kavlud_id":"123456789","identity_key_version":3,"name":"Desk","platform":"linux"})";

std::string device_with(std::string_view extra) {
  std::string body(kMinimalDevice);
  body.insert(body.size() - 1, "," + std::string(extra));
  return body;
}

Device full_device() {
  Device d;
  d.id = "dev-1";
  d.language = "de";
  d.kavlud_id = "123456789";
  d.identity_key_version = 4294967295u;
  d.name = "Desk \"A\"\nline";
  d.platform = "linux";
  d.hostname = "host";
  d.agent_version = std::nullopt;
  d.last_seen_at = "2026-01-01T00:00:00Z";
  d.unattended_enabled = true;
  d.wake_on_lan_enabled = false;
  d.wake_on_lan_available = true;
  d.wake_on_lan_capable = false;
  d.created_at = std::nullopt;
  d.pairing_code = "123456";
  d.pairing_code_expires_at = std::nullopt;
  d.relay_candidates = {{"r1", "One", "eu", "a.example", 443, true},
                        {"r2", "Two", "us", "b.example", 0, false},
                        {"r3", "Three", "ap", "c.example", 65535, true}};
  return d;
}

TEST(DeviceRecord, DefaultsNullsAndRanges) {
  auto minimal = parse_record<Device>(kMinimalDevice);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->unattended_enabled || minimal->wake_on_lan_enabled || minimal->wake_on_lan_available ||
               minimal->wake_on_lan_capable);
  EXPECT_TRUE(minimal->relay_candidates.empty());
  EXPECT_FALSE(minimal->language || minimal->hostname || minimal->pairing_code);

  expect_cases<Device>({
      {device_with(R"("hostname":null,"language":null,"pairing_code":null)"), ""},
      {device_with(R"("unattended_enabled":null)"), "invalid type: null, expected a boolean"},
      {device_with(R"("relay_candidates":null)"), "invalid type: null, expected a list"},
      {device_with(R"("relay_candidates":[{"id":"r"}])"), "missing field `name`"},
      {R"({"id":"d","kavlud_id":"k","identity_key_version":4294967295,"name":"n","platform":"p"})", ""},
      {R"({"id":"d","kavlud_id":"k","identity_key_version":4294967296,"name":"n","platform":"p"})",
       "invalid value: integer `4294967296`"},
      {R"({"id":"d","kavlud_id":"k","identity_key_version":-1,"name":"n","platform":"p"})", "invalid value"},
      {R"({"id":"d","kavlud_id":"k","identity_key_version":1.0,"name":"n","platform":"p"})", "floating point"},
      {R"({"id":"d","kavlud_id":"k","identity_key_version":"1","name":"n","platform":"p"})", "invalid type: string"},
      {R"({"Id":"d","ID":"d","kavlud_id":"k","identity_key_version":1,"name":"n","platform":"p"})",
       "missing field `id`"},
      {R"({"id":"","kavlud_id":"","identity_key_version":0,"name":"","platform":""})", ""},
      {R"({"id":"d","kavlud_id":"k","identity_key_version":1,"name":"n"})", "missing field `platform`"},
      {R"(7)", "invalid type: integer `7`, expected struct Device"},
  });
  auto hostname_null = parse_record<Device>(device_with(R"("hostname":null)"));
  ASSERT_TRUE(hostname_null.has_value());
  EXPECT_FALSE(hostname_null->hostname.has_value());
}

TEST(DeviceRecord, ArrayFormNeedsTheFieldsUpToCreatedAt) {
  const std::string first14 = R"("d",null,"k",1,"n","p",null,null,null,false,false,false,false,null)";
  expect_cases<Device>({
      {"[" + first14 + "]", ""},
      {"[" + first14 + R"(,"123456"])", ""},
      {"[" + first14 + R"(,null,null,[]])", ""},
      {R"(["d",null,"k",1,"n","p",null,null,null,false,false,false,false])",
       "invalid length 13, expected struct Device with 17 elements"},
      {"[" + first14 + R"(,null,null,[],1])", "invalid length 18"},
  });
}

TEST(DeviceRecord, CompactLayoutIsExact) {
  EXPECT_EQ(device_to_json_compact(full_device()),
            R"({"id":"dev-1","language":"de","kavlud_id":"123456789","identity_key_version":4294967295,)"
            R"("name":"Desk \"A\"\nline","platform":"linux","hostname":"host","agent_version":null,)"
            R"("last_seen_at":"2026-01-01T00:00:00Z","unattended_enabled":true,"wake_on_lan_enabled":false,)"
            R"("wake_on_lan_available":true,"wake_on_lan_capable":false,"created_at":null,"pairing_code":"123456",)"
            R"("relay_candidates":[{"id":"r1","name":"One","region":"eu","tcp_host":"a.example","tcp_port":443,)"
            R"("tcp_tls":true},{"id":"r2","name":"Two","region":"us","tcp_host":"b.example","tcp_port":0,)"
            R"("tcp_tls":false},{"id":"r3","name":"Three","region":"ap","tcp_host":"c.example","tcp_port":65535,)"
            R"("tcp_tls":true}]})");
  Device bare;
  EXPECT_EQ(device_to_json_compact(bare),
            R"({"id":"","kavlud_id":"","identity_key_version":0,"name":"","platform":"","hostname":null,)"
            R"("agent_version":null,"last_seen_at":null,"unattended_enabled":false,"wake_on_lan_enabled":false,)"
            R"("wake_on_lan_available":false,"wake_on_lan_capable":false,"created_at":null,"relay_candidates":[]})");
}

TEST(DeviceRecord, IndentedLayoutIsExact) {
  Device d = full_device();
  d.relay_candidates.resize(1);
  EXPECT_EQ(device_to_json_indented(d),
            "{\n"
            "  \"id\": \"dev-1\",\n"
            "  \"language\": \"de\",\n"
            "  \"kavlud_id\": \"123456789\",\n"
            "  \"identity_key_version\": 4294967295,\n"
            "  \"name\": \"Desk \\\"A\\\"\\nline\",\n"
            "  \"platform\": \"linux\",\n"
            "  \"hostname\": \"host\",\n"
            "  \"agent_version\": null,\n"
            "  \"last_seen_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"unattended_enabled\": true,\n"
            "  \"wake_on_lan_enabled\": false,\n"
            "  \"wake_on_lan_available\": true,\n"
            "  \"wake_on_lan_capable\": false,\n"
            "  \"created_at\": null,\n"
            "  \"pairing_code\": \"123456\",\n"
            "  \"relay_candidates\": [\n"
            "    {\n"
            "      \"id\": \"r1\",\n"
            "      \"name\": \"One\",\n"
            "      \"region\": \"eu\",\n"
            "      \"tcp_host\": \"a.example\",\n"
            "      \"tcp_port\": 443,\n"
            "      \"tcp_tls\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  d.relay_candidates.clear();
  EXPECT_THAT(device_to_json_indented(d), HasSubstr("  \"relay_candidates\": []\n}"));
}

TEST(DeviceRecord, BothLayoutsReadBackEqual) {
  const Device d = full_device();
  for (const std::string& text : {device_to_json_compact(d), device_to_json_indented(d)}) {
    auto back = parse_record<Device>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, d);
  }
}

TEST(DeviceWithTokenRecord, TokenIsSettledFirstAndTheDeviceSharesItsObject) {
  expect_cases<DeviceWithToken>({
      {R"({"id":"d"})", "missing field `token`"},
      {R"({"token":"t","id":"d","kavlud_id":"k","identity_key_version":1,"name":"n"})", "missing field `platform`"},
      {R"({"token":"t","token":"u","id":"d","kavlud_id":"k","identity_key_version":1,"name":"n","platform":"p"})",
       "duplicate field `token`"},
      {R"({"token":null,"id":"d","kavlud_id":"k","identity_key_version":1,"name":"n","platform":"p"})",
       "invalid type: null"},
      {R"(["t"])", "invalid type: array, expected struct DeviceWithToken"},
      {R"({"token":"t","id":"d","id":"e","kavlud_id":"k","identity_key_version":1,"name":"n","platform":"p"})",
       "duplicate field `id`"},
  });
  auto token_first = parse_record<DeviceWithToken>(
      R"({"token":"t","id":"d","kavlud_id":"k","identity_key_version":1,"name":"n","platform":"p"})");
  auto token_last = parse_record<DeviceWithToken>(
      R"({"id":"d","kavlud_id":"k","identity_key_version":1,"other":{"x":[null]},"name":"n","platform":"p",)"
      R"("token":"t"})");
  ASSERT_TRUE(token_first.has_value());
  ASSERT_TRUE(token_last.has_value());
  EXPECT_EQ(token_first->token, "t");
  EXPECT_EQ(token_last->token, "t");
  EXPECT_EQ(token_first->device, token_last->device);
  EXPECT_EQ(token_last->device.platform, "p");
}

// ---- Session records ----

constexpr std::string_view kSignaling = R"({"protocol_version":2,"url":"wss://s.example/ws","channel_id":"c"})";
constexpr std::string_view kRelay = R"({"tcp_tls":false})";

// A session answer with only the required keys; `extra` members go first.
std::string session_body(std::string_view extra = {}, std::string_view omit = {}) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"s1\""},
      {"status", "\"pending\""},
      {"initiator_device_id", "\"i\""},
      {"target_device_id", "\"t\""},
      {"signaling", std::string(kSignaling)},
      {"relay", std::string(kRelay)},
      {"relay_fallback", std::string(kRelay)},
  };
  std::string body = "{";
  if (!extra.empty()) body += std::string(extra) + ",";
  for (const auto& [key, value] : members) {
    if (key == omit) continue;
    body += "\"" + key + "\":" + value + ",";
  }
  body.back() = '}';
  return body;
}

TEST(RemoteSessionRecord, RequiredFieldsNullsAndNestedErrors) {
  expect_cases<RemoteSession>({
      {session_body(), ""},
      {session_body({}, "relay_fallback"), "missing field `relay_fallback`"},
      {session_body({}, "signaling"), "missing field `signaling`"},
      {session_body(R"("relay":null)", "relay"), "invalid type: null, expected struct RelayInfo"},
      {session_body(R"("signaling":"x")", "signaling"), "invalid type: string, expected struct SignalingInfo"},
      {session_body(R"("can_control":null)"), "invalid type: null, expected a boolean"},
      {session_body(R"("initiator":null,"target":null,"end_reason":null)"), ""},
      {session_body(R"("initiator":{"kavlud_id":"k"})"), "missing field `name`"},
      {session_body(R"("initiator":{"name":"n","kavlud_id":null})"), "invalid type: null"},
      {session_body(R"("initiator":7)"), "expected struct SessionPeer"},
      {session_body(R"("relay":{"session_id":"a","relay_session_id":"b","tcp_tls":true})", "relay"),
       "duplicate field `session_id`"},
      {session_body(R"("relay":{"tcp_host":"h"})", "relay"), "missing field `tcp_tls`"},
      {session_body(R"("relay":{"tcp_port":65536,"tcp_tls":true})", "relay"), "invalid value: integer `65536`"},
      {session_body(R"("relay":{"tcp_port":-1,"tcp_tls":true})", "relay"), "invalid value: integer `-1`"},
      {session_body(R"("relay":{"tcp_port":1.5,"tcp_tls":true})", "relay"), "floating point"},
      {session_body(R"("relay":{"tcp_port":null,"tcp_tls":true})", "relay"), ""},
      {session_body(R"("signaling":{"url":"u","channel_id":"c"})", "signaling"), "missing field `protocol_version`"},
      {session_body(R"("signaling":{"protocol_version":4294967296,"url":"u","channel_id":"c"})", "signaling"),
       "invalid value: integer `4294967296`"},
      {session_body(R"("signaling":{"protocol_version":1,"url":"u","channel_id":"c","epoch":null})", "signaling"),
       "invalid type: null"},
      {session_body(R"("signaling":{"protocol_version":1,"url":"u","channel_id":"c","epoch":18446744073709551615})",
                    "signaling"),
       ""},
      {session_body(R"("relay":[null,null,null,null,true,null])", "relay"), ""},
      {session_body(R"("relay":[null,null,null,null,true])", "relay"),
       "invalid length 5, expected struct RelayInfo with 7 elements"},
      {session_body(R"("signaling":[1,"u"])", "signaling"), "struct SignalingInfo with 5 elements"},
      {session_body(R"("initiator":[])"), "struct SessionPeer with 6 elements"},
      {session_body(R"("unknown":{"deep":[{"a":null}]},"also":null)"), ""},
  });
}

TEST(RemoteSessionRecord, DefaultsAndAliasesReadIntoTheirFields) {
  auto session = parse_record<RemoteSession>(
      session_body(R"("relay":{"relay_tcp_host":"r.example","relay_tcp_port":443,"relay_tcp_tls":true},)"
                   R"("initiator":{"name":"Viewer"},"target":null,"started_at":"not a date")",
                   "relay"));
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_TRUE(session->can_control);
  EXPECT_TRUE(session->sas_required);
  EXPECT_FALSE(session->target_acknowledged || session->target_accepted || session->unattended ||
               session->e2e_identity_required);
  EXPECT_EQ(session->relay.tcp_host, "r.example");
  EXPECT_EQ(session->relay.tcp_port, 443u);
  EXPECT_TRUE(session->relay.tcp_tls);
  EXPECT_EQ(session->relay.epoch, 1u);
  EXPECT_EQ(session->signaling.epoch, 1u);
  ASSERT_TRUE(session->initiator.has_value());
  EXPECT_EQ(session->initiator->kavlud_id, "");
  EXPECT_EQ(session->initiator->identity_key_version, 0u);
  EXPECT_FALSE(session->target.has_value());
  EXPECT_EQ(session->started_at, "not a date");

  auto zero_epoch = parse_record<RemoteSession>(
      session_body(R"("signaling":{"protocol_version":1,"url":"u","channel_id":"c","epoch":0})", "signaling"));
  ASSERT_TRUE(zero_epoch.has_value());
  EXPECT_EQ(zero_epoch->signaling.epoch, 0u);
}

TEST(RemoteSessionRecord, CompactTextListsAllKeysInTableOrder) {
  auto session = parse_record<RemoteSession>(
      session_body(R"("relay":{"relay_tcp_host":"r","relay_tcp_port":443,"relay_tcp_tls":true},"x":1)", "relay"));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(remote_session_to_json(*session),
            R"({"id":"s1","status":"pending","connection_mode":null,"initiator_device_id":"i",)"
            R"("target_device_id":"t","initiator":null,"target":null,)"
            R"("signaling":{"protocol_version":2,"url":"wss://s.example/ws","channel_id":"c","join_token":null,)"
            R"("epoch":1},)"
            R"("relay":{"node_id":null,"session_id":null,"tcp_host":"r","tcp_port":443,"tcp_tls":true,)"
            R"("join_token":null,"epoch":1},)"
            R"("relay_fallback":{"node_id":null,"session_id":null,"tcp_host":null,"tcp_port":null,"tcp_tls":false,)"
            R"("join_token":null,"epoch":1},)"
            R"("end_reason":null,"started_at":null,"ended_at":null,"created_at":null,"target_acknowledged":false,)"
            R"("target_acknowledged_at":null,"target_accepted":false,"target_accepted_at":null,"unattended":false,)"
            R"("can_control":true,"sas_required":true,"e2e_identity_required":false,"pairing_code":null})");
  auto back = parse_record<RemoteSession>(remote_session_to_json(*session));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *session);
}

TEST(RemoteSessionRecord, PeerTextAndValueFormOrderKeysAsTheirUsersExpect) {
  SessionPeer peer;
  peer.name = "Viewer";
  EXPECT_EQ(session_peer_to_json(peer),
            R"({"name":"Viewer","kavlud_id":"","hostname":null,"platform":null,"identity_public_key":null,)"
            R"("identity_key_version":0})");

  RemoteSession session;
  session.id = "s1";
  session.initiator = peer;
  const std::string value_text = json::dump_compact(remote_session_to_value(session));
  EXPECT_TRUE(value_text.starts_with(R"({"can_control":true,"connection_mode":null,"created_at":null,)")) << value_text;
  EXPECT_TRUE(value_text.ends_with(R"("unattended":false})")) << value_text;
  EXPECT_THAT(value_text, HasSubstr(R"("initiator":{"hostname":null,"identity_key_version":0,)"
                                    R"("identity_public_key":null,"kavlud_id":"","name":"Viewer","platform":null})"));
  const std::string text = remote_session_to_json(session);
  EXPECT_TRUE(text.starts_with(R"({"id":"s1",)"));
  EXPECT_TRUE(text.ends_with(R"("pairing_code":null})"));
}

TEST(SessionWithRoleRecord, SessionFirstThenRole) {
  SessionWithRole with_role{RemoteSession{}, "target"};
  with_role.session.id = "s";
  const std::string text = session_with_role_to_json(with_role);
  EXPECT_TRUE(text.starts_with(R"({"session":{"id":"s",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("pairing_code":null},"role":"target"})")) << text;
}

// ---- Incoming sessions ----

TEST(IncomingSessionRecord, EmptyAnswerAndNulls) {
  auto empty = parse_record<IncomingSessionResponse>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->session || empty->pairing_code || empty->pairing_code_expires_at ||
               empty->unattended_password_hash);
  EXPECT_TRUE(empty->sessions.empty() && empty->unattended_by_session.empty() && empty->wake_requests.empty());

  expect_cases<IncomingSessionResponse>({
      {R"({"session":null,"pairing_code":null,"unattended_password_hash":null,"pairing_code_expires_at":null})", ""},
      {R"({"sessions":null})", "invalid type: null, expected a list"},
      {R"({"unattended_by_session":null})", "invalid type: null, expected a map of strings"},
      {R"({"wake_requests":null})", "invalid type: null, expected a list"},
      {R"({"unattended_by_session":{"s1":null}})", "invalid type: null, expected a string"},
      {R"({"unattended_by_session":{"s1":5}})", "invalid type: integer `5`"},
      {R"([null])", ""},
      {R"([])", "invalid length 0, expected struct IncomingSessionResponse with 7 elements"},
      {R"({"sessions":[)" + session_body() + "," + session_body({}, "signaling") + "]}", "missing field `signaling`"},
      {R"({"wake_requests":[{"id":"w","target_device_id":"d","target_kavlud_id":"k"}]})", "missing field `expires_at`"},
      {R"({"wake_requests":[{}]})", "missing field `id`"},
      {R"({"wake_requests":[["w","d","k"]]})", "struct WakeRequest with 5 elements"},
      {R"({"sessions":[],"sessions":[]})", "duplicate field `sessions`"},
  });
}

TEST(IncomingSessionRecord, ReadsSessionsCredentialsAndWakeRequests) {
  auto answer = parse_record<IncomingSessionResponse>(
      R"({"session":)" + session_body() + R"(,"sessions":[)" + session_body() + R"(],"pairing_code":"123456",)" +
      R"("unattended_password_hash":"h","unattended_by_session":{"s1":"a","s2":"b","s1":"c"},)" +
      R"("wake_requests":[{"id":"w1","target_device_id":"d","target_kavlud_id":"k","expires_at":"t"},)" +
      R"({"id":"w2","target_device_id":"d","target_kavlud_id":"k","mac_addresses":["aa:bb"],"expires_at":"t"}]})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->session.has_value());
  EXPECT_EQ(answer->session->id, "s1");
  ASSERT_EQ(answer->sessions.size(), 1u);
  EXPECT_EQ(answer->pairing_code, "123456");
  EXPECT_EQ(answer->unattended_password_hash, "h");
  EXPECT_EQ(answer->unattended_by_session, (std::map<std::string, std::string>{{"s1", "c"}, {"s2", "b"}}));
  ASSERT_EQ(answer->wake_requests.size(), 2u);
  EXPECT_TRUE(answer->wake_requests[0].mac_addresses.empty());
  EXPECT_EQ(answer->wake_requests[1].mac_addresses, std::vector<std::string>{"aa:bb"});
}

// ---- Presence, wake and the envelopes ----

TEST(DevicePresenceRecord, SnakeCaseAliasesReadAndCamelCaseIsWritten) {
  auto list = parse_record<DeviceListResponse>(
      R"({"devices":[{"kavlud_id":"1","online":true,"last_seen_at":"t"},)"
      R"({"kavludId":"2","online":false,"lastSeenAt":null,"wakeOnLanAvailable":true}]})");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->devices.size(), 2u);
  EXPECT_EQ(device_statuses_to_json(list->devices),
            R"([{"kavludId":"1","online":true,"lastSeenAt":"t","wakeOnLanAvailable":false},)"
            R"({"kavludId":"2","online":false,"lastSeenAt":null,"wakeOnLanAvailable":true}])");

  auto empty = parse_record<DeviceListResponse>(R"({"devices":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(device_statuses_to_json(empty->devices), "[]");

  expect_cases<DeviceListResponse>({
      {R"({})", "missing field `devices`"},
      {R"({"devices":null})", "invalid type: null"},
      {R"({"devices":[{"kavludId":"1","kavlud_id":"1","online":true}]})", "duplicate field `kavludId`"},
      {R"({"devices":[{"kavludId":"1"}]})", "missing field `online`"},
      {R"({"devices":[{"kavludId":"1","online":true,"wakeOnLanAvailable":null}]})", "invalid type: null"},
      {R"({"devices":[["1"]]})", "struct DevicePresenceStatus with 4 elements"},
      {R"([])", "invalid length 0, expected struct Response with 1 element"},
  });
}

TEST(WakeDeviceRecord, AbsentOptionalsAreWrittenAsNull) {
  auto response = parse_record<WakeDeviceResponse>(R"({"status":"queued","target_kavlud_id":"123456789"})");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(wake_device_response_to_json(*response),
            R"({"status":"queued","request_id":null,"target_kavlud_id":"123456789","expires_at":null})");
  expect_cases<WakeDeviceResponse>({
      {R"({"status":"queued"})", "missing field `target_kavlud_id`"},
      {R"(["queued"])", "struct WakeDeviceResponse with 4 elements"},
      {R"(["queued",null,"k"])", ""},
  });
}

TEST(SessionEndRecord, EndedIsAnUnsigned32BitCount) {
  auto max = parse_record<SessionEndResponse>(R"({"ended":4294967295})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->ended, 4294967295u);
  expect_cases<SessionEndResponse>({
      {R"({"ended":4294967296})", "invalid value"},
      {R"({"ended":-1})", "invalid value"},
      {R"({"ended":2.0})", "floating point"},
      {R"({"ended":"3"})", "invalid type: string"},
      {R"({})", "missing field `ended`"},
      {R"([3])", ""},
  });
}

TEST(IceServersRecord, EntriesArePassedThroughWithSortedObjectKeys) {
  auto empty = parse_record<IceServersResponse>(R"({"ice_servers":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ice_servers_to_json(empty->ice_servers), "[]");
  auto mixed = parse_record<IceServersResponse>(
      R"({"ice_servers":[{"urls":["stun:s"],"credential":"c","username":"u","urls":"turn:t"},)"
      R"("x",3,1.0,1E3,-0,null,true]})");
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(ice_servers_to_json(mixed->ice_servers),
            R"([{"credential":"c","urls":"turn:t","username":"u"},"x",3,1.0,1000.0,-0.0,null,true])");
  expect_cases<IceServersResponse>({
      {R"({})", "missing field `ice_servers`"},
      {R"({"ice_servers":null})", "invalid type: null"},
  });
}

TEST(PairingCodeResponseRecord, BothFieldsOptionalButTheArrayNeedsTwo) {
  auto empty = parse_record<PairingCodeResponse>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->pairing_code || empty->pairing_code_expires_at);
  auto blank = parse_record<PairingCodeResponse>(R"({"pairing_code":"  "})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->pairing_code, "  ");
  expect_cases<PairingCodeResponse>({
      {R"([null,null])", ""},
      {R"([null])", "invalid length 1, expected struct Response with 2 elements"},
  });
}

// ---- Whole-body rules every answer shares ----

TEST(AnswerBodies, RefuseInvalidUtf8DeepNestingAndOversizedBodies) {
  expect_cases<PairingCodeInfo>({
      {"{\"code\":\"\xff\",\"expires_at\":\"t\"}", "UTF-8"},
      {"{\"code\":\"1\",\"expires_at\":\"t\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
      {"{\"code\":\"1\",\"expires_at\":\"t\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", ""},
      {"{\"code\":\"\xc3\xa9\",\"expires_at\":\"t\"}", ""},
  });
  std::string huge = R"({"code":"1","expires_at":"t","pad":")" + std::string(max_answer_bytes, 'a') + "\"}";
  auto result = parse_record<PairingCodeInfo>(huge);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("longer than the limit"));
}

}  // namespace
}  // namespace kavlud::records
