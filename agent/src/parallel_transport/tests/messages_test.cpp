// The parallel-transport message forms and readers, the dial filter on a
// peer's offered addresses, and the LAN listener's skip rule.

#include "parallel_transport/lan_listener.hpp"
#include "parallel_transport/messages.hpp"

#include <gtest/gtest.h>

namespace kavlud::parallel_transport {
namespace {

using nlohmann::json;

TEST(ParallelMessages, BuiltOnACopyOfTheOfferPayload) {
  const json offer = {{"port", 4711}, {"addresses", {"192.168.1.5"}}};
  const json message = build_parallel_message(offer, "id-1", "offer", std::nullopt);
  EXPECT_EQ(message.dump(),
            R"({"addresses":["192.168.1.5"],"parallel_transport_v1":{"id":"id-1","mode":null,"phase":"offer"},"port":4711})");
  // A viewer's messages carry the message alone; an earlier value is replaced.
  json stale = {{"parallel_transport_v1", {{"id", "old"}}}};
  EXPECT_EQ(build_parallel_message(stale, "id-2", "select", "p2p").dump(),
            R"({"parallel_transport_v1":{"id":"id-2","mode":"p2p","phase":"select"}})");
  EXPECT_EQ(build_parallel_message(json::array(), "id", "ack", "relay").dump(),
            R"({"parallel_transport_v1":{"id":"id","mode":"relay","phase":"ack"}})");
}

json event_with(json payload) { return {{"session_id", "s-1"}, {"role", "initiator"}, {"payload", std::move(payload)}}; }

TEST(ParallelMessages, ReaderNeedsASessionAndATextId) {
  EXPECT_FALSE(read_parallel_message(json::object()));
  EXPECT_FALSE(read_parallel_message(event_with({{"parallel_transport_v1", {{"phase", "offer"}}}})));
  EXPECT_FALSE(read_parallel_message(event_with({{"parallel_transport_v1", {{"id", 7}}}})));
  EXPECT_FALSE(read_parallel_message(event_with({{"other", 1}})));
  json no_session = event_with({{"parallel_transport_v1", {{"id", "x"}}}});
  no_session["session_id"] = 5;
  EXPECT_FALSE(read_parallel_message(no_session));

  auto read = read_parallel_message(event_with({{"parallel_transport_v1", {{"id", "x"}, {"phase", 3}, {"mode", 4}}},
                                                {"addresses", {"10.0.0.1", 5, nullptr, "10.0.0.2"}}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->session_id, "s-1");
  EXPECT_EQ(read->id, "x");
  EXPECT_EQ(read->phase, "");          // not a text reads as empty
  EXPECT_EQ(read->mode, std::nullopt);  // not a text: no mode
  EXPECT_EQ(read->addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(read->port, std::nullopt);
}

TEST(ParallelMessages, PortRange) {
  struct Case {
    json port;
    std::optional<std::uint16_t> read;
  };
  const std::vector<Case> cases{{1, 1},           {65535, 65535}, {4711, 4711},      {0, std::nullopt},
                                {65536, std::nullopt}, {-1, std::nullopt}, {80.5, std::nullopt}, {"80", std::nullopt},
                                {nullptr, std::nullopt}};
  for (const Case& c : cases) {
    auto read = read_parallel_message(event_with({{"parallel_transport_v1", {{"id", "x"}}}, {"port", c.port}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->port, c.read) << c.port.dump();
  }
}

TEST(ParallelMessages, OnlyPrivateIpv4LiteralsAreDialled) {
  struct Case {
    const char* text;
    bool dial;
  };
  const std::vector<Case> cases{
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.16.0.1", true},      {"172.31.255.1", true},
      {"192.168.0.10", true},    {"169.254.3.4", true},    {"127.0.0.1", true},       {"127.9.9.9", true},
      {"172.15.0.1", false},     {"172.32.0.1", false},    {"192.169.0.1", false},    {"8.8.8.8", false},
      {"0.0.0.0", false},        {"255.255.255.255", false}, {"224.0.0.1", false},    {"100.64.0.1", false},
      {"010.0.0.1", false},      {"10.0.0", false},        {"10.0.0.1.5", false},     {"10.0.0.256", false},
      {" 10.0.0.1", false},      {"10.0.0.1 ", false},     {"0x0a.0.0.1", false},     {"167772161", false},
      {"localhost", false},      {"router.lan", false},    {"::1", false},            {"fe80::1", false},
      {"", false},               {"10.0.0.1:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dialable_lan_address(c.text), c.dial) << c.text;
}

TEST(ParallelMessages, AtMostSixteenDialableAddressesInOfferOrder) {
  std::vector<std::string> offered{"8.8.8.8", "example.com"};
  for (int i = 0; i < 20; ++i) offered.push_back("10.0.0." + std::to_string(i + 1));
  std::size_t skipped = 0;
  auto dial = dialable_lan_addresses(offered, 16, &skipped);
  ASSERT_EQ(dial.size(), 16u);
  EXPECT_EQ(dial.front(), "10.0.0.1");
  EXPECT_EQ(dial.back(), "10.0.0.16");
  EXPECT_EQ(skipped, 2u);
}

TEST(ParallelMessages, LanOfferFormHasPortFirst) {
  EXPECT_EQ(lan_offer_payload(LanOffer{4711, {"192.168.1.5"}}).dump(), R"({"port":4711,"addresses":["192.168.1.5"]})");
}

TEST(LanListenerSkipRule, Table) {
  struct Case {
    LanSkipInputs in;
    bool skipped;
  };
  const std::vector<Case> cases{
      {{}, false},
      {{.relay_start_pending = true}, true},
      {{.bridge_running = true}, true},
      {{.single_session = true}, false},
      {{.single_session = true, .app_bridge_running = true}, true},
      {{.single_session = true, .host_relay_active = true}, true},
      // With two host sessions the application-wide relay belongs to neither.
      {{.app_bridge_running = true, .host_relay_active = true}, false},
      {{.relay_start_pending = true, .single_session = false}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lan_listener_skipped(cases[i].in), cases[i].skipped) << i;
}

}  // namespace
}  // namespace kavlud::parallel_transport
