// Building the channel's WebSocket URL from the credentials.

#include "device_events/url.hpp"

#include <gtest/gtest.h>

namespace kavlud::device_events {
namespace {

Credentials with_url(std::string url, std::string device_id = "dev-1") {
  Credentials c;
  c.version = 1;
  c.device_id = std::move(device_id);
  c.url = std::move(url);
  c.token = "t";
  c.expires_at = 0;
  return c;
}

TEST(DeviceEventsUrl, ReplacesTheQueryAndKeepsEverythingElse) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://events.example/ws", "wss://events.example/ws?device_id=dev-1"},
      {"wss://events.example:8443/a/b?x=1&device_id=other#frag", "wss://events.example:8443/a/b?device_id=dev-1#frag"},
      {"WSS://Events.EXAMPLE/ws", "wss://events.example/ws?device_id=dev-1"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000/?device_id=dev-1"},
      {"wss://events.example:443/ws", "wss://events.example/ws?device_id=dev-1"},
      {"ws://events.example:80/ws", "ws://events.example/ws?device_id=dev-1"},
      {"ws://events.example:443/ws", "ws://events.example:443/ws?device_id=dev-1"},
      {"wss://@events.example/ws", "wss://events.example/ws?device_id=dev-1"},
      {"wss://[::1]:9/ws", "wss://[::1]:9/ws?device_id=dev-1"},
  };
  for (const Case& c : cases) {
    const auto url = device_events_url(with_url(c.url));
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.expected) << c.url;
  }
}

TEST(DeviceEventsUrl, RefusesUnusableUrls) {
  const char* refused[] = {
      "https://events.example/ws", "http://events.example/ws", "ftp://events.example/",
      "wss://user@events.example/ws", "wss://user:pw@events.example/ws", "wss://:pw@events.example/ws",
      "wss:///ws", "wss:events.example", "/relative/ws", "", "wss://events.example:99999/ws",
      "not a url",
  };
  for (const char* url : refused) EXPECT_FALSE(device_events_url(with_url(url))) << url;
}

TEST(DeviceEventsUrl, FormEncodesTheDeviceId) {
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_encode("a b&c=d+e/f~g%"), "a+b%26c%3Dd%2Be%2Ff%7Eg%25");
  EXPECT_EQ(form_encode("\xC3\xA9\x01"), "%C3%A9%01");
  const auto url = device_events_url(with_url("wss://h/ws", "id with space&more"));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "wss://h/ws?device_id=id+with+space%26more");
}

}  // namespace
}  // namespace kavlud::device_events
