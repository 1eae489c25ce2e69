#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavlud::platform {
namespace {

TEST(PlatformText, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("ascii"));
  EXPECT_TRUE(is_valid_utf8("\u00fc\u20ac\U0001F600"));
  for (const std::string& bad : {std::string("\xff"), std::string("\xc0\x80"), std::string("\xe0\x80\xaf"),
                                std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                                std::string("\xe2\x82"), std::string("a\x80")}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
  }
}

TEST(PlatformText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fx y\u00a0\u2009\u3000"), "x y");
  EXPECT_EQ(trim_white_space("\u0085\u2028a\u2029\u202f\u205f"), "a");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bA\ufeff"), "\u200bA\ufeff");
  EXPECT_EQ(trim_white_space("   "), "");
  // Malformed bytes stop the trim on their side.
  const std::string raw = std::string(" \xff ", 3);
  EXPECT_EQ(trim_white_space(raw), std::string_view("\xff", 1));
}

TEST(PlatformText, LossyDecodingReplacesEachMalformedPart) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\u00fc\u20ac", "\u00fc\u20ac"},
      {std::string("a\xff" "b"), "a\ufffdb"},
      // A truncated three-byte sequence is one replacement, not two.
      {std::string("\xe2\x82z"), "\ufffdz"},
      // Surrogates and overlong forms: each byte stands alone.
      {std::string("\xed\xa0\x80"), "\ufffd\ufffd\ufffd"},
      {std::string("\xc0\x80"), "\ufffd\ufffd"},
      {std::string("\xf0\x9f\x98"), "\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.want) << c.in.size();
}

TEST(PlatformText, PrefixCountsCodePoints) {
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("\u00fc\u20acx", 2), "\u00fc\u20ac");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("", 0), "");
}

}  // namespace
}  // namespace kavlud::platform
