#include "video/display_message.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::video {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::expected<DisplayMessage, std::string> parse(std::string_view s) { return parse_display_message(bytes_of(s)); }

std::string build(const DisplayMessage& m) {
  const auto bytes = build_display_message(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

constexpr std::string_view display_json =
    R"({"index":0,"width":1920,"height":1080,"origin_x":-1920,"origin_y":0,"label":"Display 1","primary":true})";

DisplayInfo first_display() { return DisplayInfo{0, 1920, 1080, -1920, 0, "Display 1", true}; }

TEST(DisplayMessageWriter, WritesCompactJsonInTableOrder) {
  EXPECT_EQ(build(SelectDisplay{1}), R"({"type":"select_display","index":1})");
  EXPECT_EQ(build(DisplayListRequest{}), R"({"type":"request_list"})");
  DisplayList list;
  list.displays = {first_display()};
  list.active = 0;
  EXPECT_EQ(build(list), std::string(R"({"type":"display_list","displays":[)") + std::string(display_json) +
                             R"(],"active":0,"screen_locked":false})");
  list.screen_locked = true;
  list.frame_sequence_floor = 4294967295U;
  EXPECT_EQ(build(list), std::string(R"({"type":"display_list","displays":[)") + std::string(display_json) +
                             R"(],"active":0,"screen_locked":true,"frame_sequence_floor":4294967295})");
}

TEST(DisplayMessageWriter, RefusesALabelThatIsNotUtf8) {
  DisplayList list;
  list.displays = {first_display()};
  list.displays[0].label = "\xFF";
  const auto bytes = build_display_message(list);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().starts_with("Could not serialize display: ")) << bytes.error();
}

TEST(DisplayMessageRoundTrip, EveryMessageReadsBackEqual) {
  DisplayList list;
  list.displays = {first_display(), DisplayInfo{1, 2560, 1440, 0, -200, display_label(1), false}};
  list.active = 1;
  list.screen_locked = true;
  list.frame_sequence_floor = 77;
  DisplayList bare;
  for (const DisplayMessage& m : {DisplayMessage{list}, DisplayMessage{bare}, DisplayMessage{SelectDisplay{4294967295U}},
                                  DisplayMessage{DisplayListRequest{}}}) {
    const auto bytes = build_display_message(m);
    ASSERT_TRUE(bytes.has_value());
    const auto back = parse_display_message(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(DisplayLabel, CountsFromOne) {
  EXPECT_EQ(display_label(0), "Display 1");
  EXPECT_EQ(display_label(4294967295U), "Display 4294967296");
}

struct Accepted {
  std::string json;
  DisplayMessage expected;
};

class AcceptedMessages : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedMessages, ReadAsExpected) {
  const auto m = parse(GetParam().json);
  ASSERT_TRUE(m.has_value()) << GetParam().json << ": " << m.error();
  EXPECT_EQ(*m, GetParam().expected) << GetParam().json;
}

DisplayList list_of(bool locked, std::optional<std::uint32_t> floor) {
  DisplayList l;
  l.displays = {first_display()};
  l.active = 0;
  l.screen_locked = locked;
  l.frame_sequence_floor = floor;
  return l;
}

const std::string full_list = std::string(R"({"type":"display_list","displays":[)") + std::string(display_json) + "]";

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedMessages,
    ::testing::Values(
        Accepted{R"({"type":"request_list"})", DisplayListRequest{}},
        Accepted{R"({"type":"request_list","extra":1})", DisplayListRequest{}},
        Accepted{R"( {"type":"request_list","type2":[{}]} )", DisplayListRequest{}},
        Accepted{R"({"index":2,"type":"select_display"})", SelectDisplay{2}},
        Accepted{R"({"type":"select_display","index":3,"x":1,"x":2})", SelectDisplay{3}},
        Accepted{R"(["select_display",5])", SelectDisplay{5}},
        Accepted{R"({"type":"select_display","index":-0})", SelectDisplay{0}},
        Accepted{R"(["request_list"])", DisplayListRequest{}},
        Accepted{(full_list + R"(,"active":0})"), list_of(false, std::nullopt)},
        Accepted{(full_list + R"(,"active":0,"frame_sequence_floor":null,"screen_locked":true})"),
                 list_of(true, std::nullopt)},
        Accepted{(full_list + R"(,"frame_sequence_floor":9,"active":0})"), list_of(false, 9U)},
        Accepted{R"(["display_list",[[0,1920,1080,-1920,0,"Display 1",true]],0,false,12])", list_of(false, 12U)},
        Accepted{R"(["display_list",[[0,1920,1080,-1920,0,"Display 1",true]],0])", list_of(false, std::nullopt)},
        Accepted{R"({"type":"display_list","active":0,"displays":[{"name":"x","index":0,"width":1920,"height":1080,)"
                 R"("origin_x":-1920,"origin_y":0,"label":"Display 1","primary":true}]})",
                 list_of(false, std::nullopt)}));

struct Rejected {
  const char* json;
  const char* reason;  // expected inside the error text
};

class RejectedMessages : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedMessages, FailWithTheReadersReason) {
  const auto m = parse(GetParam().json);
  ASSERT_FALSE(m.has_value()) << GetParam().json;
  EXPECT_TRUE(m.error().starts_with("Invalid display message: ")) << m.error();
  EXPECT_NE(m.error().find(GetParam().reason), std::string::npos) << GetParam().json << " gave " << m.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedMessages,
    ::testing::Values(
        Rejected{R"({"type":"list"})",
                 "unknown variant `list`, expected one of `display_list`, `select_display`, `request_list`"},
        Rejected{R"({"type":"Request_List"})", "unknown variant"},
        Rejected{R"({"index":1})", "missing field `type`"},
        Rejected{R"({"type":"select_display","type":"select_display","index":1})", "duplicate field `type`"},
        Rejected{R"({"type":"select_display","index":1,"index":2})", "duplicate field `index`"},
        Rejected{R"({"type":"select_display"})", "missing field `index`"},
        Rejected{R"({"type":"select_display","index":-1})", "expected u32"},
        Rejected{R"({"type":"select_display","index":4294967296})", "expected u32"},
        Rejected{R"({"type":"select_display","index":1.0})", "invalid type: floating point"},
        Rejected{R"({"type":"select_display","index":"1"})", "invalid type: string"},
        Rejected{R"({"type":"display_list","displays":[]})", "missing field `active`"},
        Rejected{R"({"type":"display_list","active":0})", "missing field `displays`"},
        Rejected{R"({"type":"display_list","displays":[],"active":0,"screen_locked":null})", "expected a boolean"},
        Rejected{R"({"type":"display_list","displays":{},"active":0})", "expected a sequence"},
        Rejected{R"({"type":"display_list","displays":[{"index":0,"width":1,"height":1,"origin_x":0,"origin_y":0,)"
                 R"("label":"Display 1"}],"active":0})",
                 "missing field `primary`"},
        Rejected{R"({"type":"display_list","displays":[{"index":0,"width":1,"height":1,"origin_x":2147483648,)"
                 R"("origin_y":0,"label":"Display 1","primary":false}],"active":0})",
                 "expected i32"},
        Rejected{R"({"type":"display_list","displays":[[0,1,1,0,0,"Display 1"]],"active":0})", "invalid length 6"},
        Rejected{R"(["select_display"])", "invalid length 0"},
        Rejected{R"(["select_display",1,2])", "invalid length 2"},
        Rejected{R"([])", "invalid length 0"},
        Rejected{R"("request_list")", "invalid type: string"},
        Rejected{R"({"type":"request_list"} x)", "trailing characters"},
        Rejected{R"({"type":"request_list"}{})", "trailing characters"},
        Rejected{"", "syntax error"},
        Rejected{"{\"type\":\"req\xFF\"}", "syntax error"}));

// Peer bytes: mutated messages are refused cleanly or, when accepted, write
// back to bytes that read as the same message.
TEST(DisplayMessageReader, SurvivesMutatedInput) {
  DisplayList list;
  list.displays = {first_display(), DisplayInfo{1, 800, 600, 1920, -5, "Display 2", false}};
  list.active = 1;
  list.frame_sequence_floor = 12;
  const auto valid = build_display_message(list);
  ASSERT_TRUE(valid.has_value());
  std::mt19937 rng(11);
  const std::string alphabet = "{}[]\",:0123456789-.etruflasn \\";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes = *valid;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]));
      }
    }
    const auto m = parse_display_message(bytes);
    if (!m) {
      EXPECT_TRUE(m.error().starts_with("Invalid display message: "));
      continue;
    }
    ++accepted;
    const auto again = build_display_message(*m);
    ASSERT_TRUE(again.has_value());
    const auto back = parse_display_message(*again);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *m);
  }
  EXPECT_GT(accepted, 0);
}

TEST(DisplayMessageReader, BoundsNestingDepth) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto m = parse(deep);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().find("recursion limit exceeded"), std::string::npos) << m.error();
}

TEST(DisplayMessageReader, BoundsTheSizeOfTheText) {
  std::string many = R"({"type":"request_list","x":[)";
  for (int i = 0; i < 70'000; ++i) many += "0,";
  many += "0]}";
  const auto m = parse(many);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().find("longer than the limit"), std::string::npos) << m.error();
}

}  // namespace
}  // namespace kavlud::video
