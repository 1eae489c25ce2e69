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

}  // namespace
}  // namespace kavlud::test_service
