// kavlud-test-service as a program: it reports where it listens and which
// authority it uses, serves the REST API there and answers its controls.

#include "api/endpoints.hpp"
#include "common/runtime.hpp"
#include "tls/test_trust.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Program {
  pid_t pid = -1;
  std::string url;
  std::string ca_path;

  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Starts the program and reads its two announcement lines.
void start(Program& p, const std::string& cert_dir) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  p.pid = ::fork();
  ASSERT_GE(p.pid, 0);
  if (p.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(KAVLUD_TEST_SERVICE_PROGRAM, KAVLUD_TEST_SERVICE_PROGRAM, "--cert-dir", cert_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[512];
  while ((p.url.empty() || p.ca_path.empty()) && std::fgets(line, sizeof line, f) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.starts_with("url ")) p.url = text.substr(4);
    if (text.starts_with("ca ")) p.ca_path = text.substr(3);
  }
  std::fclose(f);
}

TEST(TestServiceProgram, ServesTheApiWithTheAuthorityItReports) {
  ::setenv("NO_PROXY", "*", 1);
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("kavlud-test-service-program-" + std::to_string(::getpid())))
                              .string();
  {
    Program program;
    start(program, dir);
    ASSERT_TRUE(program.url.starts_with("https://127.0.0.1:")) << program.url;
    ASSERT_NE(program.url, "https://127.0.0.1:8090");
    EXPECT_EQ(program.ca_path, dir + "/ca.pem");
    std::ifstream ca(program.ca_path);
    std::stringstream pem;
    pem << ca.rdbuf();
    ASSERT_TRUE(kavlud::tls::add_test_trust_anchor(pem.str()));

    kavlud::Runtime runtime(kavlud::RuntimeOptions{2, 2});
    const auto client = kavlud::api::new_api_client(program.url, std::nullopt);
    auto registered = runtime.block_on(
        kavlud::api::register_device(client, {"Desk", "linux", std::nullopt, "1", "pk", "en"}));
    ASSERT_TRUE(registered) << registered.error().text();
    EXPECT_EQ(registered->device.kavlud_id.size(), 9u);

    auto log = runtime.block_on(kavlud::api::send_get(kavlud::api::new_api_client(program.url, "any"),
                                                       "/__test/requests"));
    ASSERT_TRUE(log) << log.error().text();
    const auto requests = nlohmann::json::parse(log->body);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("target"), "/api/devices");
    EXPECT_EQ(requests[0].at("body"),
              R"({"name":"Desk","platform":"linux","hostname":null,"agent_version":"1","public_key":"pk","language":"en"})");

    // A scripted fault, as a whole-program test would set it up.
    auto scripted = runtime.block_on(kavlud::api::send_post(
        client, "/__test/script",
        R"({"method":"GET","path":"/api/sessions/*","status":503,"body":"<html>down</html>","headers":{"content-type":"text/html"}})",
        kavlud::api::TokenUse::Without));
    ASSERT_TRUE(scripted && scripted->status == 200);
    const auto with_token = kavlud::api::new_api_client(program.url, registered->token);
    auto session = runtime.block_on(kavlud::api::get_session(with_token, "s-1"));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), "The server is temporarily unavailable.");
  }
  kavlud::tls::clear_test_trust_anchors();
  std::filesystem::remove_all(dir);
}

}  // namespace
