#include "input/input_event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::input {
namespace {

using ::testing::HasSubstr;

TEST(InputEventReader, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    InputEvent expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"keyup"})", {.type = "keyup"}},
      {R"({"type":"mousedown"})", {.type = "mousedown"}},
      {R"({"type":"wheel","delta_y":null})", {.type = "wheel"}},
      {R"({"type":"mouseup","button":7})", {.type = "mouseup", .button = 7}},
      {R"({"y":1,"x":0.25,"type":"mousedown","button":0,"extra":{"a":[1]}})",
       {.type = "mousedown", .x = 0.25, .y = 1.0, .button = 0}},
      {R"({"type":"wheel","delta_x":-3,"delta_y":1.5e2})", {.type = "wheel", .delta_x = -3.0, .delta_y = 150.0}},
      {R"({"type":"chord","codes":["ControlLeft","AltLeft","Delete"]})",
       {.type = "chord", .codes = std::vector<std::string>{"ControlLeft", "AltLeft", "Delete"}}},
      {R"(["keydown",null,null,null,null,null,"a","KeyA",null])", {.type = "keydown", .key = "a", .code = "KeyA"}},
      {R"(["mousemove",0.5,0.75,null,null,null,null,null,null])", {.type = "mousemove", .x = 0.5, .y = 0.75}},
      {R"({"type":"Something else"})", {.type = "Something else"}},
  };
  for (const Case& c : cases) {
    auto event = read_input_event(c.text);
    ASSERT_TRUE(event) << c.text << ": " << event.error();
    EXPECT_EQ(*event, c.expected) << c.text;
  }
}

TEST(InputEventReader, RejectsWholeRecordsWithTheReadersText) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {R"({"x":0.5})", "missing field `type`"},
      {R"({"type":"mousemove","x":"0.5"})", "invalid type: string"},
      {R"({"type":"mouseup","button":256})", "invalid value: integer `256`"},
      {R"({"type":"mouseup","button":-1})", "invalid value: integer `-1`"},
      {R"({"type":"mouseup","button":1.5})", "invalid type"},
      {R"({"type":"chord","codes":"KeyA"})", "invalid type"},
      {R"({"type":"chord","codes":["KeyA",3]})", "invalid type"},
      {R"({"type":"keydown","type":"keyup"})", "duplicate field `type`"},
      {R"({"type":"keydown","key":"a","key":"b"})", "duplicate field `key`"},
      {R"(["keydown",null,null,null,null,null,"a","KeyA"])", "invalid length 8"},
      {R"(["keydown",null,null,null,null,null,"a","KeyA",null,null])", "invalid length 10"},
      {R"({"type":null})", "invalid type"},
      {"not json", ""},
      {"", ""},
      {R"({"type":"keyup"} trailing)", ""},
  };
  for (const Case& c : cases) {
    auto event = read_input_event(c.text);
    ASSERT_FALSE(event) << c.text;
    EXPECT_THAT(event.error(), HasSubstr(c.error_part)) << c.text;
  }
}

TEST(InputEventReader, RecognisesReleasesExactly) {
  EXPECT_TRUE(is_key_up_or_mouse_up(R"({"type":"keyup"})"));
  EXPECT_TRUE(is_key_up_or_mouse_up(R"({"type":"mouseup","x":0.5,"y":0.5})"));
  EXPECT_TRUE(is_key_up_or_mouse_up(R"(["mouseup",null,null,2,null,null,null,null,null])"));
  EXPECT_FALSE(is_key_up_or_mouse_up(R"({"type":"mousedown"})"));
  EXPECT_FALSE(is_key_up_or_mouse_up(R"({"type":"KeyUp"})"));
  EXPECT_FALSE(is_key_up_or_mouse_up("{type: keyup}"));
  // A release that does not read is no release.
  EXPECT_FALSE(is_key_up_or_mouse_up(R"({"type":"keyup","button":300})"));
}

}  // namespace
}  // namespace kavlud::input
