#include "shell/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kavlud::shell {
namespace {

TEST(Autostart, EnableQueryDisable) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("autostart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const Autostart autostart(dir / "autostart", "kavlud-agent", "/opt/Kav lud/agent", {"--background"});
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value(), true);
  std::ifstream in(autostart.file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/Kav lud/agent\" --background\n"), std::string::npos) << text.str();
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled().value(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";
  std::filesystem::remove_all(dir);
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/kavlud-agent"), "/usr/bin/kavlud-agent");
  EXPECT_EQ(desktop_exec_argument("a\"b"), "\"a\\\\\"b\"");
  EXPECT_EQ(desktop_exec_argument("100%"), "\"100%%\"");
  EXPECT_EQ(desktop_exec_argument("$HOME"), "\"\\\\$HOME\"");
  EXPECT_EQ(desktop_exec_argument(""), "\"\"");
}

}  // namespace
}  // namespace kavlud::shell
