// Envelope bytes, the reading rules, the signaling address and the close
// descriptions.

#include "signaling/envelope.hpp"
#include "signaling/signaling_connection.hpp"
#include "signaling/signaling_reader.hpp"

#include <gtest/gtest.h>

namespace kavlud::signaling {
namespace {

TEST(Envelope, WritesCompactSortedKeys) {
  EXPECT_EQ(signaling_envelope_text("ping", "s1", "d1", nullptr, 3),
            R"({"device_id":"d1","epoch":3,"payload":null,"session_id":"s1","type":"ping","v":1})");
  nlohmann::json payload = {{"unattended", true}, {"b", 1}, {"a", "x y"}};
  EXPECT_EQ(signaling_envelope_text("session_request", "s", "d", payload, 18446744073709551615ull),
            R"({"device_id":"d","epoch":18446744073709551615,"payload":{"a":"x y","b":1,"unattended":true},)"
            R"("session_id":"s","type":"session_request","v":1})");
}

TEST(Envelope, ReadsWhatItWrites) {
  const std::string text = signaling_envelope_text("session_accept", "s", "d", nlohmann::json::object(), 7);
  auto envelope = parse_signaling_envelope(text);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->type, "session_accept");
  EXPECT_EQ(envelope->session_id, "s");
  EXPECT_EQ(envelope->device_id, "d");
  EXPECT_EQ(envelope->epoch, 7u);
  EXPECT_EQ(envelope->payload, nlohmann::json::object());
}

struct ReadCase {
  const char* text;
  bool ok;
  std::uint64_t epoch = 1;
  bool has_payload = false;
  bool has_session = false;
};

TEST(Envelope, ReadingRules) {
  const ReadCase cases[] = {
      {R"({"type":"t","device_id":"d"})", true, 1},
      {" \t\r\n{\"type\":\"t\",\"device_id\":\"d\",\"epoch\":3}\n ", true, 3},
      {R"({"type":"t","device_id":"d","v":2,"extra":{"deep":[1,2]},"payload":null})", true, 1},
      {R"({"type":"t","device_id":"d","payload":{"k":1},"session_id":"s"})", true, 1, true, true},
      {R"({"type":"t","device_id":"d","session_id":null})", true, 1},
      {R"({"type":"t","device_id":"d","epoch":0})", true, 0},
      {R"({"type":"t","device_id":"d","payload":0})", true, 1, true},
      {R"({"type":"t","device_id":"d","v":1,"v":2})", true, 1},  // only our keys may not repeat
      {"", false},
      {"   ", false},
      {R"([{"type":"t","device_id":"d"}])", false},
      {R"({"type":"t","type":"u","device_id":"d"})", false},
      {R"({"type":"t","device_id":"d","payload":1,"payload":2})", false},
      {R"({"type":"t","device_id":"d","epoch":1,"epoch":1})", false},
      {R"({"type":"t","device_id":"d","session_id":"a","session_id":"a"})", false},
      {R"({"type":"t"})", false},
      {R"({"device_id":"d"})", false},
      {R"({"type":1,"device_id":"d"})", false},
      {R"({"type":"t","device_id":null})", false},
      {R"({"type":"t","device_id":"d","session_id":5})", false},
      {R"({"type":"t","device_id":"d","epoch":null})", false},
      {R"({"type":"t","device_id":"d","epoch":-1})", false},
      {R"({"type":"t","device_id":"d","epoch":1.0})", false},
      {R"({"type":"t","device_id":"d","epoch":18446744073709551616})", false},
      {R"({"type":"t","device_id":"d"} x)", false},
      {R"({"type":"t","device_id":"d"}{})", false},
      {"{\"type\":\"\xff\",\"device_id\":\"d\"}", false},
  };
  for (const ReadCase& c : cases) {
    auto envelope = parse_signaling_envelope(c.text);
    EXPECT_EQ(envelope.has_value(), c.ok) << c.text;
    if (!envelope || !c.ok) continue;
    EXPECT_EQ(envelope->epoch, c.epoch) << c.text;
    EXPECT_EQ(envelope->payload.has_value(), c.has_payload) << c.text;
    EXPECT_EQ(envelope->session_id.has_value(), c.has_session) << c.text;
  }
}

TEST(Envelope, RefusesDeepAndHugeTexts) {
  std::string deep = R"({"type":"t","device_id":"d","payload":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(parse_signaling_envelope(deep));
  std::string huge = R"({"type":"t","device_id":"d","payload":")" + std::string(kMaxEnvelopeBytes, 'a') + "\"}";
  EXPECT_FALSE(parse_signaling_envelope(huge));
}

struct UrlCase {
  const char* url;
  const char* channel;
  const char* expected;  // nullptr: error text in `error`
  const char* error = nullptr;
};

TEST(SignalingUrl, Rules) {
  const UrlCase cases[] = {
      {"https://signal.example:8443/some/path?x=1&y=2", "c 1&2",
       "wss://signal.example:8443/ws?channel=c+1%262&device_id=dev&role=target"},
      {"http://signal.example", "c", "ws://signal.example/ws?channel=c&device_id=dev&role=target"},
      {"HTTPS://signal.example/", "c", "wss://signal.example/ws?channel=c&device_id=dev&role=target"},
      {"ws://127.0.0.1:9000/a#frag", "c", "ws://127.0.0.1:9000/ws?channel=c&device_id=dev&role=target#frag"},
      {"wss://h", "ü/=", "wss://h/ws?channel=%C3%BC%2F%3D&device_id=dev&role=target"},
      {"ftp://signal.example/", "c", nullptr, "Unsupported signaling scheme: ftp"},
  };
  for (const UrlCase& c : cases) {
    auto built = build_signaling_url(c.url, c.channel, "dev", "target");
    if (c.expected) {
      ASSERT_TRUE(built) << c.url << ": " << built.error();
      EXPECT_EQ(*built, c.expected);
    } else {
      ASSERT_FALSE(built) << c.url;
      EXPECT_EQ(built.error(), c.error);
    }
  }
  auto unparsed = build_signaling_url("not a url", "c", "d", "r");
  ASSERT_FALSE(unparsed);
  EXPECT_FALSE(unparsed.error().empty());
}

TEST(SignalingClose, ReplacedOnlyForExactCodeAndReason) {
  using websocket::CloseFrame;
  EXPECT_TRUE(is_connection_replaced(CloseFrame{1000, " connection replaced \t"}));
  EXPECT_TRUE(is_connection_replaced(CloseFrame{1000, "connection replaced"}));
  EXPECT_FALSE(is_connection_replaced(CloseFrame{1001, "connection replaced"}));
  EXPECT_FALSE(is_connection_replaced(CloseFrame{1000, "Connection replaced"}));
  EXPECT_FALSE(is_connection_replaced(CloseFrame{std::nullopt, "connection replaced"}));
  EXPECT_FALSE(is_connection_replaced(std::nullopt));
}

TEST(SignalingClose, Descriptions) {
  using websocket::CloseFrame;
  EXPECT_EQ(describe_signaling_close("s", CloseFrame{4001, "bye"}),
            (nlohmann::json{{"session_id", "s"},
                            {"message", "WebSocket closed: code 4001, reason: bye"},
                            {"close_code", 4001},
                            {"close_reason", "bye"}}));
  EXPECT_EQ(describe_signaling_close("s", CloseFrame{4001, "  "}),
            (nlohmann::json{{"session_id", "s"},
                            {"message", "WebSocket closed: code 4001"},
                            {"close_code", 4001},
                            {"close_reason", "  "}}));
  EXPECT_EQ(describe_signaling_close("s", CloseFrame{1000, " x "})["message"], "WebSocket closed: code 1000, reason:  x ");
  const nlohmann::json without{{"session_id", "s"},
                               {"message", "WebSocket closed without a code or reason"},
                               {"close_code", nullptr},
                               {"close_reason", nullptr}};
  EXPECT_EQ(describe_signaling_close("s", CloseFrame{std::nullopt, ""}), without);
  EXPECT_EQ(describe_signaling_close("s", std::nullopt), without);
}

}  // namespace
}  // namespace kavlud::signaling
