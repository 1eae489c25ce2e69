// The session script in the real main window: the embedded page with its
// content policy, served by the shell under Xvfb, talking to the real
// dispatcher through the real bridge. Each scenario starts a session from
// the page's own `KavludSessionManager` and must reach "connected", over the
// relay and over LAN, in both roles, while every command the script sends
// passes the allow table and the dispatcher's argument decoding, and the
// page reports no error, warning or policy violation.

#include "app/embedded_assets.hpp"
#include "gui_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>

namespace kavlud::app {
namespace {

using namespace testing;
using nlohmann::json;

class SessionView : public WindowTest {
 protected:
  // Runs `body` once the real main page has loaded in a started shell.
  void run(const std::function<void(shell::Shell&)>& body) {
    ShellRun run;
    run.application_id = "com.kavlud.agent.sessionview";
    run.language = "en";
    run.assets = std::make_shared<shell::AssetStore>(embedded_assets());
    run.user_scripts = {read_text(KAVLUD_VIEW_TEST_DIR "/recorder.js")};
    run.windows = {shell::WindowOptions{.label = "main", .page = "index.html", .size = {900, 640}, .centered = true}};
    run_shell(run, [&](shell::Shell& shell) {
      EXPECT_TRUE(wait_for_value(shell, "main",
                                 "document.readyState === 'complete' && window.KavludSessionManager && "
                                 "window.KavludConnectionTrace && window.KavludShell ? true : null"))
          << "the page and its scripts did not load";
      body(shell);
    });
  }

  static json problems(shell::Shell& shell) {
    return json::parse(evaluate(shell, "main", "window.__pageProblems").value_or("null"));
  }

  // Runs one scenario of the page script and answers its result.
  static json scenario(shell::Shell& shell, const std::string& name) {
    const std::string slot = "window.__sessionView.results['" + name + "']";
    evaluate(shell, "main", "window.__sessionView.run('" + name + "')");
    const auto value = wait_for_value(shell, "main", slot + " || null", 20s);
    if (!value) return json{{"failed", "no result"}};
    return json::parse(*value);
  }
};

// Every command the script can send, as its files name them.
std::set<std::string> commands_of_the_script() {
  const std::regex call(R"re(call\("([a-z0-9_]+)")re");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(KAVLUD_WEB_SOURCE_DIR "/session")) {
    if (entry.path().extension() != ".js") continue;
    const std::string source = read_text(entry.path().string());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

// One page load for all scenarios: a shell start is the slow part.
TEST_F(SessionView, SessionsStartedFromThePageReachConnectedAndEveryCommandPassesTheRealBridge) {
  const std::set<std::string> wanted = commands_of_the_script();
  ASSERT_GT(wanted.size(), 30U);
  run([&](shell::Shell& shell) {
    ASSERT_EQ(evaluate(shell, "main", read_text(KAVLUD_VIEW_TEST_DIR "/session-scenarios.js") + "; true"), "true");

    struct Case {
      std::string name;
      std::string mode;
      // Empty for the scenarios that only walk the recovery and file paths.
      std::vector<std::string> statuses;
      std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        // The accept and the relay claim each report "connecting".
        {"initiator-relay", "relay", {"status:signaling", "status:connecting", "status:connecting", "status:active"},
         {"relayViewerStarted", "ended:null"}},
        {"initiator-lan", "p2p", {"status:signaling", "status:connecting", "status:active"},
         {"remoteReady:{\"mode\":\"p2p\"}", "ended:null"}},
        {"target-lan", "p2p", {"status:signaling", "status:connecting", "status:active"}, {"ended:null"}},
        {"target-relay", "relay", {"status:signaling", "status:connecting", "status:connecting", "status:active", "status:active"},
         {"ended:null"}},
        {"initiator-recovery-files", "relay", {}, {}},
        {"target-parallel-files", "relay", {}, {}},
    };
    std::set<std::string> called;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const json result = scenario(shell, c.name);
      ASSERT_FALSE(result.contains("failed")) << result.dump();
      EXPECT_EQ(result["connected"], true);
      EXPECT_EQ(result["mode"], c.mode);
      if (!c.statuses.empty()) {
        EXPECT_EQ(result["statuses"], json(c.statuses));
        EXPECT_EQ(result["events"], json(c.events));
      }
      EXPECT_FALSE(std::any_of(result["events"].begin(), result["events"].end(),
                               [](const json& e) { return e.get<std::string>().starts_with("error:"); }))
          << result["events"].dump();
      EXPECT_EQ(result["refused"], json::array()) << "the bridge or the dispatcher refused a call of the script";
      // The page's own connection log holds the manager's steps.
      const auto trace = result["trace"].get<std::vector<std::string>>();
      EXPECT_NE(std::find(trace.begin(), trace.end(), "session_active ok"), trace.end()) << result["trace"].dump();
      if (c.name == "initiator-lan") {
        EXPECT_EQ(result["dialled"], json::array({"127.0.0.1:40123"})) << "an address outside the LAN is never dialled";
      }
      for (const auto& command : result["called"]) called.insert(command.get<std::string>());
    }
    std::vector<std::string> never;
    std::set_difference(wanted.begin(), wanted.end(), called.begin(), called.end(), std::back_inserter(never));
    EXPECT_EQ(never, std::vector<std::string>{}) << "commands of the script that no scenario sent";
    EXPECT_EQ(problems(shell), json::array());
  });
}

}  // namespace
}  // namespace kavlud::app
