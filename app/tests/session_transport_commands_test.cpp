// The signaling and parallel-transport commands through the program's
// dispatcher, over a session registry with nothing in it: each answers from
// its own body (none says its body is missing) with the texts the page
// reads, and a process without sessions says so.

#include "app/dispatch.hpp"
#include "dispatch_call.hpp"
#include "app/session_commands.hpp"
#include "common/runtime.hpp"
#include "parallel_sessions/parallel_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kavlud::app {
namespace {

using namespace std::chrono_literals;

using testing::call;
using testing::text_of;

TEST(SessionTransportCommands, AnswerFromTheirBodiesOverTheRegistry) {
  Runtime runtime(RuntimeOptions{1, 1});
  config::AppConfig config;
  records::Device device;
  device.id = "dev-self";
  config.device = device;
  auto state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
  auto acceptance = std::make_shared<acceptance::AcceptanceEnvironment>();
  acceptance->sessions = std::make_shared<sessions::SessionEnvironment>();
  acceptance->sessions->state = state;

  DispatchContext none;
  none.executor = runtime.executor();
  DispatchContext context = none;
  context.state = state;
  context.sessions = acceptance->sessions;
  context.acceptance = acceptance;
  parallel_transport::ParallelLimits limits;
  limits.agreement_attempts = 2;
  limits.agreement_pause = 1ms;
  context.parallel = parallel_sessions::make_parallel_context(runtime, nullptr, acceptance, {}, limits);

  struct Case {
    const char* command;
    const char* args;
    std::string with_sessions;
    std::string without;
  };
  const std::string unavailable = "error: Sessions are not available in this process";
  const Case cases[] = {
      {"is_transport_healthy", R"({"sessionId":"s-1"})",
       R"({"signaling_ok":false,"relay_ok":false,"host_transport_superseded":false})", unavailable},
      {"send_signaling_message", R"({"msgType":"connected","payload":{}})", "error: No active session", unavailable},
      {"send_signaling_message", R"({"msgType":"connected","payload":{},"sessionId":"s-1"})",
       "error: Signaling is not connected", unavailable},
      // No agreement is ever known for it: not in use.
      {"start_parallel_transport", R"({"sessionId":"s-1"})", "false", unavailable},
  };
  for (const Case& c : cases) {
    const CommandResult got = call(context, c.command, c.args);
    if (c.with_sessions.starts_with("error: ")) {
      EXPECT_EQ(text_of(got), c.with_sessions) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(got && *got == nlohmann::json::parse(c.with_sessions)) << c.command << ": " << text_of(got);
    }
    EXPECT_EQ(text_of(call(none, c.command, c.args)), c.without) << c.command;
  }
}

}  // namespace
}  // namespace kavlud::app
