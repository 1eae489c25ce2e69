// The signaling commands over a recording stand-in for the application
// state; the ICE server fetch against the local test service.

#include "signaling/signaling_commands.hpp"

#include "common/runtime.hpp"
#include "service.hpp"
#include "tls/test_trust.hpp"

#include <gtest/gtest.h>

namespace kavlud::signaling {
namespace {

namespace asio = boost::asio;

struct FakeServices : SignalingCommandServices {
  std::optional<std::string> active;
  std::optional<std::string> device = std::string("dev-1");
  std::expected<void, std::string> send_result;
  bool superseded = false;
  bool relay = false;
  std::string base_url;
  struct Sent {
    std::string session, device, type;
    nlohmann::json payload;
  };
  std::vector<Sent> sent;

  asio::awaitable<std::optional<std::string>> active_session_id() override { co_return active; }
  asio::awaitable<std::optional<std::string>> registered_device_id() override { co_return device; }
  asio::awaitable<std::expected<void, std::string>> send_session_signal(std::string session, std::string dev,
                                                                        std::string type,
                                                                        nlohmann::json payload) override {
    if (send_result) sent.push_back(Sent{session, dev, type, payload});
    co_return send_result;
  }
  asio::awaitable<bool> transport_superseded(std::string) override { co_return superseded; }
  asio::awaitable<bool> relay_connected(std::string) override { co_return relay; }
  asio::awaitable<std::expected<api::ApiClient, std::string>> api_client() override {
    co_return api::new_api_client(base_url, std::string("tok"));
  }
};

class SignalingCommands : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  Runtime runtime{RuntimeOptions{2, 4}};
  FakeServices services;
};

TEST_F(SignalingCommands, SendSignalingMessage) {
  auto r = run(send_signaling_message(services, "hangup", {{"reason", "user_closed"}}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No active session");

  services.active = "s-active";
  r = run(send_signaling_message(services, "hangup", {{"reason", "user_closed"}}, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  r = run(send_signaling_message(services, "offer", nullptr, std::string("s-2")));
  ASSERT_TRUE(r);
  ASSERT_EQ(services.sent.size(), 2u);
  EXPECT_EQ(services.sent[0].session, "s-active");
  EXPECT_EQ(services.sent[0].device, "dev-1");
  EXPECT_EQ(services.sent[0].type, "hangup");
  EXPECT_EQ(services.sent[1].session, "s-2");
  EXPECT_EQ(services.sent[1].payload, nullptr);

  for (const char* reserved : {"session_keys", "session_keys_ack"}) {
    r = run(send_signaling_message(services, reserved, nlohmann::json::object(), std::string("s-2")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This signaling message type is reserved for the agent");
  }
  EXPECT_EQ(services.sent.size(), 2u);

  services.send_result = std::unexpected(std::string("Signaling channel closed"));
  r = run(send_signaling_message(services, "ready", nlohmann::json::object(), std::string("s-2")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Signaling channel closed");

  services.device.reset();
  r = run(send_signaling_message(services, "ready", nlohmann::json::object(), std::string("s-2")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Device is not registered");
}

TEST_F(SignalingCommands, TransportHealth) {
  auto health = run(is_transport_healthy(services, "unknown"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->dump(), R"({"signaling_ok":true,"relay_ok":false,"host_transport_superseded":false})");
  ASSERT_EQ(services.sent.size(), 1u);
  EXPECT_EQ(services.sent[0].type, "ping");
  EXPECT_EQ(services.sent[0].payload, nullptr);

  services.superseded = true;
  services.relay = true;
  services.send_result = std::unexpected(std::string("Signaling is not connected"));
  health = run(is_transport_healthy(services, "s"));
  EXPECT_EQ(health->dump(), R"({"signaling_ok":false,"relay_ok":true,"host_transport_superseded":true})");

  services.send_result = {};
  services.device.reset();
  health = run(is_transport_healthy(services, "s"));
  EXPECT_EQ((*health)["signaling_ok"], false);
  EXPECT_EQ(services.sent.size(), 1u) << "nothing queued without a registered device";
}

TEST_F(SignalingCommands, IceServersFromTheService) {
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  auto started = test_service::TestService::start();
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  ASSERT_TRUE(tls::add_test_trust_anchor(service.certificates().ca_pem));
  services.base_url = service.base_url();

  service.script("GET", "/api/rtc/ice-servers", {200, {}, R"({"ice_servers":[{"urls":["stun:a"],"x":1}],"ttl":3})"});
  auto servers = run(get_ice_servers(services, std::string("s 1")));
  ASSERT_TRUE(servers) << servers.error();
  EXPECT_EQ(*servers, nlohmann::json::parse(R"([{"urls":["stun:a"],"x":1}])"));
  service.script("GET", "/api/rtc/ice-servers", {200, {}, R"({"ice_servers":[]})"});
  servers = run(get_ice_servers(services, std::string()));
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, nlohmann::json::array());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/rtc/ice-servers?session_id=s%201");
  EXPECT_EQ(requests[1].target, "/api/rtc/ice-servers");

  service.script("GET", "/api/rtc/ice-servers", {200, {}, R"({"servers":[]})"});
  servers = run(get_ice_servers(services, std::nullopt));
  ASSERT_FALSE(servers);
  EXPECT_NE(servers.error().find("ice_servers"), std::string::npos) << servers.error();
  service.script("GET", "/api/rtc/ice-servers", {403, {}, R"({"message":"Not allowed here."})"});
  servers = run(get_ice_servers(services, std::nullopt));
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error(), "Not allowed here.");
  service.stop();
  tls::clear_test_trust_anchors();
}

}  // namespace
}  // namespace kavlud::signaling
