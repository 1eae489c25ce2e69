#include "common/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kavlud
