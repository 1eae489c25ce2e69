// The test service's own rules, driven through its request handler.

#include "service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavlud::test_service {
namespace {

RecordedRequest request(std::string method, std::string target, std::string body = {},
                        std::optional<std::string> token = std::nullopt) {
  RecordedRequest r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (token) r.headers.emplace_back("authorization", "Bearer " + *token);
  r.body = std::move(body);
  return r;
}

TEST(TestService, RefusesThePortThatMeansProduction) {
  ServiceOptions options;
  options.port = 8090;
  auto service = TestService::start(options);
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().find("8090"), std::string::npos);
}

TEST(TestService, ScriptsMatchOneSegmentPerStarAndRunOut) {
  ServiceOptions options;
  options.tls = false;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  auto& s = **service;
  s.script("GET", "/api/sessions/*", Answer{418, {}, "{}", {}, {}}, 2);
  const auto device = s.add_device("D");
  EXPECT_EQ(s.handle(request("GET", "/api/sessions/x?y=1", {}, device.token)).status, 418);
  EXPECT_EQ(s.handle(request("GET", "/api/sessions/x/accept", {}, device.token)).status, 404);
  EXPECT_EQ(s.handle(request("GET", "/api/sessions/y", {}, device.token)).status, 418);
  EXPECT_EQ(s.handle(request("GET", "/api/sessions/z", {}, device.token)).status, 404) << "the script ran out";
  EXPECT_EQ(s.requests().size(), 4u);
}

TEST(TestService, RoutesNeedTheTokenExceptRegistrationAndRecovery) {
  ServiceOptions options;
  options.tls = false;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  auto& s = **service;
  const auto answer = s.handle(request("GET", "/api/devices/pairing-code"));
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(nlohmann::json::parse(answer.body).at("code"), "unauthenticated");
  const auto registered = s.handle(request(
      "POST", "/api/devices",
      R"({"name":"n","platform":"linux","hostname":null,"agent_version":"1","public_key":"k","language":"en"})"));
  EXPECT_EQ(registered.status, 201);
  const auto missing = s.handle(request("POST", "/api/devices", R"({"name":"n"})"));
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(nlohmann::json::parse(missing.body).at("errors").contains("platform"));
}

// Both peers derive the security code from the session record's pairing
// code: after the host's user accepts, and after the viewer authorised with
// the host's one-time password, the record both read carries that code.
TEST(TestService, AnAcceptedOrAuthorisedSessionCarriesTheHostsPairingCode) {
  ServiceOptions options;
  options.tls = false;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  auto& s = **service;
  const auto host = s.add_device("Host");
  const auto viewer = s.add_device("Viewer");
  const auto host_code = [&] {
    const auto answer = s.handle(request("GET", "/api/devices/pairing-code", {}, host.token));
    return nlohmann::json::parse(answer.body).at("pairing_code").get<std::string>();
  };
  struct Case {
    const char* name;
    bool authorise;  // the viewer enters the code; else the host accepts
  };
  for (const Case c : {Case{"accepted", false}, Case{"authorised", true}}) {
    SCOPED_TRACE(c.name);
    const auto created = s.handle(
        request("POST", "/api/sessions/request", R"({"target_kavlud_id":")" + host.kavlud_id + R"("})", viewer.token));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = nlohmann::json::parse(created.body).at("id").get<std::string>();
    EXPECT_TRUE(nlohmann::json::parse(s.handle(request("GET", "/api/sessions/" + id, {}, viewer.token)).body)
                    .at("pairing_code")
                    .is_null())
        << "nothing before the host's answer";
    const auto answered =
        c.authorise ? s.handle(request("POST", "/api/sessions/" + id + "/authorize",
                                       R"({"pairing_code":")" + host_code() + R"("})", viewer.token))
                    : s.handle(request("POST", "/api/sessions/" + id + "/accept", "{}", host.token));
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(nlohmann::json::parse(answered.body).at("pairing_code"), host_code());
    for (const auto* token : {&host.token, &viewer.token}) {
      const auto read = s.handle(request("GET", "/api/sessions/" + id, {}, *token));
      EXPECT_EQ(nlohmann::json::parse(read.body).at("pairing_code"), host_code());
    }
  }
}

}  // namespace
}  // namespace kavlud::test_service
