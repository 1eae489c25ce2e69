// Every endpoint against the local test service's own behaviour: what each
// sends (method, path, token, exact body) and that its answer reads as its
// record.

#include "loopback_fixture.hpp"

#include "api/endpoints.hpp"

#include <nlohmann/json.hpp>

namespace kavlud::api {
namespace {

using test_service::Answer;
using test_service::RecordedRequest;
using testing::LoopbackTest;

class EndpointsLoopback : public LoopbackTest {
 protected:
  // The last request, checked for method, target, token and exact body; the
  // header order is that of its method.
  void expect_last(const std::string& method, const std::string& target, const std::string& body,
                   const std::optional<std::string>& token) {
    const auto requests = service->requests();
    ASSERT_FALSE(requests.empty());
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.body, body) << target;
    std::vector<std::string> names{"host", "accept", "accept-language"};
    if (method == "GET") {
      names.insert(names.end(), {"cache-control", "pragma"});
    } else {
      names.emplace_back("content-type");
    }
    if (token) names.emplace_back("authorization");
    if (method != "GET") names.emplace_back("content-length");
    EXPECT_EQ(r.header_names(), names) << method << " " << target;
    if (token && r.header("authorization") != nullptr) {
      EXPECT_EQ(*r.header("authorization"), "Bearer " + *token);
    }
    if (method != "GET" && r.header("content-type") != nullptr) {
      EXPECT_EQ(*r.header("content-type"), "application/json");
    }
  }
};

TEST_F(EndpointsLoopback, DeviceGroup) {
  // Placeholder keys and signatures: this checks what is sent, not the proofs.
  service->with_state([](test_service::ServiceState& s) { s.check_identity_proofs = false; });
  // Registration never sends a token, even an old one the client holds.
  const ApiClient stale = client("old-token");
  auto registered = run(register_device(stale, {"Viewer", "linux", std::nullopt, "0.1.0", "pk-1", "en"}));
  ASSERT_TRUE(registered) << registered.error().text();
  expect_last("POST", "/api/devices",
              R"({"name":"Viewer","platform":"linux","hostname":null,"agent_version":"0.1.0","public_key":"pk-1","language":"en"})",
              std::nullopt);
  std::string token = registered->token;
  const records::Device me = registered->device;
  EXPECT_EQ(me.name, "Viewer");
  const auto host = service->add_device("Host");

  auto c = client(token);
  auto beat = run(send_heartbeat(c, {"Viewer", std::nullopt, "0.1.1", "pk-1", {{"relay-1", 7}}, {}}));
  ASSERT_TRUE(beat) << beat.error().text();
  expect_last("POST", "/api/devices/heartbeat",
              R"({"name":"Viewer","agent_version":"0.1.1","public_key":"pk-1","relay_rtt_measurements":[{"relay_node_id":"relay-1","rtt_ms":7}],"wake_on_lan_macs":[]})",
              token);
  EXPECT_EQ(beat->agent_version, "0.1.1");

  auto settings = run(update_device_settings(c, {std::nullopt, std::nullopt, std::nullopt, true}));
  ASSERT_TRUE(settings) << settings.error().text();
  expect_last("PATCH", "/api/devices/me", R"({"wake_on_lan_enabled":true})", token);
  EXPECT_TRUE(settings->wake_on_lan_enabled);

  auto language = run(update_device_language(c, "sr"));
  ASSERT_TRUE(language) << language.error().text();
  expect_last("PATCH", "/api/devices/me", R"({"language":"sr"})", token);
  EXPECT_EQ(language->language, "sr");

  auto statuses = run(fetch_device_statuses(c, {{host.kavlud_id}}));
  ASSERT_TRUE(statuses) << statuses.error().text();
  expect_last("POST", "/api/devices/statuses", R"({"kavlud_ids":[")" + host.kavlud_id + R"("]})", token);
  ASSERT_EQ(statuses->devices.size(), 1u);
  EXPECT_EQ(statuses->devices[0].kavlud_id, host.kavlud_id);

  auto wake = run(request_device_wake(c, host.kavlud_id));
  ASSERT_TRUE(wake) << wake.error().text();
  expect_last("POST", "/api/devices/" + host.kavlud_id + "/wake", "", token);
  EXPECT_EQ(wake->target_kavlud_id, host.kavlud_id);
  auto unknown = run(request_device_wake(c, "000000000"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Device not found.");
  EXPECT_EQ(unknown.error().status(), 404);

  auto code = run(fetch_pairing_code(c));
  ASSERT_TRUE(code) << code.error().text();
  expect_last("GET", "/api/devices/pairing-code", "", token);
  ASSERT_TRUE(code->pairing_code);

  auto rotated_code = run(request_pairing_code_rotation(c));
  ASSERT_TRUE(rotated_code) << rotated_code.error().text();
  expect_last("POST", "/api/devices/pairing-code/rotate", "", token);
  EXPECT_EQ(rotated_code->code.size(), 6u);

  auto rotated = run(rotate_identity_key_at_service(c, {1, "pk-2", "sig-old", "sig-new"}));
  ASSERT_TRUE(rotated) << rotated.error().text();
  expect_last("POST", "/api/devices/identity/rotate",
              R"({"current_key_version":1,"new_public_key":"pk-2","old_key_signature":"sig-old","new_key_signature":"sig-new"})",
              token);
  EXPECT_EQ(rotated->device.identity_key_version, 2u);
  EXPECT_NE(rotated->token, token);
  // The old token no longer works: a 401 answer with the service's message.
  auto revoked = run(fetch_pairing_code(c));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().status(), 401);
  EXPECT_EQ(std::get<ApiFailure>(revoked.error().value()).code, "unauthenticated");

  const ApiClient anonymous = client(std::nullopt);
  auto challenge = run(request_recovery_challenge(anonymous, {me.id}));
  ASSERT_TRUE(challenge) << challenge.error().text();
  expect_last("POST", "/api/devices/identity/recovery-challenge", R"({"device_id":")" + me.id + R"("})",
              std::nullopt);
  auto recovered = run(recover_device_token(anonymous, {me.id, challenge->challenge, "sig"}));
  ASSERT_TRUE(recovered) << recovered.error().text();
  expect_last("POST", "/api/devices/identity/recover-token",
              R"({"device_id":")" + me.id + R"(","challenge":")" + challenge->challenge + R"(","signature":"sig"})",
              std::nullopt);
  token = recovered->token;

  const ApiClient fresh = client(token);
  auto events = run(send_device_events_request(fresh));
  ASSERT_TRUE(events) << events.error().text();
  expect_last("GET", "/api/devices/events", "", token);
  EXPECT_EQ(events->status, 200);
  EXPECT_EQ(nlohmann::json::parse(events->body).at("version"), 1);
}

TEST_F(EndpointsLoopback, SessionGroup) {
  const auto viewer_device = service->add_device("Viewer");
  const auto host_device = service->add_device("Host");
  const ApiClient viewer = client(viewer_device.token);
  const ApiClient host = client(host_device.token);

  // The mistakes a user makes in the ID field come back as the service's
  // validation words, which the page knows: its own ID, an ID no device has.
  auto self = run(request_session(viewer, {viewer_device.kavlud_id}));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "Cannot open a session to the same device.");
  EXPECT_EQ(self.error().status(), 422);
  auto nobody = run(request_session(viewer, {"000000001"}));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "validation.exists");
  EXPECT_EQ(nobody.error().status(), 422);

  auto session = run(request_session(viewer, {host_device.kavlud_id}));
  ASSERT_TRUE(session) << session.error().text();
  expect_last("POST", "/api/sessions/request", R"({"target_kavlud_id":")" + host_device.kavlud_id + R"("})",
              viewer_device.token);
  const std::string id = session->id;
  EXPECT_EQ(session->status, "pending");

  auto ice = run(fetch_ice_servers(viewer, id));
  ASSERT_TRUE(ice) << ice.error().text();
  expect_last("GET", "/api/rtc/ice-servers?session_id=" + id, "", viewer_device.token);
  EXPECT_EQ(ice->ice_servers.size(), 1u);

  std::vector<std::string> polls;
  for (int i = 0; i < 2; ++i) {
    auto incoming = run(poll_incoming_sessions(host));
    ASSERT_TRUE(incoming) << incoming.error().text();
    ASSERT_TRUE(incoming->session);
    EXPECT_EQ(incoming->session->id, id);
    const auto r = service->requests().back();
    EXPECT_EQ(r.path, "/api/sessions/incoming");
    ASSERT_TRUE(r.query.starts_with("poll="));
    polls.push_back(r.query.substr(5));
    expect_last("GET", "/api/sessions/incoming?poll=" + polls.back(), "", host_device.token);
  }
  EXPECT_NE(polls[0], polls[1]);

  auto wrong_code = run(authorize_session(viewer, id, {"000000", std::nullopt}));
  ASSERT_FALSE(wrong_code);
  EXPECT_EQ(wrong_code.error().text(), "The pairing code is not valid.");
  const std::string pairing = run(fetch_pairing_code(host)).value().pairing_code.value();
  auto authorized = run(authorize_session(viewer, id, {pairing, std::nullopt}));
  ASSERT_TRUE(authorized) << authorized.error().text();
  expect_last("POST", "/api/sessions/" + id + "/authorize", R"({"pairing_code":")" + pairing + R"("})",
              viewer_device.token);

  auto accepted = run(accept_session(host, id));
  ASSERT_TRUE(accepted) << accepted.error().text();
  expect_last("POST", "/api/sessions/" + id + "/accept", "", host_device.token);
  EXPECT_TRUE(accepted->target_accepted);

  auto patched = run(patch_session(host, id, {"connecting", "relay", std::nullopt}));
  ASSERT_TRUE(patched) << patched.error().text();
  expect_last("PATCH", "/api/sessions/" + id, R"({"status":"connecting","connection_mode":"relay"})",
              host_device.token);
  EXPECT_EQ(patched->connection_mode, "relay");

  auto control = run(update_session_control(viewer, id, {false}));
  ASSERT_TRUE(control) << control.error().text();
  expect_last("POST", "/api/sessions/" + id + "/control", R"({"can_control":false})", viewer_device.token);
  EXPECT_FALSE(control->can_control);

  auto reconnect = run(request_session_reconnect(viewer, id, {}));
  ASSERT_TRUE(reconnect) << reconnect.error().text();
  expect_last("POST", "/api/sessions/" + id + "/reconnect", R"({"ensure_relay":true})", viewer_device.token);
  EXPECT_EQ(reconnect->signaling.epoch, 2u);

  auto traffic = run(report_session_traffic(viewer, id, {10, 20, std::nullopt}));
  ASSERT_TRUE(traffic) << traffic.error().text();
  expect_last("POST", "/api/sessions/" + id + "/traffic", R"({"sent_bytes":10,"received_bytes":20})",
              viewer_device.token);

  auto report = run(submit_session_debug_report(viewer, id, nlohmann::ordered_json{{"z", 1}, {"a", "x y"}}));
  ASSERT_TRUE(report) << report.error().text();
  expect_last("POST", "/api/sessions/" + id + "/debug-reports", R"({"z":1,"a":"x y"})", viewer_device.token);
  // Any JSON answer is fine; one that is not JSON is a network error.
  service->script("POST", "/api/sessions/*/debug-reports", Answer{200, {}, "null", {}, {}});
  EXPECT_TRUE(run(submit_session_debug_report(viewer, id, nlohmann::ordered_json::object())));
  for (const char* body : {"", "ok"}) {
    service->script("POST", "/api/sessions/*/debug-reports", Answer{201, {{"content-type", "text/plain"}}, body, {}, {}});
    auto refused = run(submit_session_debug_report(viewer, id, nlohmann::ordered_json::object()));
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::Network);
  }

  auto fetched = run(get_session(host, id));
  ASSERT_TRUE(fetched) << fetched.error().text();
  expect_last("GET", "/api/sessions/" + id, "", host_device.token);
  EXPECT_EQ(fetched->status, "connecting");

  auto ended = run(delete_session(viewer, id, {"user_hangup"}));
  ASSERT_TRUE(ended) << ended.error().text();
  expect_last("DELETE", "/api/sessions/" + id, R"({"reason":"user_hangup"})", viewer_device.token);
  EXPECT_EQ(ended->status, "ended");
  EXPECT_EQ(ended->end_reason, "user_hangup");

  auto second = run(request_session(viewer, {host_device.kavlud_id}));
  auto third = run(request_session(viewer, {host_device.kavlud_id}));
  ASSERT_TRUE(second && third);
  auto recovered = run(recover_sessions(viewer, {third->id, std::nullopt}));
  ASSERT_TRUE(recovered) << recovered.error().text();
  expect_last("POST", "/api/sessions/recover", R"({"exclude_session_id":")" + third->id + R"("})",
              viewer_device.token);
  EXPECT_EQ(*recovered, 1u);
  auto none_left = run(recover_sessions(host, {}));
  ASSERT_TRUE(none_left);
  expect_last("POST", "/api/sessions/recover", "{}", host_device.token);
  EXPECT_EQ(*none_left, 1u);
}

TEST_F(EndpointsLoopback, ValuesStayInsideTheirPathSegment) {
  const auto device = service->add_device("Viewer");
  const ApiClient c = client(device.token);
  auto got = run(get_session(c, "a/b?c=1&d"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Session not found.");
  EXPECT_EQ(service->requests().back().target, "/api/sessions/a%2Fb%3Fc%3D1%26d");
  (void)run(accept_session(c, "x y"));
  EXPECT_EQ(service->requests().back().target, "/api/sessions/x%20y/accept");
  (void)run(fetch_ice_servers(c, "s&poll=1"));
  EXPECT_EQ(service->requests().back().target, "/api/rtc/ice-servers?session_id=s%26poll%3D1");
}

TEST_F(EndpointsLoopback, EveryTokenEndpointRefusesToRunWithoutAToken) {
  const ApiClient c = client(std::nullopt);
  const std::vector<std::expected<bool, ApiError>> results = [&] {
    std::vector<std::expected<bool, ApiError>> out;
    auto keep = [&](auto r) { out.push_back(r ? std::expected<bool, ApiError>(true) : std::unexpected(r.error())); };
    keep(run(send_heartbeat(c, {})));
    keep(run(update_device_settings(c, {})));
    keep(run(update_device_language(c, "en")));
    keep(run(fetch_device_statuses(c, {})));
    keep(run(request_device_wake(c, "123456789")));
    keep(run(fetch_pairing_code(c)));
    keep(run(request_pairing_code_rotation(c)));
    keep(run(rotate_identity_key_at_service(c, {})));
    keep(run(send_device_events_request(c)));
    keep(run(fetch_ice_servers(c, "s")));
    keep(run(request_session(c, {})));
    keep(run(poll_incoming_sessions(c)));
    keep(run(recover_sessions(c, {})));
    keep(run(get_session(c, "s")));
    keep(run(patch_session(c, "s", {})));
    keep(run(delete_session(c, "s", {})));
    keep(run(accept_session(c, "s")));
    keep(run(authorize_session(c, "s", {})));
    keep(run(update_session_control(c, "s", {})));
    keep(run(request_session_reconnect(c, "s", {})));
    keep(run(report_session_traffic(c, "s", {})));
    keep(run(submit_session_debug_report(c, "s", nlohmann::ordered_json::object())));
    return out;
  }();
  ASSERT_EQ(results.size(), 22u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "authorization token is missing");
  }
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace kavlud::api
