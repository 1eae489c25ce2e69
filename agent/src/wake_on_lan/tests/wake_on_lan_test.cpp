#include "wake_on_lan/wake_on_lan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kavlud::wake_on_lan {
namespace {

TEST(NormalizeMac, Table) {
  const struct {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
      {"001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"00:1a:2b:3c:4d:5e\n", "00:1a:2b:3c:4d:5e"},
      {" 001A2B3C4D5E ", "00:1a:2b:3c:4d:5e"},
      {"02:00:00:00:00:01", "02:00:00:00:00:01"},  // locally administered is fine
      {"01:00:5e:00:00:fb", {}},                   // group bit
      {"ff:ff:ff:ff:ff:ff", {}},
      {"00:00:00:00:00:00", {}},
      {"00:1a:2b:3c:4d:5", {}},    // 11 digits
      {"00:1a:2b:3c:4d:5e:f", {}},  // 13 digits
      {"", {}},
      {"zz:zz:zz:zz:zz:zz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_mac(c.text), c.want) << c.text;
}

TEST(ParseMac, OnlyTwelveHexDigits) {
  EXPECT_EQ(parse_mac("AAbbCC001122"), (std::array<std::uint8_t, 6>{0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22}));
  EXPECT_FALSE(parse_mac("aabbcc00112"));
  EXPECT_FALSE(parse_mac("aabbcc0011223"));
  EXPECT_FALSE(parse_mac("aabbcc00112g"));
  EXPECT_FALSE(parse_mac("aa:bb:cc:00:"));
  EXPECT_EQ(strip_mac_colons("a:b::c"), "abc");
}

TEST(BuildMagicPackets, SixOnesThenSixteenCopies) {
  auto packet = build_magic_packets("AA-BB-CC-DD-EE-FF");
  ASSERT_TRUE(packet);
  std::vector<std::uint8_t> want(6, 0xFF);
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  ASSERT_EQ(want.size(), 102u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet->begin(), packet->end()), want);
  EXPECT_FALSE(build_magic_packets("01:00:5e:00:00:fb"));
  EXPECT_FALSE(build_magic_packets("nonsense"));
}

// A fake /sys/class/net: one folder per interface with its type and
// address files.
class NetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavlud-net-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  void add(const std::string& name, std::optional<std::string> type, std::optional<std::string> address) const {
    std::filesystem::create_directory(root / name);
    if (type) std::ofstream(root / name / "type") << *type;
    if (address) std::ofstream(root / name / "address") << *address;
  }
  std::filesystem::path root;
};

TEST_F(NetTree, KeepsEthernetInterfacesOnly) {
  add("lo", "772\n", "00:00:00:00:00:00\n");
  add("eth0", "1\n", "00:1A:2B:3C:4D:5E\n");
  add("wg0", "65534\n", "aa:bb:cc:dd:ee:01\n");
  add("veth1", " 1 ", "00:00:00:00:00:00\n");  // all zeros
  add("broken", std::nullopt, "aa:bb:cc:dd:ee:02\n");
  add("noaddr", "1\n", std::nullopt);
  add("twin", "1\n", "00:1a:2b:3c:4d:5e\n");  // same as eth0
  std::ofstream(root / "stray-file") << "1";
  EXPECT_EQ(list_mac_addresses(root), std::vector<std::string>{"00:1a:2b:3c:4d:5e"});
}

TEST_F(NetTree, KeepsAtMostEightInListingOrder) {
  for (int i = 0; i < 10; ++i) add("eth" + std::to_string(i), "1", "02:00:00:00:00:0" + std::to_string(i));
  std::vector<std::string> listing;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    listing.push_back("02:00:00:00:00:0" + entry.path().filename().string().substr(3));
  }
  listing.resize(8);
  EXPECT_EQ(list_mac_addresses(root), listing);
}

TEST_F(NetTree, MissingRootGivesNothing) { EXPECT_TRUE(list_mac_addresses(root / "absent").empty()); }

TEST(RecentWakeRequests, ServesAnIdOnceWithinTheWindow) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RecentWakeRequests recent([&] { return now; });
  EXPECT_TRUE(recent.admit("w1"));
  now += std::chrono::seconds(10);
  EXPECT_FALSE(recent.admit("w1"));
  EXPECT_TRUE(recent.admit("w2"));
  now += std::chrono::milliseconds(289'999);  // w1 is 299.999 s old: whole seconds say 299
  EXPECT_FALSE(recent.admit("w1"));
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(recent.admit("w1"));
  now -= std::chrono::seconds(30);  // a clock that seems to go back counts as age zero
  EXPECT_FALSE(recent.admit("w1"));
}

}  // namespace
}  // namespace kavlud::wake_on_lan
