#include "shell/url_opener.hpp"

#include <gtest/gtest.h>

namespace kavlud::shell {
namespace {

TEST(UrlOpener, OnlyHttpAndHttpsWithAHost) {
  for (const char* good : {"https://kavlud.com/help", "http://127.0.0.1:8080/x?y=1#z", "HTTPS://Example.org"}) {
    EXPECT_TRUE(check_external_url(good)) << good;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b", "https://", "https:///x",
                          "https://a b", "https://a\nb", "-https://a", "", "kavlud://localhost/"}) {
    EXPECT_FALSE(check_external_url(bad)) << bad;
  }
}

TEST(UrlOpener, PassesTheUrlAsOneArgumentAndTriesTheNextProgram) {
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  const ProgramStarter fail_first = [&](const std::string& program, const std::vector<std::string>& args)
      -> std::expected<void, std::string> {
    started.emplace_back(program, args);
    if (started.size() == 1) return std::unexpected(std::string("no such program"));
    return {};
  };
  EXPECT_FALSE(open_external_url("https://kavlud.com/a b", fail_first).has_value()) << "white space is refused";
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(open_external_url("https://kavlud.com/a;rm -rf", fail_first).has_value());
  ASSERT_TRUE(open_external_url("https://kavlud.com/a;$(x)", fail_first));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].first, "xdg-open");
  EXPECT_EQ(started[0].second, std::vector<std::string>{"https://kavlud.com/a;$(x)"});
  EXPECT_EQ(started[1].first, "gio");
  EXPECT_EQ(started[1].second, (std::vector<std::string>{"open", "https://kavlud.com/a;$(x)"}));

  const ProgramStarter none = [](const std::string&, const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("missing"));
  };
  EXPECT_EQ(open_external_url("https://kavlud.com", none).error(), "no launcher worked, at least one error");
}

}  // namespace
}  // namespace kavlud::shell
