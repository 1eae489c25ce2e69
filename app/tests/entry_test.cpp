// The entry as a process and its rendering default.

#include "app/entry.hpp"
#include "process_runner.hpp"
#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kavlud::app {
namespace {

using kavlud::testing::FakeEnvironment;
using namespace std::chrono_literals;
using testing::AgentProcess;

TEST(RenderingDefault, SetOnlyWhenNeitherSwitchIsDefined) {
  FakeEnvironment none;
  set_web_view_rendering_default(none);
  EXPECT_EQ(none.vars_["WEBKIT_DMABUF_RENDERER_FORCE_SHM"], "1");
  FakeEnvironment empty;
  empty.vars_["WEBKIT_DMABUF_RENDERER_FORCE_SHM"] = "";
  set_web_view_rendering_default(empty);
  EXPECT_EQ(empty.vars_["WEBKIT_DMABUF_RENDERER_FORCE_SHM"], "");
  FakeEnvironment disabled;
  disabled.vars_["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0";
  set_web_view_rendering_default(disabled);
  EXPECT_FALSE(disabled.vars_.contains("WEBKIT_DMABUF_RENDERER_FORCE_SHM"));
}

std::map<std::string, std::string> no_display_env() {
  const std::string dir = testing::scratch_dir("entry");
  return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CONFIG_HOME", dir}, {"XDG_RUNTIME_DIR", dir},
          {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

TEST(EntryProcess, MaintenanceOptionWinsAndReportsTheCleanUpResult) {
  // Nothing of the older system-service installation is on a test machine:
  // the clean-up finds nothing to remove, asks for no rights and says so.
  AgentProcess agent({"--background", "--remove-linux-background-service", "--after-update",
                      "--remove-linux-background-service"},
                     no_display_env());
  const auto result = agent.wait(20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "kavlud-agent: obsolete Linux background service not present\n");
  EXPECT_EQ(result.err, "");
}

TEST(EntryProcess, LookalikeOptionsStartTheProgramNormally) {
  for (const char* option : {"--remove-linux-background-service=1", "--REMOVE-LINUX-BACKGROUND-SERVICE",
                             "-remove-linux-background-service"}) {
    AgentProcess agent({option}, no_display_env());
    const auto result = agent.wait(20s);
    // A normal start writes the banner and, without a display, cannot build
    // the application.
    EXPECT_NE(result.err.find("kavlud-agent: version 0.1.0 build 20261031T060056Z\n"), std::string::npos) << option;
    EXPECT_NE(result.err.find("kavlud-agent: error while building Kavlud agent: Cannot open the display"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.status, 1) << option;
  }
}

}  // namespace
}  // namespace kavlud::app
