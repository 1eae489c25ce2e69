#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavlud::app {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text, 1 << 20);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value{};
}

std::expected<DecodedArgs, std::string> decode(std::string_view command, std::string_view args) {
  const CommandSpec* spec = find_command(command);
  EXPECT_NE(spec, nullptr) << command;
  return decode_command_args(*spec, parse(args));
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsWayOfRunning) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), 106u);
  EXPECT_EQ(std::ranges::count(table, Runs::sync, &CommandSpec::runs), 36);
  EXPECT_TRUE(std::ranges::is_sorted(table, {}, &CommandSpec::name));
  EXPECT_EQ(std::ranges::adjacent_find(table, {}, &CommandSpec::name), table.end());
  EXPECT_EQ(find_command("get_app_state")->runs, Runs::async);
  EXPECT_EQ(find_command("set_capture_bounds")->runs, Runs::sync);
  EXPECT_EQ(find_command("Get_app_state"), nullptr);
  EXPECT_EQ(find_command("get_app_state "), nullptr);
}

// A command of the table without a body would answer "not available yet" in
// the running program.
TEST(CommandTable, EveryCommandHasABody) {
  for (const CommandSpec& spec : command_table()) EXPECT_TRUE(has_command_body(spec.name)) << spec.name;
  EXPECT_FALSE(has_command_body("no_such_command"));
}

TEST(CommandArgs, DecodesByTypeWithTheExactTexts) {
  struct Case {
    std::string_view command, args, error;  // empty error: accepted
  };
  const Case cases[] = {
      {"set_language", "{}", "invalid args `language` for command `set_language`: command set_language missing "
                             "required key language"},
      {"set_language", R"({"language":null})",
       "invalid args `language` for command `set_language`: invalid type: null, expected a string"},
      {"set_language", R"({"language":"sr","extra":1})", ""},
      {"respond_session", R"({"sessionId":"s","accept":"true"})",
       "invalid args `accept` for command `respond_session`: invalid type: string, expected a boolean"},
      {"respond_session", R"({"accept":true})",
       "invalid args `sessionId` for command `respond_session`: command respond_session missing required key "
       "sessionId"},
      {"relay_send_display_select", R"({"index":-1})",
       "invalid args `index` for command `relay_send_display_select`: invalid value: integer `-1`, expected u32"},
      {"relay_send_display_select", R"({"index":1.5})",
       "invalid args `index` for command `relay_send_display_select`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"relay_send_display_select", R"({"index":4294967296})",
       "invalid args `index` for command `relay_send_display_select`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"relay_send_display_select", R"({"index":4294967295,"sessionId":null})", ""},
      {"start_p2p_viewer", R"({"host":"h","port":65536})",
       "invalid args `port` for command `start_p2p_viewer`: invalid value: integer `65536`, expected u16"},
      {"set_capture_bounds", R"({"width":1,"height":2,"offsetX":-2147483648,"offsetY":2147483648})",
       "invalid args `offsetY` for command `set_capture_bounds`: invalid value: integer `2147483648`, expected i32"},
      {"get_device_statuses", R"({"kavludIds":["1",2]})",
       "invalid args `kavludIds` for command `get_device_statuses`: invalid type: integer `2`, expected a string"},
      {"save_screenshot_png", R"({"data":[0,255,256]})",
       "invalid args `data` for command `save_screenshot_png`: invalid value: integer `256`, expected u8"},
      {"record_recent_connection", R"({"kavludId":"1","thumbnailJpeg":null})", ""},
      {"sync_remote_video_bounds", R"({"args":[]})",
       "invalid args `args` for command `sync_remote_video_bounds`: invalid type: sequence, expected a map"},
      {"emit_remote_view_event", R"({"event":"e"})",
       "invalid args `payload` for command `emit_remote_view_event`: command emit_remote_view_event missing "
       "required key payload"},
      {"emit_remote_view_event", R"({"event":"e","payload":null})", ""},
      {"set_remote_view_scale", R"({"mode":"fit","zoom":2})", ""},
      {"set_remote_view_scale", R"({"mode":"fit","zoom":"2"})",
       "invalid args `zoom` for command `set_remote_view_scale`: invalid type: string, expected f64"},
      // Not an object: every required argument is missing, optional ones have no value.
      {"end_session", R"(["s"])",
       "invalid args `sessionId` for command `end_session`: command end_session missing required key sessionId"},
      {"end_active_session", R"("text")", ""},
      // The first failure wins.
      {"set_capture_bounds", R"({"width":"w","height":"h"})",
       "invalid args `width` for command `set_capture_bounds`: invalid type: string, expected u32"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.command << " " << c.args << ": " << (decoded ? "" : decoded.error());
    } else {
      ASSERT_FALSE(decoded) << c.command << " " << c.args;
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(CommandArgs, NullAndAbsentOptionalsAreTheSame) {
  const auto absent = decode("end_session", R"({"sessionId":"s"})");
  const auto null = decode("end_session", R"({"sessionId":"s","sendHangup":null,"reason":null})");
  ASSERT_TRUE(absent);
  ASSERT_TRUE(null);
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ((*absent)[0], "s");
  EXPECT_TRUE((*absent)[2].is_null());

  const auto json = decode("emit_to_main_window", R"({"event":"e"})");
  ASSERT_TRUE(json);
  EXPECT_TRUE((*json)[1].is_null()) << "an absent json? argument is null";
  const auto number = decode("set_remote_view_scale", R"({"mode":"fit","zoom":3})");
  EXPECT_TRUE((*number)[1].is_number_float());
}

TEST(CommandArgs, ABytesPayloadFailsTheFirstArgument) {
  const auto decoded = decode_command_args(*find_command("set_language"), parse("{}"), /*bytes_payload=*/true);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(),
            "invalid args `language` for command `set_language`: command set_language expected a value for key "
            "language but the IPC call used a bytes payload");
  EXPECT_TRUE(decode_command_args(*find_command("get_app_state"), parse("{}"), true)) << "no arguments, no failure";
}

}  // namespace
}  // namespace kavlud::app
