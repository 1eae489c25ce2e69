#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace kavlud::shell {
namespace {

TEST(BridgeCall, ReadsCommandArgumentsAndBytesFlag) {
  auto call = parse_bridge_call(R"({"cmd":"set_language","args":{"language":"sr"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "set_language");
  ASSERT_NE(call->args.as_object(), nullptr);
  EXPECT_FALSE(call->bytes_payload);

  auto bytes = parse_bridge_call(R"({"cmd":"save_screenshot_png","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->bytes_payload);
  ASSERT_NE(bytes->args.as_object(), nullptr) << "no args is an empty object";

  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"a"} x)", "{\"cmd\":\"\xff\"}"}) {
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  }
}

TEST(BridgeReplies, AreJsonEnvelopes) {
  EXPECT_EQ(reply_resolved(nlohmann::json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_rejected("Command x not allowed by ACL"), R"({"error":"Command x not allowed by ACL","ok":false})");
}

TEST(EventDelivery, PayloadIsAsciiJsonAndNeverScript) {
  const std::string script =
      event_delivery_script("device-updated", nlohmann::json{{"name", "</script>\u2028\"); alert(1); (\""}});
  EXPECT_EQ(script.find('\xe2'), std::string::npos) << "non-ASCII is escaped";
  EXPECT_NE(script.find(R"(\u2028\"); alert(1); (\")"), std::string::npos) << "quotes stay inside the string";
  // Invalid UTF-8 in a payload is replaced rather than thrown.
  EXPECT_NO_THROW((void)event_delivery_script("x", nlohmann::json("\xff")));
}

TEST(EventNames, OnlyTheSafeCharacters) {
  EXPECT_TRUE(is_valid_event_name("session-crypto-ready"));
  EXPECT_TRUE(is_valid_event_name("a/b:c_d"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("a b"));
  EXPECT_FALSE(is_valid_event_name("a'b"));
  EXPECT_FALSE(is_valid_event_name(std::string(129, 'a')));
}

TEST(BridgeScript, CarriesTheLabelsAsJson) {
  const std::string script = bridge_script("main", "we\"ird");
  EXPECT_NE(script.find("var windowLabel = \"main\";"), std::string::npos);
  EXPECT_NE(script.find(R"(var webviewLabel = "we\"ird";)"), std::string::npos);
  EXPECT_NE(script.find("'KavludShell'"), std::string::npos);
}

}  // namespace
}  // namespace kavlud::shell
