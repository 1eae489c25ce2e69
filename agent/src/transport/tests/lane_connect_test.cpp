#include "transport/lane_connect.hpp"
#include "transport/lane_limits.hpp"
#include "transport/relay_tls.hpp"

#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <deque>
#include <string>

namespace kavlud::transport {
namespace {
using std::chrono::milliseconds;

TEST(LaneBackoff, DelaysDoubleFrom250msAndStopAt4s) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 250},   {1, 500},   {2, 1'000},         {3, 2'000},
                                                 {4, 4'000}, {5, 4'000}, {UINT32_MAX, 4'000}};
  for (const auto& [attempt, ms] : cases)
    EXPECT_EQ(backoff_delay(milliseconds(250), attempt), milliseconds(ms)) << attempt;
  EXPECT_EQ(saturating_increment(UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(saturating_increment(0), 1u);
}

TEST(RelayReply, OkPairsErrRefusesAnythingElseIsUnexpected) {
  struct Case {
    std::string line;
    std::optional<std::string> error;  // none: paired
  };
  const Case cases[] = {{"OK", std::nullopt},
                        {"OK paired", std::nullopt},
                        {"ERR full", "ERR full"},
                        {"ERR", "Unexpected relay response: ERR"},
                        {"ok", "Unexpected relay response: ok"},
                        {"HELLO", "Unexpected relay response: HELLO"}};
  for (const auto& c : cases) {
    auto result = check_relay_reply(c.line);
    if (!c.error) {
      EXPECT_TRUE(result) << c.line;
    } else {
      EXPECT_EQ(result.error(), *c.error) << c.line;
    }
  }
}

// Hands out scripted reads; after the script, the peer has closed.
class ScriptedTextSource final : public LaneByteSource {
 public:
  explicit ScriptedTextSource(std::deque<std::string> reads) : reads_(std::move(reads)) {}
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (reads_.empty()) co_return std::size_t{0};
    std::string& next = reads_.front();
    const std::size_t n = std::min(buffer.size(), next.size());
    std::copy_n(next.begin(), n, buffer.begin());
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> reads_;
};

TEST(RelayReplyLine, SkipsEmptyLinesTrimsAndKeepsWhatFollows) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  struct Case {
    std::deque<std::string> reads;
    std::string line_or_error;
    std::string left;
  };
  const Case cases[] = {
      {{std::string("OK\n\x00\x00\x00\x20xyz", 10)}, "OK", std::string("\x00\x00\x00\x20xyz", 7)},
      {{"\r\n", "  OK  \r\n"}, "OK", ""},
      {{"ERR fu", "ll\n"}, "ERR full", ""},
      {{"OK"}, "The bridge closed the connection", ""},
      {{std::string(4'097, 'x')}, "The relay response is too long", ""},
      {{std::string(4'000, 'x') + "\nOK\n"}, std::string(4'000, 'x'), "OK\n"},
  };
  for (const auto& c : cases) {
    ScriptedTextSource source(c.reads);
    std::vector<std::uint8_t> pending;
    auto line = runtime.block_on(read_relay_line(source, pending));
    EXPECT_EQ(line ? *line : line.error(), c.line_or_error);
    if (line) {
      EXPECT_EQ(std::string(pending.begin(), pending.end()), c.left);
    }
  }
}

TEST(RelayAddress, LiteralsBypassTheCacheAndIpv6IsRefused) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  int lookups = 0;
  RelayAddressCache cache([&](std::string, std::uint16_t port) -> boost::asio::awaitable<dns::ResolveResult> {
    ++lookups;
    co_return std::vector{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("10.0.0.7"), port)};
  });
  auto literal = runtime.block_on(cache.resolve("127.0.0.1", 9));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->address().to_string(), "127.0.0.1");
  EXPECT_FALSE(runtime.block_on(cache.has_entry()));
  EXPECT_EQ(runtime.block_on(cache.resolve("::1", 9)).error(), "IPv6 address is not supported: ::1");
  EXPECT_EQ(lookups, 0);
}

TEST(RelayAddress, AFreshEntryServesUntil120sAndAnotherHostReplacesIt) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  int lookups = 0;
  auto now = std::chrono::steady_clock::now();
  RelayAddressCache cache(
      [&](std::string host, std::uint16_t port) -> boost::asio::awaitable<dns::ResolveResult> {
        ++lookups;
        if (host == "empty.test") co_return std::vector<boost::asio::ip::tcp::endpoint>{};
        co_return std::vector{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("10.0.0.7"), port)};
      },
      [&] { return now; });
  ASSERT_TRUE(runtime.block_on(cache.resolve("relay.test", 443)));
  now += std::chrono::seconds(119);
  ASSERT_TRUE(runtime.block_on(cache.resolve("relay.test", 443)));
  EXPECT_EQ(lookups, 1);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(runtime.block_on(cache.resolve("relay.test", 443)));
  EXPECT_EQ(lookups, 2);
  ASSERT_TRUE(runtime.block_on(cache.resolve("relay.test", 444)));
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(runtime.block_on(cache.resolve("empty.test", 1)).error(), "No IPv4 addresses for empty.test");
  runtime.block_on(cache.clear());
  EXPECT_FALSE(runtime.block_on(cache.has_entry()));
}

// The process's cache lives with its owner: without one, literals resolve
// and names are refused without a look-up; clearing then does nothing.
TEST(RelayAddress, TheProcessCacheLivesWithItsOwner) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(ProcessInstance<RelayAddressService>::current(), nullptr);
  runtime.block_on(clear_relay_address_cache());
  const auto literal = runtime.block_on(resolve_relay_address("127.0.0.1", 9));
  ASSERT_TRUE(literal.has_value()) << literal.error();
  EXPECT_EQ(literal->port(), 9);
  const auto name = runtime.block_on(resolve_relay_address("relay.test", 443));
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), "No relay name look-up in this process: relay.test");
  {
    ProcessInstance<RelayAddressService> service;
    EXPECT_EQ(ProcessInstance<RelayAddressService>::current(), &service.get());
    EXPECT_THROW(ProcessInstance<RelayAddressService>{}, std::logic_error);
    ASSERT_TRUE(runtime.block_on(resolve_relay_address("127.0.0.1", 9)).has_value());
    EXPECT_FALSE(runtime.block_on(service->cache().has_entry()));
    runtime.block_on(clear_relay_address_cache());
  }
  EXPECT_EQ(ProcessInstance<RelayAddressService>::current(), nullptr);
}

TEST(JoinToken, OnlyLoopbackMayReceiveItWithoutTls) {
  using boost::asio::ip::make_address_v4;
  using boost::asio::ip::tcp;
  EXPECT_TRUE(token_may_cross_plain_tcp(tcp::endpoint(make_address_v4("127.0.0.1"), 1)));
  EXPECT_TRUE(token_may_cross_plain_tcp(tcp::endpoint(make_address_v4("127.8.0.2"), 1)));
  EXPECT_FALSE(token_may_cross_plain_tcp(tcp::endpoint(make_address_v4("192.168.1.4"), 1)));
}

}  // namespace
}  // namespace kavlud::transport

namespace kavlud::transport {
namespace {

TEST(TlsServerName, DnsNamesAndIpLiteralsOnly) {
  const std::pair<std::string, bool> cases[] = {{"relay.example.test", true},
                                                {"127.0.0.1", true},
                                                {"::1", true},
                                                {"relay_1.test.", true},
                                                {"", false},
                                                {"a..b", false},
                                                {"bad host", false},
                                                {"relay.test/x", false},
                                                {std::string(64, 'a') + ".test", false},
                                                {std::string(63, 'a') + ".test", true}};
  for (const auto& [host, valid] : cases) EXPECT_EQ(is_valid_tls_server_name(host), valid) << host;
}

}  // namespace
}  // namespace kavlud::transport
