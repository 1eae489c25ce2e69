#include "platform/relay_defaults.hpp"

#include <gtest/gtest.h>

namespace kavlud::platform {
namespace {

records::RelayInfo relay(std::optional<std::string> node_id, std::optional<std::string> host,
                         std::optional<std::uint16_t> port, bool tls) {
  records::RelayInfo r;
  r.node_id = std::move(node_id);
  r.session_id = "lane-session";
  r.tcp_host = std::move(host);
  r.tcp_port = port;
  r.tcp_tls = tls;
  r.join_token = "join";
  r.epoch = 4;
  return r;
}

class RelayDefaults : public ::testing::Test {
 protected:
  records::RemoteSession session(std::string url, records::RelayInfo primary, records::RelayInfo fallback) {
    records::RemoteSession s;
    s.id = "s1";
    s.signaling.url = std::move(url);
    s.relay = std::move(primary);
    s.relay_fallback = std::move(fallback);
    return s;
  }
  const PlatformProfile profile_ = linux_platform_profile(nullptr);
  const std::string relay_host_{profile_.relay_host};
};

TEST_F(RelayDefaults, SignalingUrlIsTrimmedOrDefaulted) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"", std::string(profile_.signaling_url)},
      {" \t\u00a0", std::string(profile_.signaling_url)},
      {"  wss://sig.example.test/ws \n", "wss://sig.example.test/ws"},
      {"ws://127.0.0.1:8092/ws", "ws://127.0.0.1:8092/ws"},
  };
  for (const auto& c : cases) {
    const auto got = apply_relay_defaults(profile_, session(c.url, {}, {}));
    EXPECT_EQ(got.signaling.url, c.want);
  }
}

TEST_F(RelayDefaults, OwnRelayKeepsBothRecordsUntouched) {
  for (const bool own_on_primary : {true, false}) {
    const records::RelayInfo primary = relay(own_on_primary ? std::optional<std::string>("own:eu-west") : std::nullopt,
                                             std::nullopt, std::nullopt, false);
    const records::RelayInfo fallback = relay(own_on_primary ? "n2" : "own:home", " fb.test ", 443, true);
    const auto got = apply_relay_defaults(profile_, session("", primary, fallback));
    EXPECT_EQ(got.relay, primary);
    EXPECT_EQ(got.relay_fallback, fallback);
    EXPECT_EQ(got.signaling.url, profile_.signaling_url) << "the URL is still completed";
  }
}

TEST_F(RelayDefaults, OnlyTheExactOwnPrefixCounts) {
  for (const char* node_id : {"OWN:eu", "own", "Own:x", " own:x"}) {
    const auto got = apply_relay_defaults(profile_, session("", relay(node_id, std::nullopt, std::nullopt, false), {}));
    EXPECT_EQ(got.relay.tcp_host, relay_host_) << node_id;
    EXPECT_EQ(got.relay_fallback.tcp_host, relay_host_) << node_id;
  }
}

TEST_F(RelayDefaults, PrimaryEndpointOrDefaultsGoToBothWithEitherTlsFlag) {
  const auto got = apply_relay_defaults(
      profile_, session("", relay("n1", std::nullopt, std::nullopt, false), relay("n2", "fallback.test", 443, true)));
  for (const records::RelayInfo* r : {&got.relay, &got.relay_fallback}) {
    EXPECT_EQ(r->tcp_host, relay_host_);
    EXPECT_EQ(r->tcp_port, 8093);
    EXPECT_TRUE(r->tcp_tls);
  }
  // Everything else stays as sent.
  EXPECT_EQ(got.relay.node_id, "n1");
  EXPECT_EQ(got.relay_fallback.node_id, "n2");
  EXPECT_EQ(got.relay_fallback.session_id, "lane-session");
  EXPECT_EQ(got.relay_fallback.join_token, "join");
  EXPECT_EQ(got.relay_fallback.epoch, 4u);
}

TEST_F(RelayDefaults, PrimaryHostIsTrimmedAndBlankHostFallsBack) {
  auto got = apply_relay_defaults(profile_, session("", relay("n1", "  r1.example.test ", 9000, false), relay("n2", "x", 1, false)));
  for (const records::RelayInfo* r : {&got.relay, &got.relay_fallback}) {
    EXPECT_EQ(r->tcp_host, "r1.example.test");
    EXPECT_EQ(r->tcp_port, 9000);
    EXPECT_FALSE(r->tcp_tls);
  }
  got = apply_relay_defaults(profile_, session("", relay("n1", "   ", 0, false), {}));
  EXPECT_EQ(got.relay.tcp_host, relay_host_);
  EXPECT_EQ(got.relay.tcp_port, 0) << "a present port is kept as given";
  EXPECT_EQ(got.relay_fallback.tcp_port, 0);
}

}  // namespace
}  // namespace kavlud::platform
