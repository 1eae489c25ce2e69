#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/text/utf8.hpp"

#include <gtest/gtest.h>

namespace kavlud::core {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64, TrimsSurroundingUnicodeWhiteSpace) {
  const std::string_view cases[] = {" Zm9v", "Zm9v\n", "\t\r\nZm9v \x0b\x0c", "\xc2\xa0Zm9v\xe3\x80\x80",
                                    "\xe2\x80\xa8Zm9v\xe2\x80\x80"};
  for (auto text : cases) {
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes_of("foo"));
  }
}

TEST(Base64, RefusesNonCanonicalOrMalformedText) {
  const std::string_view cases[] = {
      "Zm9",       // not a multiple of 4
      "Zg",        // padding left out
      "Zm 9v",     // white space inside
      "Zm9v\nZm9v",
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Z===",      // too much padding
      "Zg==Zg==",  // padding before the end
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "=Zm9",
  };
  for (auto text : cases) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64, TrimLeavesInnerAndMalformedBytes) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xff a"), "\xff a");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace kavlud::core
