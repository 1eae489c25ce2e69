#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kavlud {
namespace {

TEST(LogLine, PrefixesTheAreaAndKeepsOneLine) {
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"agent", "started"}, "kavlud-agent: started"},
      {{"session", "a\nkavlud-agent: forged"}, "kavlud-session: a kavlud-agent: forged"},
      {{"capture", "x\r\ny"}, "kavlud-capture: x  y"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(format_log_line(in.first, in.second), want);
  }
}

// Lines go to the newest capture, from any thread, prefix included; once it
// goes the older one takes them again.
TEST(LogCapture, KeepsTheLinesOfEveryThreadWhileItExists) {
  LogCapture outer;
  log_line("agent", "first");
  {
    LogCapture inner;
    std::thread([] { log_line("capture", "from\na thread"); }).join();
    log_line("agent", "second");
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"kavlud-capture: from a thread", "kavlud-agent: second"}));
    EXPECT_EQ(inner.lines("agent"), std::vector<std::string>{"kavlud-agent: second"});
  }
  log_line("agent", "third");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"kavlud-agent: first", "kavlud-agent: third"}));
  EXPECT_TRUE(outer.lines("capture").empty());
}

}  // namespace
}  // namespace kavlud
