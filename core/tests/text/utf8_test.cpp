#include "kavlud/core/text/utf8.hpp"

#include <gtest/gtest.h>

namespace kavlud::core {
namespace {

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  EXPECT_EQ(decode_utf8_at("a", 0)->length, 1u);
  const auto euro = decode_utf8_at("x\u20ac", 1);
  ASSERT_TRUE(euro.has_value());
  EXPECT_EQ(euro->value, U'\u20ac');
  EXPECT_EQ(euro->length, 3u);
  for (const std::string_view bad : {std::string_view("\xC0\xA0"), std::string_view("\xED\xA0\x80"),
                                     std::string_view("\xF4\x90\x80\x80"), std::string_view("\xE2\x82"),
                                     std::string_view("\x80")}) {
    EXPECT_FALSE(decode_utf8_at(bad, 0).has_value()) << bad.size();
  }
}

TEST(Utf8, TrimsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(trim_ascii_white_space(" \t\r\n\v\fconnection replaced \n"), "connection replaced");
  EXPECT_EQ(trim_ascii_white_space("\u00a0a\u00a0"), "\u00a0a\u00a0");
  EXPECT_EQ(trim_ascii_white_space(" \t "), "");
  EXPECT_EQ(trim_ascii_white_space(""), "");
}

TEST(Utf8, OverlongWhiteSpaceIsNotTrimmed) {
  EXPECT_EQ(trim_white_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
  EXPECT_EQ(trim_white_space("\u3000x\u2029"), "x");
}

}  // namespace
}  // namespace kavlud::core
