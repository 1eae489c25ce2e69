#include "api/client.hpp"
#include "api/http_client.hpp"

#include <gtest/gtest.h>

namespace kavlud::api {
namespace {

TEST(EncodePathValue, KeepsUnreservedAndEncodesEverythingElse) {
  EXPECT_EQ(encode_path_value("123456789"), "123456789");
  EXPECT_EQ(encode_path_value("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(encode_path_value("a/b?c=d&e"), "a%2Fb%3Fc%3Dd%26e");
  EXPECT_EQ(encode_path_value("x y%"), "x%20y%25");
  EXPECT_EQ(encode_path_value("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_value(std::string_view("\0\x7f", 2)), "%00%7F");
  EXPECT_EQ(encode_path_value(""), "");
}

TEST(NewApiClient, StripsEveryTrailingSlashAndStartsInEnglish) {
  for (const char* base : {"https://api.test", "https://api.test/", "https://api.test///"}) {
    const ApiClient c = new_api_client(base, std::nullopt);
    EXPECT_EQ(c.base_url(), "https://api.test") << base;
    EXPECT_EQ(c.language(), "en");
  }
  EXPECT_EQ(new_api_client("https://api.test/api/", std::nullopt).base_url(), "https://api.test/api");
}

TEST(NewApiClient, LanguageAndToken) {
  ApiClient c = set_api_language(new_api_client("https://api.test", "tok"), "sr-Latn");
  EXPECT_EQ(c.language(), "sr-Latn");
  EXPECT_EQ(authorization_header(c).value(), "Bearer tok");
  const ApiClient anonymous = new_api_client("https://api.test", std::nullopt);
  ASSERT_FALSE(authorization_header(anonymous));
  EXPECT_EQ(authorization_header(anonymous).error().kind(), ApiError::Kind::MissingToken);
}

TEST(Loopback, RecognisesThisMachineOnly) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "localhost.example", "example.com", "[::2]", "", "::1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(TokenRules, SameOriginAndNeverClearTextBeyondThisMachine) {
  const auto https_base = url_origin("https://api.test/api").value();
  EXPECT_TRUE(token_may_go_to(https_base, url_origin("https://api.test:443/x").value()));
  EXPECT_FALSE(token_may_go_to(https_base, url_origin("https://other.test/x").value()));
  EXPECT_FALSE(token_may_go_to(https_base, url_origin("https://api.test:8443/x").value()));
  EXPECT_FALSE(token_may_go_to(https_base, url_origin("http://api.test/x").value()));

  const auto plain_remote = url_origin("http://api.test").value();
  EXPECT_FALSE(token_may_go_to(plain_remote, plain_remote));
  const auto plain_loopback = url_origin("http://127.0.0.1:8090").value();
  EXPECT_TRUE(token_may_go_to(plain_loopback, plain_loopback));
}

TEST(UrlOrigin, RefusesWhatIsNotHttp) {
  EXPECT_FALSE(url_origin("ftp://api.test/"));
  EXPECT_FALSE(url_origin("not a url"));
  EXPECT_FALSE(url_origin(""));
  EXPECT_EQ(url_origin("HTTPS://API.Test/x").value().host, "api.test");
  EXPECT_EQ(url_origin("http://api.test/x").value().port, "80");
}

}  // namespace
}  // namespace kavlud::api
