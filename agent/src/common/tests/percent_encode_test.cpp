#include "common/percent_encode.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kavlud {
namespace {

TEST(PercentEncodeQueryValue, KeepsTheUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Abc-123_.~", "Abc-123_.~"},
      {"\xC3\xA9", "%C3%A9"},
      {"J\xC3\xBCrgen B", "J%C3%BCrgen%20B"},
      {"a-b.c_d~e&f=g", "a-b.c_d~e%26f%3Dg"},
      {"a b/c?d#e+f%", "a%20b%2Fc%3Fd%23e%2Bf%25"},
      {std::string_view("\x00\xFF", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_query_value(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace kavlud
