// The channel credentials, the service's messages and the agent's frames.

#include "device_events/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavlud::device_events {
namespace {

TEST(DeviceEventCredentials, ReadsAllFiveFieldsAndSkipsUnknownKeys) {
  const auto read = read_credentials(
      R"({"version":1,"device_id":"d-1","url":"wss://h/x","token":"t","expires_at":1700000000,"extra":[1]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 1u);
  EXPECT_EQ(read->device_id, "d-1");
  EXPECT_EQ(read->url, "wss://h/x");
  EXPECT_EQ(read->token, "t");
  EXPECT_EQ(read->expires_at, 1700000000);
}

TEST(DeviceEventCredentials, RefusesWhatIsNotExactlyTheRecord) {
  struct Case {
    const char* body;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"version":1,"device_id":"d","url":"u","token":"t"})", "expires_at"},
      {R"({"version":1,"device_id":"d","url":"u","token":"t","expires_at":1.5})", "invalid type"},
      {R"({"version":1,"device_id":"d","url":"u","token":"t","expires_at":1,"token":"u"})", "token"},
      {R"({"version":-1,"device_id":"d","url":"u","token":"t","expires_at":1})", "unsigned 32-bit"},
      {R"({"version":4294967296,"device_id":"d","url":"u","token":"t","expires_at":1})", ""},
      {R"({"version":1,"device_id":null,"url":"u","token":"t","expires_at":1})", "invalid type"},
      {R"([1,"d","u","t"])", "struct Credentials with 5 elements"},
      {R"("credentials")", "struct Credentials"},
      {R"({"version":1,"device_id":"d","url":"u","token":"t","expires_at":1} x)", ""},
  };
  for (const Case& c : cases) {
    const auto read = read_credentials(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.body << " -> " << read.error();
  }
  EXPECT_TRUE(read_credentials(R"([1,"d","u","t",5])"));
}

TEST(DeviceEventCredentials, RefusesOversizedAnswersBeforeParsing) {
  std::string body = R"({"version":1,"device_id":"d","url":"u","token":")";
  body += std::string(kMaxCredentialsBytes, 'a');
  body += R"(","expires_at":1})";
  EXPECT_FALSE(read_credentials(body));
}

TEST(DeviceEventMessages, OnlyVersionOneReadyPongAndStateChangedAreUnderstood) {
  struct Case {
    std::string text;
    ServiceMessage expected;
  };
  const Case cases[] = {
      {R"({"v":1,"type":"ready"})", ServiceMessage::ready},
      {R"({"v":1,"type":"pong"})", ServiceMessage::pong},
      {R"({"type":"state_changed","v":1,"device":"x"})", ServiceMessage::state_changed},
      {R"([1,"pong"])", ServiceMessage::pong},
      {R"({"v":1,"type":"ping"})", ServiceMessage::unexpected},
      {R"({"v":2,"type":"pong"})", ServiceMessage::unexpected},
      {R"({"v":1,"type":"Pong"})", ServiceMessage::unexpected},
      {R"({"v":1})", ServiceMessage::unexpected},
      {R"({"v":"1","type":"pong"})", ServiceMessage::unexpected},
      {R"({"v":1,"type":"pong","v":1})", ServiceMessage::unexpected},
      {R"([1])", ServiceMessage::unexpected},
      {"not json", ServiceMessage::unexpected},
      {"", ServiceMessage::unexpected},
      {"{\"v\":1,\"type\":\"pong\"}\xff", ServiceMessage::unexpected},
      {R"({"v":1,"type":"pong","pad":")" + std::string(kMaxEventBytes, ' ') + "\"}", ServiceMessage::unexpected},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_message(c.text), c.expected) << c.text.substr(0, 60);
}

TEST(DeviceEventMessages, FramesAreCompactWithTokenBeforeType) {
  EXPECT_EQ(auth_frame("abc"), R"({"token":"abc","type":"auth"})");
  EXPECT_EQ(auth_frame("a\"b\\c"), R"({"token":"a\"b\\c","type":"auth"})");
  EXPECT_EQ(kPingFrame.size(), 21u);
  EXPECT_EQ(kPingFrame, R"({"v":1,"type":"ping"})");
}

}  // namespace
}  // namespace kavlud::device_events
