// The test service's own rules, driven through its request handler.

#include "service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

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

TEST(TestService, ServesTheUpdateHostsFilesByPlainNameOnly) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "kavlud-downloads";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "sub");
  const std::string package("\x7f\x00\xff deb bytes\n", 15);
  std::ofstream(folder / "kavlud-agent_0.1.1_amd64.deb", std::ios::binary) << package;
  std::ofstream(folder / "version.json") << R"({"schema":1})";
  std::ofstream(folder / ".hidden") << "secret";
  std::ofstream(folder / "sub" / "inner.json") << "{}";
  std::ofstream(folder.parent_path() / "outside.json") << "{}";
  ServiceOptions options;
  options.tls = false;
  options.downloads = folder;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  auto& s = **service;

  const auto deb = s.handle(request("GET", "/download/kavlud-agent_0.1.1_amd64.deb"));
  EXPECT_EQ(deb.status, 200);
  EXPECT_EQ(deb.body, package) << "binary bytes come back unchanged";
  const auto manifest = s.handle(request("GET", "/download/version.json?x=1"));
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, R"({"schema":1})");

  const struct {
    const char* method;
    const char* target;
  } refused[] = {
      {"GET", "/download/missing.deb"},    {"GET", "/download/"},
      {"GET", "/download/.hidden"},        {"GET", "/download/../outside.json"},
      {"GET", "/download/sub/inner.json"}, {"GET", "/download/..%2Foutside.json"},
      {"POST", "/download/version.json"},
  };
  for (const auto& r : refused) EXPECT_EQ(s.handle(request(r.method, r.target)).status, 404) << r.method << " " << r.target;

  ServiceOptions without;
  without.tls = false;
  auto plain = TestService::start(without);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)->handle(request("GET", "/download/version.json")).status, 404) << "no folder, no update host";
  std::filesystem::remove_all(folder);
}

TEST(TestService, TestsDropTheRelaysPairsAndStopItsPairingOnlyWhereItRuns) {
  ServiceOptions options;
  options.tls = false;
  options.relay_node = true;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  ServiceOptions without;
  without.tls = false;
  auto plain = TestService::start(without);
  ASSERT_TRUE(plain) << plain.error();
  const struct {
    TestService* service;
    const char* target;
    const char* body;
    std::uint16_t status;
  } cases[] = {
      {service->get(), "/__test/relay/drop", "", 200},
      {service->get(), "/__test/relay/pairing", R"({"paired":false})", 200},
      {service->get(), "/__test/relay/pairing", R"({"paired":true})", 200},
      {service->get(), "/__test/relay/pairing", R"({"paired":"no"})", 400},
      {service->get(), "/__test/relay/pairing", "", 400},
      {service->get(), "/__test/relay/other", "", 404},
      {plain->get(), "/__test/relay/drop", "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.service->handle(request("POST", c.target, c.body)).status, c.status) << c.target << " " << c.body;
  }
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

// Whole-program tests read what each session's agents reported: its status,
// the connection mode the host's PATCH set and its end reason (null before).
TEST(TestService, TestsListEverySessionWithItsStatusConnectionModeAndEndReason) {
  ServiceOptions options;
  options.tls = false;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  auto& s = **service;
  const auto host = s.add_device("Host");
  const auto viewer = s.add_device("Viewer");
  const auto open_session = [&] {
    const auto created = s.handle(
        request("POST", "/api/sessions/request", R"({"target_kavlud_id":")" + host.kavlud_id + R"("})", viewer.token));
    EXPECT_EQ(created.status, 201) << created.body;
    return nlohmann::json::parse(created.body).value("id", std::string());
  };
  const std::string direct = open_session();
  const std::string waiting = open_session();
  ASSERT_EQ(s.handle(request("POST", "/api/sessions/" + direct + "/accept", "{}", host.token)).status, 200);
  ASSERT_EQ(s.handle(request("PATCH", "/api/sessions/" + direct, R"({"status":"active","connection_mode":"p2p"})",
                             host.token))
                .status,
            200);
  const auto listed = nlohmann::json::parse(s.handle(request("GET", "/__test/sessions")).body);
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& session : listed) by_id[session.value("id", "")] = session;
  ASSERT_EQ(by_id.size(), 2U) << listed.dump();
  EXPECT_EQ(by_id[direct].value("status", ""), "active");
  EXPECT_EQ(by_id[direct].at("connection_mode"), "p2p");
  EXPECT_EQ(by_id[waiting].value("status", ""), "pending");
  EXPECT_TRUE(by_id[waiting].at("connection_mode").is_null()) << by_id[waiting].dump();
  EXPECT_TRUE(by_id[waiting].at("end_reason").is_null()) << by_id[waiting].dump();
  // A session its host ended as failed lists the reason it gave.
  ASSERT_EQ(s.handle(request("PATCH", "/api/sessions/" + direct, R"({"status":"failed","end_reason":"host_capture_failed"})",
                             host.token))
                .status,
            200);
  for (const auto& session : nlohmann::json::parse(s.handle(request("GET", "/__test/sessions")).body)) {
    if (session.value("id", "") == direct) {
      EXPECT_EQ(session.at("end_reason"), "host_capture_failed") << session.dump();
    }
  }
}

// An unattended password offered by the viewer: a target that keeps its
// password to itself (it only said unattended access is on) gets the
// credential with its incoming requests and decides; one that gave the
// service its password is checked here; one without unattended access is
// refused.
TEST(TestService, AnUnattendedPasswordIsCheckedWhereThePasswordIsKnown) {
  ServiceOptions options;
  options.tls = false;
  auto service = TestService::start(options);
  ASSERT_TRUE(service) << service.error();
  auto& s = **service;
  const auto viewer = s.add_device("Viewer");
  struct Case {
    const char* name;
    const char* settings;  // the target's own settings
    const char* offered;
    int status;
    const char* session_status;  // after the answer
    bool handed_to_target;
  };
  const Case cases[] = {
      {"kept by the target", R"({"unattended_enabled":true})", "  secret4242 ", 200, "pending", true},
      {"known here, right", R"({"unattended_enabled":true,"unattended_password":"secret4242"})", "secret4242", 200,
       "active", false},
      {"known here, wrong", R"({"unattended_enabled":true,"unattended_password":"secret4242"})", "wrong", 422,
       "pending", false},
      {"unattended access off", R"({"unattended_enabled":false})", "secret4242", 422, "pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host = s.add_device(std::string("Host ") + c.name);
    ASSERT_EQ(s.handle(request("PATCH", "/api/devices/me", c.settings, host.token)).status, 200);
    const auto created = s.handle(
        request("POST", "/api/sessions/request", R"({"target_kavlud_id":")" + host.kavlud_id + R"("})", viewer.token));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = nlohmann::json::parse(created.body).at("id").get<std::string>();
    const auto answered = s.handle(request("POST", "/api/sessions/" + id + "/authorize",
                                           nlohmann::json{{"unattended_password", c.offered}}.dump(), viewer.token));
    ASSERT_EQ(answered.status, c.status) << answered.body;
    if (c.status == 422) {
      EXPECT_EQ(nlohmann::json::parse(answered.body).at("errors").at("unattended_password").at(0),
                "Invalid unattended password.");
    }
    const auto read = nlohmann::json::parse(s.handle(request("GET", "/api/sessions/" + id, {}, viewer.token)).body);
    EXPECT_EQ(read.at("status"), c.session_status);
    const auto incoming =
        nlohmann::json::parse(s.handle(request("GET", "/api/sessions/incoming", {}, host.token)).body);
    const auto& credentials = incoming.at("unattended_by_session");
    if (c.handed_to_target) {
      // The form the target keeps its own in: SHA-256 of the trimmed text.
      EXPECT_EQ(credentials.value(id, ""), "79b82b55806cb597bc76c76d80a8710e7aa4ddd4a14e594c3f30788cbb9196e7");
    } else {
      EXPECT_FALSE(credentials.contains(id)) << credentials.dump();
    }
  }
}

}  // namespace
}  // namespace kavlud::test_service
